#include "quorvane/testing/fake_oauth_server.hpp"

#include "markup_text.hpp"

#include <quorvane/http/blocking_client.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/text/sha256.hpp>
#include <quorvane/url/percent.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace quorvane::testing {

namespace {

using json::Value;

constexpr std::string_view google_authorization_family = "google-authorization";
constexpr std::string_view google_token_family = "google-token";
constexpr std::string_view microsoft_authorize_family = "microsoft-authorize";
constexpr std::string_view microsoft_token_family = "microsoft-token";

constexpr std::array<std::pair<std::string_view, OAuthVariant>, 17> variant_names = {{
    {"normal", OAuthVariant::normal},
    {"wrong_state", OAuthVariant::wrong_state},
    {"access_denied", OAuthVariant::access_denied},
    {"invalid_grant", OAuthVariant::invalid_grant},
    {"denied", OAuthVariant::denied},
    {"server_error", OAuthVariant::server_error},
    {"throttled", OAuthVariant::throttled},
    {"unavailable", OAuthVariant::unavailable},
    {"redirect", OAuthVariant::redirect},
    {"json_capitals", OAuthVariant::json_capitals},
    {"text_plain", OAuthVariant::text_plain},
    {"empty_body", OAuthVariant::empty_body},
    {"over_bound", OAuthVariant::over_bound},
    {"expires_in_text", OAuthVariant::expires_in_text},
    {"refresh_token_null", OAuthVariant::refresh_token_null},
    {"no_scope", OAuthVariant::no_scope},
    {"narrow_scope", OAuthVariant::narrow_scope},
}};

FakeReply json_answer(int status, const Value& value) {
    return FakeReply{
        .status = status,
        .headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
        .body = json::to_text(value)};
}

// RFC 6749 section 5.2.
FakeReply oauth_error(int status, std::string_view code) {
    return json_answer(status, Value(Value::Object{{"error", Value(code)},
                                                   {"error_description", Value("Scripted refusal")}}));
}

FakeReply html_page(int status, std::string_view text) {
    return FakeReply{.status = status, .headers = {{"Content-Type", "text/html"}}, .body = std::string(text)};
}

std::string path_of(const ReceivedRequest& request) {
    return request.target.substr(0, request.target.find('?'));
}

std::string query_of(const ReceivedRequest& request) {
    const auto q = request.target.find('?');
    return q == std::string::npos ? std::string() : request.target.substr(q + 1);
}

std::string form_field(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

OAuthVariant next_variant(OAuthScript& script, std::string_view family) {
    auto& queue = script.variants[std::string(family)];
    if (queue.empty()) return OAuthVariant::normal;
    const OAuthVariant variant = queue.front();
    queue.pop_front();
    return variant;
}

bool is_loopback_redirect(std::string_view uri) {
    return uri.starts_with("http://127.0.0.1:") || uri.starts_with("http://localhost:") ||
           uri.starts_with("http://[::1]:");
}

std::string with_query(std::string uri, const std::vector<std::pair<std::string, std::string>>& pairs) {
    uri += uri.find('?') == std::string::npos ? '?' : '&';
    return uri + url::form_urlencode(pairs);
}

FakeReply redirect_to(const std::string& redirect_uri,
                      const std::vector<std::pair<std::string, std::string>>& pairs) {
    return FakeReply{.status = 302, .headers = {{"Location", with_query(redirect_uri, pairs)}}};
}

// The end of an authorization request the server accepted: the user's answer, or the queued variant
// in its place, sent back to the client's redirect URI.
FakeReply authorization_outcome(OAuthScript& script, const std::map<std::string, std::string>& query,
                                OAuthVariant variant, bool allowed, const std::string& client_id,
                                std::string_view code_prefix) {
    const std::string redirect_uri = form_field(query, "redirect_uri");
    const std::string state = form_field(query, "state");
    if (!allowed || variant == OAuthVariant::access_denied)
        return redirect_to(redirect_uri, {{"error", "access_denied"}, {"state", state}});
    const std::string code = std::string(code_prefix) + std::to_string(++script.issued);
    script.codes_issued.push_back(code);
    script.codes[code] = OAuthScript::Issued{.client_id = client_id,
                                             .scope = form_field(query, "scope"),
                                             .user = script.user,
                                             .redirect_uri = redirect_uri,
                                             .code_challenge = form_field(query, "code_challenge"),
                                             .revoked = false};
    const std::string returned_state = variant == OAuthVariant::wrong_state ? state + "-changed" : state;
    return redirect_to(redirect_uri,
                       {{"code", code}, {"scope", form_field(query, "scope")}, {"state", returned_state}});
}

// The page on which the user agrees or refuses: who asks for what, and a form posting the answer back
// to the authorization endpoint with the token of the waiting request.
FakeReply consent_page(const OAuthScript& script, std::string_view path, std::string_view family,
                       const std::string& token, const std::map<std::string, std::string>& query) {
    const bool google = family == google_authorization_family;
    const std::string body =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Consent</title></head><body>"
        "<p>" +
        markup_escaped(form_field(query, "client_id")) + " wants to access the account " +
        markup_escaped(script.user.email) + ":</p><p>" + markup_escaped(form_field(query, "scope")) +
        "</p><form method=\"post\" action=\"" + std::string(path) + "\">" +
        "<input type=\"hidden\" name=\"consent\" value=\"" + token + "\">" +
        "<button type=\"submit\" name=\"decision\" value=\"deny\">Cancel</button>" +
        "<button type=\"submit\" name=\"decision\" value=\"allow\">" + (google ? "Allow" : "Accept") +
        "</button></form></body></html>";
    return FakeReply{.status = 200,
                     .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                     .body = body};
}

// The browser's view of an authorization endpoint: the consent page, or at once a 302 back to the
// client; an error page when the request names no client or redirect this server knows.
FakeReply authorization_endpoint(OAuthScript& script, const ReceivedRequest& request, std::string_view family,
                                 const std::string& client_id, std::string_view code_prefix) {
    const auto query = oauth_form_fields(query_of(request));
    const std::string redirect_uri = form_field(query, "redirect_uri");
    if (form_field(query, "client_id") != client_id || !is_loopback_redirect(redirect_uri))
        return html_page(400, "<html><body>Error 400: invalid_request</body></html>");
    if (form_field(query, "response_type") != "code" ||
        form_field(query, "code_challenge_method") != "S256" || form_field(query, "code_challenge").empty()) {
        next_variant(script, family);
        return redirect_to(redirect_uri,
                           {{"error", "invalid_request"}, {"state", form_field(query, "state")}});
    }
    if (script.consent_page) {
        const std::string token = "consent-" + std::to_string(++script.issued);
        script.consents[token] =
            OAuthScript::PendingConsent{.family = std::string(family), .query = query_of(request)};
        return consent_page(script, path_of(request), family, token, query);
    }
    return authorization_outcome(script, query, next_variant(script, family), true, client_id, code_prefix);
}

// The consent form posted back: the waiting request it names ends as the user chose. A form naming
// no waiting request of this endpoint, or no choice, gets an error page.
FakeReply consent_answer(OAuthScript& script, const ReceivedRequest& request, std::string_view family,
                         const std::string& client_id, std::string_view code_prefix) {
    const auto form = oauth_form_fields(request.body);
    const auto waiting = script.consents.find(form_field(form, "consent"));
    const std::string decision = form_field(form, "decision");
    if (waiting == script.consents.end() || waiting->second.family != family ||
        (decision != "allow" && decision != "deny"))
        return html_page(400, "<html><body>Error 400: invalid_request</body></html>");
    const auto query = oauth_form_fields(waiting->second.query);
    script.consents.erase(waiting);  // one answer per page
    return authorization_outcome(script, query, next_variant(script, family), decision == "allow", client_id,
                                 code_prefix);
}

// The scope text as Microsoft grants it: Graph permissions with or without the resource prefix.
std::string microsoft_granted(const OAuthScript& script, std::string_view asked) {
    std::string granted;
    while (!asked.empty()) {
        const auto space = asked.find(' ');
        std::string_view scope = asked.substr(0, space);
        asked = space == std::string_view::npos ? std::string_view() : asked.substr(space + 1);
        if (scope.empty()) continue;
        std::string written(scope);
        if (!script.microsoft_scope_prefix && scope.starts_with(OAuthScript::graph_prefix))
            written = std::string(scope.substr(std::string_view(OAuthScript::graph_prefix).size()));
        granted += (granted.empty() ? "" : " ") + written;
    }
    return granted;
}

// A failure variant of a token endpoint, or nothing for the variants that shape a success.
std::optional<FakeReply> token_failure(const OAuthScript& script, OAuthVariant variant) {
    switch (variant) {
        case OAuthVariant::invalid_grant:
            return oauth_error(400, "invalid_grant");
        case OAuthVariant::denied:
            return oauth_error(400, "access_denied");
        case OAuthVariant::server_error:
            return oauth_error(400, "server_error");
        case OAuthVariant::throttled: {
            FakeReply reply = oauth_error(429, "rate_limit_exceeded");
            reply.headers.push_back({"Retry-After", script.retry_after});
            return reply;
        }
        case OAuthVariant::unavailable: {
            FakeReply reply = html_page(503, "<html><body>Service Unavailable</body></html>");
            reply.headers.push_back({"Retry-After", script.retry_after});
            return reply;
        }
        case OAuthVariant::redirect:
            return FakeReply{.status = 302, .headers = {{"Location", script.origin + "/elsewhere/token"}}};
        case OAuthVariant::empty_body:
            return FakeReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = {}};
        default:
            return std::nullopt;
    }
}

// A successful token answer, shaped by `variant`.
FakeReply token_success(OAuthScript& script, OAuthVariant variant, std::string scope,
                        std::optional<std::string> refresh_token, const OAuthScript::User& user) {
    std::string access_token = "fake-access-" + std::to_string(++script.issued);
    if (!script.next_access_tokens.empty()) {
        access_token = std::move(script.next_access_tokens.front());
        script.next_access_tokens.pop_front();
    }
    script.access_tokens[access_token] = user;
    Value::Object answer{{"access_token", Value(access_token)}, {"token_type", Value("Bearer")}};
    answer.emplace("expires_in", variant == OAuthVariant::expires_in_text
                                     ? Value(std::to_string(script.expires_in))
                                     : Value(script.expires_in));
    if (variant == OAuthVariant::narrow_scope) scope = "openid";
    if (variant != OAuthVariant::no_scope) answer.emplace("scope", Value(scope));
    if (variant == OAuthVariant::refresh_token_null)
        answer.emplace("refresh_token", Value(nullptr));
    else if (refresh_token)
        answer.emplace("refresh_token", Value(*refresh_token));
    FakeReply reply = json_answer(200, Value(std::move(answer)));
    if (variant == OAuthVariant::json_capitals) reply.headers[0].value = "APPLICATION/JSON; charset=UTF-8";
    if (variant == OAuthVariant::text_plain) reply.headers[0].value = "text/plain";
    if (variant == OAuthVariant::over_bound && reply.body.size() <= OAuthScript::answer_bound)
        reply.body.append(OAuthScript::answer_bound + 1 - reply.body.size(), ' ');
    return reply;
}

enum class Provider { google, microsoft };

FakeReply token_endpoint(OAuthScript& script, const ReceivedRequest& request, Provider provider) {
    const std::string_view family =
        provider == Provider::google ? google_token_family : microsoft_token_family;
    const auto form = oauth_form_fields(request.body);
    const auto variant = next_variant(script, family);
    if (auto failure = token_failure(script, variant)) {
        // Google refuses a grant it revoked: so does the script from then on.
        if (variant == OAuthVariant::invalid_grant) {
            if (auto found = script.refresh_tokens.find(form_field(form, "refresh_token"));
                found != script.refresh_tokens.end())
                found->second.revoked = true;
        }
        return std::move(*failure);
    }

    // Client authentication in the body (RFC 6749 section 2.3.1); a public client sends no secret.
    const std::string& client_id =
        provider == Provider::google ? script.google_client_id : script.microsoft_client_id;
    if (form_field(form, "client_id") != client_id) return oauth_error(401, "invalid_client");
    if (provider == Provider::google && script.google_client_secret &&
        form_field(form, "client_secret") != *script.google_client_secret) {
        return oauth_error(401, "invalid_client");
    }
    if (provider == Provider::microsoft && form.contains("client_secret"))
        return oauth_error(401, "invalid_client");

    const std::string grant_type = form_field(form, "grant_type");
    if (grant_type == "authorization_code") {
        const auto found = script.codes.find(form_field(form, "code"));
        if (found == script.codes.end()) return oauth_error(400, "invalid_grant");
        const OAuthScript::Issued code = found->second;
        script.codes.erase(found);  // a code is good for one exchange
        if (code.client_id != client_id || code.redirect_uri != form_field(form, "redirect_uri") ||
            pkce_s256(form_field(form, "code_verifier")) != code.code_challenge) {
            return oauth_error(400, "invalid_grant");
        }
        const std::string scope =
            provider == Provider::google ? code.scope : microsoft_granted(script, form_field(form, "scope"));
        const std::string refresh_token = "fake-refresh-" + std::to_string(++script.issued);
        script.refresh_tokens[refresh_token] =
            OAuthScript::Issued{.client_id = client_id, .scope = code.scope, .user = code.user};
        ++script.tokens_granted[std::string(family)];
        return token_success(script, variant, scope, refresh_token, code.user);
    }
    if (grant_type == "refresh_token") {
        const auto found = script.refresh_tokens.find(form_field(form, "refresh_token"));
        if (found == script.refresh_tokens.end() || found->second.revoked ||
            found->second.client_id != client_id)
            return oauth_error(400, "invalid_grant");
        // Google never sends a scope or redirect URI with a refresh; a request that does is wrong.
        if (provider == Provider::google && (form.contains("scope") || form.contains("redirect_uri")))
            return oauth_error(400, "invalid_request");
        const OAuthScript::Issued grant = found->second;
        std::optional<std::string> rotated;
        // Microsoft hands out a new refresh token with every answer.
        if (provider == Provider::microsoft || script.rotate_refresh_tokens) {
            rotated = "fake-refresh-" + std::to_string(++script.issued);
            script.refresh_tokens[*rotated] = grant;
        }
        const std::string scope =
            provider == Provider::google ? grant.scope : microsoft_granted(script, form_field(form, "scope"));
        ++script.tokens_granted[std::string(family)];
        return token_success(script, variant, scope, rotated, grant.user);
    }
    return oauth_error(400, "unsupported_grant_type");
}

// RFC 7009: the token is revoked whatever kind it is; an unknown one is answered the same.
FakeReply revocation_endpoint(OAuthScript& script, const ReceivedRequest& request) {
    const auto form = oauth_form_fields(request.body);
    const std::string token = form_field(form, "token");
    if (token.empty()) return oauth_error(400, "invalid_request");
    if (auto found = script.refresh_tokens.find(token); found != script.refresh_tokens.end())
        found->second.revoked = true;
    script.access_tokens.erase(token);
    return FakeReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
}

// The user of a request's bearer token, or nothing.
const OAuthScript::User* bearer_user(const OAuthScript& script, const ReceivedRequest& request) {
    const auto authorization = request.header("Authorization");
    if (!authorization || !authorization->starts_with("Bearer ")) return nullptr;
    const auto found = script.access_tokens.find(authorization->substr(7));
    return found == script.access_tokens.end() ? nullptr : &found->second;
}

FakeReply unauthorized() {
    FakeReply reply = json_answer(401, Value(Value::Object{{"error", Value("invalid_token")}}));
    reply.headers.push_back({"WWW-Authenticate", "Bearer error=\"invalid_token\""});
    return reply;
}

}  // namespace

std::optional<OAuthVariant> oauth_variant_named(std::string_view name) {
    for (const auto& [text, variant] : variant_names)
        if (text == name) return variant;
    return std::nullopt;
}

std::string follow_authorization(const std::string& url) {
    http::BlockingClient client;
    http::Request authorize{.method = "GET", .url = url};
    authorize.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
    auto answer = client.send(authorize);
    if (!answer) return "<no answer>";
    const auto location = answer->header("Location");
    if (answer->status != 302 || !location) return "<no redirect>";
    http::BlockingClient fresh;  // one connection per request, as the loopback listeners serve them
    auto page = fresh.send(http::Request{.method = "GET", .url = std::string(*location)});
    return page ? std::to_string(page->status) + " " + page->body : "<no answer>";
}

std::map<std::string, std::string> oauth_form_fields(std::string_view encoded) {
    std::map<std::string, std::string> fields;
    for (auto& [name, value] : url::form_urldecode(encoded))
        fields.emplace(std::move(name), std::move(value));
    return fields;
}

std::string pkce_s256(std::string_view verifier) {
    const auto digest = text::sha256(verifier);
    return text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                               text::Base64Alphabet::url_safe, text::Base64Padding::without);
}

std::string OAuthScript::issue_google_refresh_token(std::string scope) {
    std::string token = "fake-refresh-" + std::to_string(++issued);
    refresh_tokens[token] = Issued{.client_id = google_client_id, .scope = std::move(scope), .user = user};
    return token;
}

std::string OAuthScript::issue_microsoft_refresh_token(std::string scope) {
    std::string token = "fake-refresh-" + std::to_string(++issued);
    refresh_tokens[token] = Issued{.client_id = microsoft_client_id, .scope = std::move(scope), .user = user};
    return token;
}

FakeReply OAuthScript::answer(const ReceivedRequest& request) {
    const std::string path = path_of(request);
    if (request.method == "GET" && path == google_authorization_path)
        return authorization_endpoint(*this, request, google_authorization_family, google_client_id,
                                      "4/0fake-code-");
    if (request.method == "GET" && path == microsoft_authorize_path)
        return authorization_endpoint(*this, request, microsoft_authorize_family, microsoft_client_id,
                                      "M.fake-code-");
    if (request.method == "POST" && path == google_authorization_path)
        return consent_answer(*this, request, google_authorization_family, google_client_id, "4/0fake-code-");
    if (request.method == "POST" && path == microsoft_authorize_path)
        return consent_answer(*this, request, microsoft_authorize_family, microsoft_client_id,
                              "M.fake-code-");
    if (request.method == "POST" && path == google_token_path)
        return token_endpoint(*this, request, Provider::google);
    if (request.method == "POST" && path == microsoft_token_path)
        return token_endpoint(*this, request, Provider::microsoft);
    if (request.method == "POST" && path == google_revocation_path)
        return revocation_endpoint(*this, request);
    if (request.method == "GET" && path == google_userinfo_path) {
        const User* signed_in = bearer_user(*this, request);
        if (signed_in == nullptr) return unauthorized();
        return json_answer(200, Value(Value::Object{{"sub", Value(signed_in->subject)},
                                                    {"email", Value(signed_in->email)},
                                                    {"email_verified", Value(signed_in->email_verified)},
                                                    {"picture", Value("https://example.com/a.png")}}));
    }
    if (request.method == "GET" && path == gmail_profile_path) {
        const User* signed_in = bearer_user(*this, request);
        if (signed_in == nullptr) return unauthorized();
        const std::string& mailbox = signed_in->mailbox.empty() ? signed_in->email : signed_in->mailbox;
        return json_answer(200, Value(Value::Object{{"emailAddress", Value(mailbox)},
                                                    {"messagesTotal", Value(0)},
                                                    {"threadsTotal", Value(0)},
                                                    {"historyId", Value("1")}}));
    }
    return html_page(404, "<html><body>Not Found</body></html>");
}

std::unique_ptr<FakeOAuthServer> FakeOAuthServer::start(std::vector<std::string> extra_names,
                                                        std::uint16_t port) {
    return start(FakeListen{.names = std::move(extra_names), .port = port});
}

std::unique_ptr<FakeOAuthServer> FakeOAuthServer::start(const FakeListen& listen) {
    std::unique_ptr<FakeOAuthServer> server(new FakeOAuthServer());
    server->http_ = FakeHttpServer::start_tls(listen);
    server->script_->origin = server->http_->base_url();
    answer_with(*server->http_, server->mutex_, server->script_);
    return server;
}

std::string FakeOAuthServer::origin() const {
    return http_->base_url();
}

std::uint16_t FakeOAuthServer::port() const {
    return http_->port();
}

std::string FakeOAuthServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

void FakeOAuthServer::script(const std::function<void(OAuthScript&)>& change) {
    std::lock_guard lock(*mutex_);
    change(*script_);
}

void FakeOAuthServer::queue(std::string family, OAuthVariant variant) {
    script([&](OAuthScript& s) { s.variants[family].push_back(variant); });
}

std::vector<ReceivedRequest> FakeOAuthServer::requests() const {
    return http_->requests();
}

std::vector<ReceivedRequest> FakeOAuthServer::requests_to(std::string_view path) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : http_->requests())
        if (path_of(r) == path) out.push_back(std::move(r));
    return out;
}

}  // namespace quorvane::testing
