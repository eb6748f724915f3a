// Access tokens of a Google authorization against the scripted OAuth server: the cache, the refresh
// from the stored grant, the answers the token endpoint can give, and what each leaves behind in the
// keychain and in the token state.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

#include "quorvane/core/google_oauth.hpp"
#include "sign_in_fixture.hpp"

namespace quorvane::core::testing {
namespace {

using google_oauth::GoogleIdentity;
using keychain::Operation;
using quorvane::testing::FakeFault;
using quorvane::testing::FakeReply;
using quorvane::testing::oauth_form_fields;

const std::string expired_outcome = "AuthRequired: Google access has expired or was revoked. Sign in again.";
const std::string mismatch_outcome =
    "AuthRequired: Stored Google sign-in does not match this account. Sign in again.";
const std::string invalid_outcome = "Protocol: Google sign-in configuration or response is invalid.";
const std::string vault_outcome =
    "CredentialStorage: Could not access the local Google sign-in in the OS keychain.";

class GoogleRefresh : public SignInFixture {};

TEST_F(GoogleRefresh, RefreshesOnceAndServesTheCacheUntilExpiry) {
    const auto authorization = this->authorization();
    const auto key = store_grant(authorization, ann(), read_write());
    const auto stored = stored_grant(key);

    EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-2");
    ASSERT_EQ(token_requests(), 1u);
    const auto request = server_->requests_to(OAuthScript::google_token_path).front();
    // The refresh grant, the client in the body and nothing else (RFC 6749 sections 2.3.1 and 6).
    EXPECT_EQ(request.body,
              "grant_type=refresh_token&refresh_token=" + std::string(stored.refresh_token.reveal()) +
                  "&client_id=" + client_id() + "&client_secret=FAKE-000000000000000000000000000000");
    EXPECT_FALSE(request.header("Authorization").has_value());
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    // Written back after the refresh, the same grant with the scopes Google granted.
    EXPECT_EQ(stored_grant(key), stored);

    // The token lives 3599 s, less the margin of 60 s; at that instant it is no longer used.
    clock_->advance(std::chrono::seconds(3538));
    EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-2");
    EXPECT_EQ(token_requests(), 1u);
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-3");
    EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-3");
    EXPECT_EQ(token_requests(), 2u);
}

TEST_F(GoogleRefresh, ConcurrentCallersShareOneRequest) {
    const auto authorization = this->authorization();
    store_grant(authorization, ann(), read_write());
    // The answer is held back a while, so that the other callers queue up on the state lock.
    server_->http().queue_fault(OAuthScript::google_token_path,
                                FakeFault{.reply = std::nullopt, .delay = std::chrono::milliseconds(300)});
    std::vector<std::future<std::expected<contracts::SecretString, CoreError>>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(
            asio::co_spawn(runtime_.executor(), authorization.access_token(ann()), asio::use_future));
    for (auto& call : calls) {
        auto token = call.get();
        ASSERT_TRUE(token) << outcome(token);
        EXPECT_EQ(token->reveal(), "fake-access-2");
    }
    EXPECT_EQ(token_requests(), 1u);
}

TEST_F(GoogleRefresh, AnswersOfTheTokenEndpoint) {
    const std::string token = "<token>";
    const struct {
        const char* name;
        OAuthVariant variant;
        std::string want;
        bool revoked;  // the key is remembered as refused: the next call sends nothing
    } cases[] = {
        {"json_in_capitals", OAuthVariant::json_capitals, token, false},
        {"refresh_token_null_keeps_the_stored_one", OAuthVariant::refresh_token_null, token, false},
        {"no_scope_keeps_the_grants", OAuthVariant::no_scope, token, false},
        {"invalid_grant", OAuthVariant::invalid_grant, expired_outcome, true},
        {"access_denied", OAuthVariant::denied,
         "PermissionRequired: Google access was denied. Check permissions or contact your administrator.",
         true},
        {"fewer_scopes", OAuthVariant::narrow_scope,
         "PermissionRequired: Google mail permission was not granted. Sign in again to enable mail.", true},
        {"server_error", OAuthVariant::server_error,
         "Network: Google sign-in is temporarily unavailable. Try again later. (retryable)", false},
        {"429", OAuthVariant::throttled,
         "Throttled: Google is temporarily unavailable. Try again later. (retryable)", false},
        {"503", OAuthVariant::unavailable,
         "Throttled: Google is temporarily unavailable. Try again later. (retryable)", false},
        {"redirect", OAuthVariant::redirect, invalid_outcome, false},
        {"text_plain", OAuthVariant::text_plain, invalid_outcome, false},
        {"empty_body", OAuthVariant::empty_body, invalid_outcome, false},
        {"one_byte_over_the_bound", OAuthVariant::over_bound, invalid_outcome, false},
        {"expires_in_as_text", OAuthVariant::expires_in_text, invalid_outcome, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto authorization = this->authorization();
        const auto key = store_grant(authorization, ann(), read_write());
        const auto before = stored_grant(key);
        const auto requests_before = token_requests();
        server_->queue("google-token", c.variant);

        const bool succeeded = c.want == token;
        const std::string got = token_outcome(authorization, ann());
        if (succeeded)
            EXPECT_TRUE(got.starts_with("fake-access-")) << got;
        else
            EXPECT_EQ(got, c.want);
        const auto state = state_of(authorization);
        EXPECT_EQ(state.tokens.contains(key), succeeded);
        EXPECT_EQ(state.revoked.contains(key), c.revoked);
        // Only a successful refresh writes to the keychain; no failure touches the grant.
        EXPECT_EQ(stored_grant(key), before);

        // Revoked: answered at once. Otherwise the next call tries Google again (or takes the cache).
        token_outcome(authorization, ann());
        EXPECT_EQ(token_requests(), requests_before + (succeeded || c.revoked ? 1u : 2u));
    }
}

TEST_F(GoogleRefresh, GrantsThatCannotBeUsed) {
    const auto authorization = this->authorization();
    const GoogleIdentity identity = ann();
    const auto key = *authorization.key(identity);
    const auto grant_text = [&](std::string refresh_token, std::string subject,
                                std::string email) -> std::string {
        const google_oauth::Grant grant{.issuer = std::string(google_oauth::google_issuer()),
                                        .client_id = client_id(),
                                        .subject = std::move(subject),
                                        .email = std::move(email),
                                        .scopes = read_write(),
                                        .refresh_token = contracts::SecretString(refresh_token)};
        return std::string(grant.to_json()->reveal());
    };
    const auto padded = [](std::string text, std::size_t size) {
        return text + std::string(size - text.size(), ' ');
    };
    const std::string good = grant_text("fake-refresh-x", identity.subject, identity.email);
    const struct {
        const char* name;
        std::optional<std::string> item;
        std::string want;
    } cases[] = {
        {"no_grant", std::nullopt, expired_outcome},
        {"grant_at_the_bound_other_address",
         padded(grant_text("r", identity.subject, "Ann@example.com"), 65536), mismatch_outcome},
        {"grant_over_the_bound", padded(good, 65537), invalid_outcome},
        {"grant_not_json", "{\"version\":1", invalid_outcome},
        {"refresh_token_with_space", grant_text("a b", identity.subject, identity.email), mismatch_outcome},
        {"refresh_token_empty", grant_text("", identity.subject, identity.email), mismatch_outcome},
        {"grant_of_another_subject", grant_text("r", "999", identity.email), mismatch_outcome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vault_->remove(key));
        if (c.item) {
            ASSERT_TRUE(vault_->put(key, contracts::SecretString(*c.item)));
        }
        EXPECT_EQ(token_outcome(authorization, identity), c.want);
        EXPECT_FALSE(state_of(authorization).revoked.contains(key));
    }
    EXPECT_EQ(token_requests(), 0u);
}

TEST_F(GoogleRefresh, KeychainFailures) {
    const auto authorization = this->authorization();
    const auto key = store_grant(authorization, ann(), read_write());
    faulty_->fail_call(Operation::get, faulty_->calls(Operation::get) + 1);
    EXPECT_EQ(token_outcome(authorization, ann()), vault_outcome);
    EXPECT_EQ(token_requests(), 0u);

    // The refresh went through, but the grant could not be written back: no token is handed out.
    faulty_->fail_call(Operation::put, faulty_->calls(Operation::put) + 1);
    EXPECT_EQ(token_outcome(authorization, ann()), vault_outcome);
    EXPECT_EQ(token_requests(), 1u);
    EXPECT_FALSE(state_of(authorization).tokens.contains(key));

    // A cached token is served while the keychain is unavailable.
    EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-3");
    faulty_->fail_call(Operation::get, faulty_->calls(Operation::get) + 1);
    EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-3");
}

TEST_F(GoogleRefresh, NewRefreshTokensAndScopesAreWrittenBack) {
    server_->script([](OAuthScript& s) { s.rotate_refresh_tokens = true; });
    const auto authorization = this->authorization();
    auto scopes = read_write();
    scopes.emplace_back("profile");
    const auto key = store_grant(authorization, ann(), scopes);
    const auto before = stored_grant(key);
    EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-3");
    auto after = stored_grant(key);
    EXPECT_EQ(after.refresh_token.reveal(), "fake-refresh-2");
    EXPECT_NE(after.refresh_token, before.refresh_token);
    after.refresh_token = before.refresh_token;
    EXPECT_EQ(after, before);

    // An empty refresh token in the answer is refused, and nothing changes.
    clock_->advance(std::chrono::hours(2));
    server_->http().queue_fault(
        OAuthScript::google_token_path,
        FakeFault{.reply = FakeReply{.status = 200,
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = R"({"access_token":"a","token_type":"Bearer","expires_in":3599,)"
                                             R"("refresh_token":""})"},
                  .delay = {}});
    const auto state_before = state_of(authorization);
    EXPECT_EQ(token_outcome(authorization, ann()), invalid_outcome);
    EXPECT_EQ(stored_grant(key).refresh_token.reveal(), "fake-refresh-2");
    EXPECT_FALSE(state_of(authorization).tokens.contains(key));
    EXPECT_EQ(state_before.tokens.contains(key), true);  // the expired entry was dropped on the way
}

TEST_F(GoogleRefresh, PermanentDeletionSurvivesEveryRefresh) {
    auto with_full_mail = read_write();
    with_full_mail.emplace_back(google_oauth::full_mail_scope);
    {
        const auto authorization = this->authorization();
        store_grant(authorization, ann(), with_full_mail);
        EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-2");
    }
    {
        // The answer names the read-write scopes only: the permission to delete would be lost.
        const auto authorization = this->authorization();
        const auto key = store_grant(authorization, ann(), with_full_mail);
        server_->http().queue_fault(
            OAuthScript::google_token_path,
            FakeFault{
                .reply =
                    FakeReply{
                        .status = 200,
                        .headers = {{"Content-Type", "application/json"}},
                        .body =
                            R"({"access_token":"a","token_type":"Bearer","expires_in":3599,)"
                            R"("scope":"openid email https://www.googleapis.com/auth/gmail.modify )"
                            R"(https://www.googleapis.com/auth/calendar.calendarlist.readonly )"
                            R"(https://www.googleapis.com/auth/calendar.events )"
                            R"(https://www.googleapis.com/auth/contacts https://www.googleapis.com/auth/tasks"})"},
                .delay = {}});
        EXPECT_EQ(
            token_outcome(authorization, ann()),
            "PermissionRequired: Google mail permission was not granted. Sign in again to enable mail.");
        EXPECT_TRUE(state_of(authorization).revoked.contains(key));
    }
}

TEST_F(GoogleRefresh, ACachedTokenOfAnotherAddressIsNotHandedOut) {
    const auto authorization = this->authorization();
    const auto key = store_grant(authorization, ann(), read_write());
    EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-2");
    const auto gets = faulty_->calls(Operation::get);
    // Same subject, another address: same key, but the token was issued for the other.
    EXPECT_EQ(token_outcome(authorization, GoogleIdentity{ann().subject, "ann@example.org"}),
              expired_outcome);
    EXPECT_EQ(faulty_->calls(Operation::get), gets);
    EXPECT_EQ(token_requests(), 1u);
    EXPECT_TRUE(state_of(authorization).tokens.contains(key));
}

TEST_F(GoogleRefresh, TokenRequestsGoOnlyToTheTokenEndpoint) {
    const auto authorization = this->authorization();
    const struct {
        const char* name;
        std::string method;
        std::string url;
        std::string want;
    } cases[] = {
        {"trailing_slash", "POST", server_->url(OAuthScript::google_token_path) + "/", "Transport 2"},
        {"other_path", "POST", server_->url(OAuthScript::google_revocation_path), "Transport 2"},
        {"get", "GET", server_->url(OAuthScript::google_token_path), "Transport 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = authorization.transport().request(c.method, c.url);
        auto sent = runtime_.block_on(authorization.transport().send_token_request(std::move(request)));
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ("Transport " + std::to_string(static_cast<int>(sent.error())), c.want);
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(server_->http().connections(), 0u);
}

TEST_F(GoogleRefresh, TheMigrationClientNeverAsksForDeletion) {
    const auto authorization = this->authorization(true);
    std::vector<std::string> scopes(google_oauth::migration_scopes.begin(),
                                    google_oauth::migration_scopes.end());
    scopes.emplace_back(google_oauth::full_mail_scope);
    store_grant(authorization, ann(), scopes);
    // Its own set is asked for; the read-write set and full mail access would be refused here.
    EXPECT_EQ(token_outcome(authorization, ann()), "fake-access-2");
}

}  // namespace
}  // namespace quorvane::core::testing
