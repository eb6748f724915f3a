// Who signed in: the user information and the Gmail profile asked with the new token, against the
// scripted OAuth server.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quorvane/core/google_oauth_transport.hpp"
#include "sign_in_fixture.hpp"

namespace quorvane::core::testing {
namespace {

using quorvane::testing::FakeFault;
using quorvane::testing::FakeReply;

class GoogleIdentityRequests : public SignInFixture {
  protected:
    // The identity for the token "tok", or the outcome of the error.
    std::string identity_outcome() {
        server_->script([](OAuthScript& s) { s.access_tokens["tok"] = s.user; });
        const auto google = authorization();
        auto identity = runtime_.block_on(google.transport().fetch_identity(contracts::SecretString("tok")));
        if (!identity) return outcome(identity);
        return identity->subject + " " + identity->email;
    }
};

void reply(FakeOAuthServer& server, const char* path, int status, std::string body) {
    server.http().queue_fault(path,
                              FakeFault{.reply = FakeReply{.status = status,
                                                           .headers = {{"Content-Type", "application/json"}},
                                                           .body = std::move(body)},
                                        .delay = {}});
}

TEST_F(GoogleIdentityRequests, Answers) {
    const std::string ann = "110248495921238986420 ann@example.com";
    const std::string invalid_outcome = "Protocol: Google sign-in configuration or response is invalid.";
    const std::string user =
        R"({"sub":"110248495921238986420","email":"ann@example.com","email_verified":true})";
    // A body of exactly the bound: the profile padded with spaces.
    const std::string profile = R"({"emailAddress":"ann@example.com"})";
    const std::string profile_at_bound = profile + std::string(65536 - profile.size(), ' ');
    const struct {
        const char* name;
        std::function<void(FakeOAuthServer&)> setup;
        std::string want;
        std::size_t profile_requests;
    } cases[] = {
        {"plain", [](auto&) {}, ann, 1},
        {"mailbox_in_other_case",
         [](auto& t) { t.script([](OAuthScript& s) { s.user.mailbox = "Ann@Example.COM"; }); }, ann, 1},
        {"mailbox_of_someone_else",
         [](auto& t) { t.script([](OAuthScript& s) { s.user.mailbox = "bob@example.com"; }); },
         "IdentityMismatch: Google account and Gmail mailbox do not match.", 1},
        {"non_ascii_case_differs",
         [](auto& t) {
             t.script([](OAuthScript& s) {
                 s.user.email = "\xC3\xA9va@example.com";
                 s.user.mailbox = "\xC3\x89va@example.com";
             });
         },
         "IdentityMismatch: Google account and Gmail mailbox do not match.", 1},
        {"unverified", [](auto& t) { t.script([](OAuthScript& s) { s.user.email_verified = false; }); },
         "IdentityMismatch: Google did not verify this account's email address.", 0},
        {"verified_as_text",
         [&](auto& t) {
             reply(t, OAuthScript::google_userinfo_path, 200,
                   R"({"sub":"1","email":"ann@example.com","email_verified":"true"})");
         },
         invalid_outcome, 0},
        {"no_email",
         [&](auto& t) {
             reply(t, OAuthScript::google_userinfo_path, 200, R"({"sub":"1","email_verified":true})");
         },
         invalid_outcome, 0},
        {"member_twice",
         [&](auto& t) {
             reply(t, OAuthScript::google_userinfo_path, 200,
                   R"({"sub":"1","sub":"2","email":"ann@example.com","email_verified":true})");
         },
         invalid_outcome, 0},
        {"unusable_subject",
         [&](auto& t) {
             reply(t, OAuthScript::google_userinfo_path, 200,
                   R"({"sub":"1 2","email":"ann@example.com","email_verified":true})");
         },
         invalid_outcome, 0},
        {"userinfo_401", [&](auto& t) { reply(t, OAuthScript::google_userinfo_path, 401, "{}"); },
         "AuthRequired: Google access has expired or was revoked. Sign in again.", 0},
        {"profile_403", [&](auto& t) { reply(t, OAuthScript::gmail_profile_path, 403, "{}"); },
         "PermissionRequired: Google did not allow access to this mailbox. Check permissions or contact your "
         "administrator.",
         1},
        {"profile_404", [&](auto& t) { reply(t, OAuthScript::gmail_profile_path, 404, "{}"); },
         invalid_outcome, 1},
        {"userinfo_302", [&](auto& t) { reply(t, OAuthScript::google_userinfo_path, 302, ""); },
         invalid_outcome, 0},
        {"userinfo_429", [&](auto& t) { reply(t, OAuthScript::google_userinfo_path, 429, "{}"); },
         "Throttled: Google is temporarily unavailable. Try again later. (retryable)", 0},
        {"profile_503", [&](auto& t) { reply(t, OAuthScript::gmail_profile_path, 503, ""); },
         "Throttled: Google is temporarily unavailable. Try again later. (retryable)", 1},
        {"profile_at_bound",
         [&](auto& t) { reply(t, OAuthScript::gmail_profile_path, 200, profile_at_bound); }, ann, 1},
        {"profile_over_bound",
         [&](auto& t) { reply(t, OAuthScript::gmail_profile_path, 200, profile_at_bound + " "); },
         invalid_outcome, 1},
        {"userinfo_extra_members",
         [&](auto& t) {
             reply(t, OAuthScript::google_userinfo_path, 200,
                   user.substr(0, user.size() - 1) + R"(,"name":"Ann"})");
         },
         ann, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = FakeOAuthServer::start();
        c.setup(*server_);
        EXPECT_EQ(identity_outcome(), c.want);
        EXPECT_EQ(server_->requests_to(OAuthScript::gmail_profile_path).size(), c.profile_requests);
        for (const auto& request : server_->requests())
            EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer tok");
    }
}

}  // namespace
}  // namespace quorvane::core::testing
