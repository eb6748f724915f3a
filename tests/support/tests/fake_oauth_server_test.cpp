// The scripted OAuth server's behaviour, request in and reply out, without HTTP in between: what the
// sign-in tests rely on it to check (the PKCE verifier, the client in the body, codes used once,
// revoked grants) and the shapes of its answer variants.
#include "quorvane/testing/fake_oauth_server.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/url/percent.hpp"

namespace quorvane::testing {
namespace {

const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string redirect = "http://127.0.0.1:5123/";

ReceivedRequest get(std::string target) {
    return ReceivedRequest{.method = "GET", .target = std::move(target), .headers = {}, .body = {}};
}

ReceivedRequest post(std::string path, std::vector<std::pair<std::string, std::string>> form) {
    return ReceivedRequest{.method = "POST",
                           .target = std::move(path),
                           .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                           .body = url::form_urlencode(form)};
}

// The code of an authorization redirect ("" when there is none).
std::string code_of(const FakeReply& reply) {
    for (const auto& h : reply.headers) {
        if (h.name != "Location") continue;
        const auto query = oauth_form_fields(h.value.substr(h.value.find('?') + 1));
        const auto code = query.find("code");
        return code == query.end() ? std::string() : code->second;
    }
    return {};
}

std::string location_of(const FakeReply& reply) {
    for (const auto& h : reply.headers)
        if (h.name == "Location") return h.value;
    return {};
}

FakeReply authorize(OAuthScript& script, const std::string& challenge, const std::string& state = "st-1",
                    const std::string& redirect_uri = redirect) {
    return script.answer(get(std::string(OAuthScript::google_authorization_path) + "?" +
                             url::form_urlencode({{"response_type", "code"},
                                                  {"client_id", script.google_client_id},
                                                  {"redirect_uri", redirect_uri},
                                                  {"scope", "openid email"},
                                                  {"state", state},
                                                  {"code_challenge", challenge},
                                                  {"code_challenge_method", "S256"}})));
}

FakeReply exchange(OAuthScript& script, const std::string& code, const std::string& code_verifier,
                   bool with_secret = true) {
    std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"},
                                                          {"code", code},
                                                          {"code_verifier", code_verifier},
                                                          {"client_id", script.google_client_id}};
    if (with_secret) form.emplace_back("client_secret", *script.google_client_secret);
    form.emplace_back("redirect_uri", redirect);
    return script.answer(post(OAuthScript::google_token_path, form));
}

std::string error_of(const FakeReply& reply) {
    auto body = json::from_text<json::Value>(reply.body);
    if (!body || !(*body)["error"].is_string()) return "<no error>";
    return std::to_string(reply.status) + " " + *(*body)["error"].as_string();
}

TEST(FakeOAuthServer, CodeExchangeChecksPkceClientAndReuse) {
    // RFC 7636 appendix B: this verifier has this challenge.
    EXPECT_EQ(pkce_s256(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    OAuthScript script;
    const auto redirected = authorize(script, pkce_s256(verifier));
    EXPECT_EQ(redirected.status, 302);
    EXPECT_TRUE(location_of(redirected).starts_with(redirect + "?code=")) << location_of(redirected);
    EXPECT_NE(location_of(redirected).find("state=st-1"), std::string::npos);

    EXPECT_EQ(error_of(exchange(script, code_of(authorize(script, pkce_s256(verifier))), verifier + "x")),
              "400 invalid_grant");
    EXPECT_EQ(error_of(exchange(script, code_of(authorize(script, pkce_s256(verifier))), verifier, false)),
              "401 invalid_client");
    const auto code = code_of(redirected);
    const auto exchanged = exchange(script, code, verifier);
    EXPECT_EQ(exchanged.status, 200) << exchanged.body;
    EXPECT_EQ(error_of(exchange(script, code, verifier)), "400 invalid_grant");  // used once
    EXPECT_EQ(script.tokens_granted["google-token"], 1u);
}

TEST(FakeOAuthServer, AuthorizationVariants) {
    OAuthScript script;
    script.variants["google-authorization"] = {OAuthVariant::wrong_state, OAuthVariant::access_denied};
    EXPECT_NE(location_of(authorize(script, "c")).find("state=st-1-changed"), std::string::npos);
    EXPECT_EQ(location_of(authorize(script, "c")), redirect + "?error=access_denied&state=st-1");
    // A redirect that is not loopback gets Google's error page, no redirect.
    EXPECT_EQ(authorize(script, "c", "st-1", "https://attacker.example/").status, 400);
}

// The hidden token of a consent page's form ("" when the page has none).
std::string consent_token_of(const FakeReply& page) {
    const std::string marker = "name=\"consent\" value=\"";
    const auto at = page.body.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return page.body.substr(start, page.body.find('"', start) - start);
}

FakeReply choose(OAuthScript& script, const std::string& token, const std::string& decision) {
    return script.answer(
        post(OAuthScript::google_authorization_path, {{"consent", token}, {"decision", decision}}));
}

TEST(FakeOAuthServer, ConsentPageWaitsForTheUsersChoice) {
    OAuthScript script;
    script.consent_page = true;

    const FakeReply page = authorize(script, pkce_s256(verifier));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<form method=\"post\" action=\"/o/oauth2/v2/auth\">"), std::string::npos);
    EXPECT_NE(page.body.find("value=\"allow\">Allow</button>"), std::string::npos);
    EXPECT_NE(page.body.find("value=\"deny\">Cancel</button>"), std::string::npos);
    EXPECT_TRUE(location_of(page).empty());
    EXPECT_TRUE(script.codes.empty());  // nothing issued before the user agreed

    // Allow: the redirect carries a code that exchanges like any other.
    const FakeReply allowed = choose(script, consent_token_of(page), "allow");
    EXPECT_EQ(allowed.status, 302);
    EXPECT_NE(location_of(allowed).find("&state=st-1"), std::string::npos);
    EXPECT_EQ(exchange(script, code_of(allowed), verifier).status, 200);
    // A page is answered once.
    EXPECT_EQ(choose(script, consent_token_of(page), "allow").status, 400);

    // Cancel: access_denied with the state, and no code.
    const FakeReply refused = choose(script, consent_token_of(authorize(script, "c", "st-2")), "deny");
    EXPECT_EQ(location_of(refused), redirect + "?error=access_denied&state=st-2");
    EXPECT_TRUE(script.codes.empty());

    // A posted form that names no waiting request, or no choice, ends nothing.
    const std::string waiting = consent_token_of(authorize(script, "c", "st-3"));
    EXPECT_EQ(choose(script, "consent-999", "allow").status, 400);
    EXPECT_EQ(choose(script, waiting, "maybe").status, 400);
    // Another endpoint's page cannot be answered here.
    EXPECT_EQ(script
                  .answer(post(OAuthScript::microsoft_authorize_path,
                               {{"consent", waiting}, {"decision", "allow"}}))
                  .status,
              400);
    EXPECT_FALSE(code_of(choose(script, waiting, "allow")).empty());
}

TEST(FakeOAuthServer, RefreshAndItsVariants) {
    OAuthScript script;
    const auto refresh = [&](const std::string& token) {
        return script.answer(
            post(OAuthScript::google_token_path, {{"grant_type", "refresh_token"},
                                                  {"refresh_token", token},
                                                  {"client_id", script.google_client_id},
                                                  {"client_secret", *script.google_client_secret}}));
    };
    const std::string token = script.issue_google_refresh_token("openid email");
    const struct {
        const char* name;
        OAuthVariant variant;
        int status;
        std::string content_type;
        std::string body_holds;
    } cases[] = {
        {"normal", OAuthVariant::normal, 200, "application/json; charset=utf-8", R"("scope":"openid email")"},
        {"json_capitals", OAuthVariant::json_capitals, 200, "APPLICATION/JSON; charset=UTF-8",
         "access_token"},
        {"text_plain", OAuthVariant::text_plain, 200, "text/plain", "access_token"},
        {"expires_in_text", OAuthVariant::expires_in_text, 200, "application/json; charset=utf-8",
         R"("expires_in":"3599")"},
        {"refresh_token_null", OAuthVariant::refresh_token_null, 200, "application/json; charset=utf-8",
         R"("refresh_token":null)"},
        {"throttled", OAuthVariant::throttled, 429, "application/json; charset=utf-8", "rate_limit_exceeded"},
        {"unavailable", OAuthVariant::unavailable, 503, "text/html", "Unavailable"},
        {"redirect", OAuthVariant::redirect, 302, "", ""},
        {"empty_body", OAuthVariant::empty_body, 200, "application/json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script.variants["google-token"].push_back(c.variant);
        const auto reply = refresh(token);
        EXPECT_EQ(reply.status, c.status);
        std::string content_type;
        for (const auto& h : reply.headers)
            if (h.name == "Content-Type") content_type = h.value;
        EXPECT_EQ(content_type, c.content_type);
        EXPECT_NE(reply.body.find(c.body_holds), std::string::npos) << reply.body;
    }
    script.variants["google-token"].push_back(OAuthVariant::over_bound);
    EXPECT_EQ(refresh(token).body.size(), OAuthScript::answer_bound + 1);

    // A refusal of the grant revokes it for good.
    script.variants["google-token"].push_back(OAuthVariant::invalid_grant);
    EXPECT_EQ(error_of(refresh(token)), "400 invalid_grant");
    EXPECT_EQ(error_of(refresh(token)), "400 invalid_grant");
    EXPECT_TRUE(script.refresh_tokens[token].revoked);
}

TEST(FakeOAuthServer, MicrosoftScopesWithAndWithoutPrefix) {
    OAuthScript script;
    const std::string asked =
        "https://graph.microsoft.com/Mail.Read https://graph.microsoft.com/User.Read offline_access";
    const auto refresh = [&](const std::string& token) {
        return script.answer(
            post(OAuthScript::microsoft_token_path, {{"client_id", script.microsoft_client_id},
                                                     {"grant_type", "refresh_token"},
                                                     {"refresh_token", token},
                                                     {"scope", asked}}));
    };
    const auto scope_of = [](const FakeReply& reply) {
        auto body = json::from_text<json::Value>(reply.body);
        return body && (*body)["scope"].is_string() ? *(*body)["scope"].as_string() : std::string("<none>");
    };
    const std::string token = script.issue_microsoft_refresh_token(asked);
    EXPECT_EQ(scope_of(refresh(token)), asked);
    script.microsoft_scope_prefix = false;
    EXPECT_EQ(scope_of(refresh(token)), "Mail.Read User.Read offline_access");
    // A public client sends no secret.
    EXPECT_EQ(error_of(script.answer(
                  post(OAuthScript::microsoft_token_path, {{"client_id", script.microsoft_client_id},
                                                           {"client_secret", "x"},
                                                           {"grant_type", "refresh_token"},
                                                           {"refresh_token", token}}))),
              "401 invalid_client");
}

}  // namespace
}  // namespace quorvane::testing
