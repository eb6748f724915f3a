// The whole Google browser sign-in of a core against the scripted OAuth server, with an opener that
// plays the browser: it follows the authorization request's redirect to the loopback receiver with
// an HTTP client, as a browser would after the user agreed.

#include "quorvane/core/google_account_sign_in.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../core_fixture.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/http/blocking_client.hpp"
#include "quorvane/testing/fake_oauth_server.hpp"
#include "quorvane/testing/test_ca.hpp"
#include "sign_in_fixture.hpp"

namespace quorvane::core::testing {
namespace {

using google_accounts::SignInRequest;

// What the browser saw of each callback request: "<status> <body>".
struct BrowserLog {
    std::mutex mutex;
    std::vector<std::string> pages;
};

class GoogleAccountSignIn : public CoreFixture {
  protected:
    // With the played browsers, or with `opener`.
    Core open_signing_core(browser::Opener opener = nullptr) {
        auto options = this->options(std::nullopt);  // a desktop core keeps the runtime given here
        options.desktop_google_runtime = scripted_google_runtime(*server_, clock_);
        options.browser = opener ? std::move(opener) : browsers_.opener();
        auto core = open_with(std::move(options));
        EXPECT_TRUE(core) << outcome(core);
        return std::move(*core);
    }

    // The browser, once the test lets it go: asks the authorization endpoint, then sends each
    // rewritten form of the callback it was sent to and, unless told not to, the callback itself.
    void follow(const std::string& url) {
        http::BlockingClient client;
        http::Request authorize{.method = "GET", .url = url};
        authorize.trust_anchors =
            tls::TrustAnchors::only(quorvane::testing::TestCa::instance().certificate_pem());
        auto answer = client.send(authorize);
        if (!answer || answer->status != 302) return;
        const std::string callback(answer->header("Location").value_or(""));
        std::vector<http::Request> sends;
        for (const auto& rewrite : rewrites_)
            sends.push_back(rewrite(callback));
        if (deliver_) sends.push_back(http::Request{.method = "GET", .url = callback});
        for (auto& request : sends) {
            http::BlockingClient fresh;  // one connection per request, as the receiver serves them
            auto page = fresh.send(request);
            std::lock_guard lock(log_.mutex);
            log_.pages.push_back(page ? std::to_string(page->status) + " " + page->body : "<no answer>");
        }
    }

    void release() { browsers_.release(); }

    std::string sign_in(Core core, SignInRequest request) {
        return outcome(run(google_accounts::sign_in_google_account(std::move(core), std::move(request))));
    }

    static SignInRequest new_account(std::string email = "") {
        return SignInRequest{.id = std::nullopt,
                             .display_name = "",
                             .colour = "#2f6db5",
                             .email = std::move(email),
                             .profiles = std::nullopt,
                             .sync_window = contracts::SyncWindow::All{}};
    }

    std::vector<std::string> pages() {
        browsers_.join();
        std::lock_guard lock(log_.mutex);
        return log_.pages;
    }

    std::map<std::string, std::string> authorization_query(std::size_t index = 0) {
        return browsers_.authorization_query(index);
    }

    std::unique_ptr<FakeOAuthServer> server_ = FakeOAuthServer::start();
    bool deliver_ = true;
    std::vector<std::function<http::Request(const std::string& callback)>> rewrites_;
    BrowserLog log_;
    PlayedBrowsers browsers_{[this](const std::string& url) { follow(url); }};  // last: uses the above
};

const std::string received_page = "200 Google sign-in response received. Return to Quorvane.";
const std::string invalid_page = "400 Invalid sign-in callback.";

TEST_F(GoogleAccountSignIn, NewAccount) {
    Core core = open_signing_core();
    release();
    EXPECT_EQ(sign_in(core, new_account("  ann@example.com ")), ok);
    EXPECT_EQ(pages(), std::vector<std::string>{received_page});
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{"gmail:ann@example.com"});

    const auto query = authorization_query();
    EXPECT_EQ(query.at("login_hint"), "ann@example.com");
    EXPECT_EQ(query.at("prompt"), "consent");
    EXPECT_EQ(query.at("access_type"), "offline");
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    EXPECT_EQ(query.at("state").size(), 22u);
    EXPECT_EQ(query.at("code_challenge").size(), 43u);

    // The grant is in the keychain, the token in the cache: asking for it sends nothing.
    const auto& authorization = core.accounts.google_runtime()->authorization();
    google_oauth::GoogleIdentity ann;
    server_->script([&](OAuthScript& s) { ann = {.subject = s.user.subject, .email = s.user.email}; });
    auto key = authorization.key(ann);
    ASSERT_TRUE(key);
    auto stored = vault_->get(*key);
    ASSERT_TRUE(stored && *stored);
    const auto requests = server_->requests_to(OAuthScript::google_token_path).size();
    EXPECT_TRUE(run(authorization.access_token(ann)));
    EXPECT_EQ(server_->requests_to(OAuthScript::google_token_path).size(), requests);
}

TEST_F(GoogleAccountSignIn, NoHintAsksToSelectTheAccount) {
    Core core = open_signing_core();
    release();
    EXPECT_EQ(sign_in(core, new_account("   ")), ok);
    const auto query = authorization_query();
    EXPECT_FALSE(query.contains("login_hint"));
    EXPECT_EQ(query.at("prompt"), "consent select_account");
}

TEST_F(GoogleAccountSignIn, BadCallbacksAreRefusedAndTheSignInExpires) {
    Core core = open_signing_core();
    deliver_ = false;
    rewrites_ = {
        [](const std::string& callback) {
            return http::Request{.method = "GET", .url = callback + "&state=x"};
        },
        [](const std::string& callback) {
            return http::Request{.method = "GET", .url = callback + "&pad=" + std::string(9000, 'a')};
        },
        [](const std::string& callback) {
            http::Request request{.method = "GET", .url = callback};
            request.headers.push_back({"Host", "localhost"});
            return request;
        },
    };
    auto signing = spawn(google_accounts::sign_in_google_account(core, new_account()));
    release();
    browsers_.wait_opened(1);
    clock_->wait_for_sleepers_beyond(std::chrono::seconds(299));
    EXPECT_EQ(pages(), (std::vector<std::string>{invalid_page, invalid_page, invalid_page}));
    // Only the sign-in's deadline is left to end the wait.
    clock_->advance(google_accounts::sign_in_deadline);
    auto result = signing.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(outcome(*result), "Timeout: Google sign-in expired. Start sign-in again.");
    EXPECT_TRUE(server_accounts(core.store).empty());
    EXPECT_TRUE(memory_->items().empty());
}

TEST_F(GoogleAccountSignIn, OneSignInAtATime) {
    Core core = open_signing_core();
    auto first = spawn(google_accounts::sign_in_google_account(core, new_account()));
    clock_->wait_for_sleepers_beyond(std::chrono::seconds(299));
    EXPECT_EQ(sign_in(core, new_account()),
              "Protocol: Google sign-in is already open. Complete it in your browser.");
    release();
    auto result = first.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(outcome(*result), ok);
}

TEST_F(GoogleAccountSignIn, RefusalStoresNothing) {
    Core core = open_signing_core();
    server_->queue("google-authorization", OAuthVariant::access_denied);
    release();
    EXPECT_EQ(sign_in(core, new_account()),
              "Cancelled: Google sign-in was not authorized. No account was changed.");
    EXPECT_EQ(pages(), std::vector<std::string>{received_page});
    EXPECT_TRUE(server_accounts(core.store).empty());
    EXPECT_TRUE(memory_->items().empty());
}

TEST_F(GoogleAccountSignIn, CredentialRemovalWhileInTheBrowserStoresNothing) {
    Core core = open_signing_core();
    auto signing = spawn(google_accounts::sign_in_google_account(core, new_account()));
    clock_->wait_for_sleepers_beyond(std::chrono::seconds(299));
    // What the removal of an account's Google credentials does to the authorization's state.
    const auto& authorization = core.accounts.google_runtime()->authorization();
    run([](google_oauth::GoogleAuthorization a) -> asio::awaitable<void> {
        auto locked = co_await a.lock_state();
        ++(*locked)->generation;
    }(authorization));
    release();
    auto result = signing.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(outcome(*result),
              "Cancelled: Google sign-in was cancelled by a credential change. Start again.");
    EXPECT_TRUE(server_accounts(core.store).empty());
    EXPECT_TRUE(memory_->items().empty());
}

TEST_F(GoogleAccountSignIn, ABrowserInTheForegroundHoldsNothingBack) {
    ForegroundLauncher launcher;
    Core core = open_signing_core(launcher.opener());
    auto signing = spawn(google_accounts::sign_in_google_account(core, new_account()));
    const auto ended = browse_in_foreground(launcher, signing);
    ASSERT_TRUE(ended.page) << "the redirect was not answered while the launcher ran";
    EXPECT_EQ(*ended.page, received_page);
    EXPECT_EQ(ended.result, ok);
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{"gmail:ann@example.com"});
    EXPECT_TRUE(ended.launcher_ran_on);
    EXPECT_TRUE(ended.descriptors && std::ranges::all_of(*ended.descriptors, [](int fd) { return fd <= 2; }))
        << "the browser holds " << ::testing::PrintToString(ended.descriptors);
    EXPECT_TRUE(ended.port_refused);
    EXPECT_TRUE(launcher.close_and_wait_reaped());
}

TEST_F(GoogleAccountSignIn, AnOpenerThatFailsEndsTheWait) {
    browser::Launch launch = browser::Launch::opened;
    std::string opened;
    Core core = open_signing_core([&](const std::string& url) {
        opened = url;
        return launch;
    });
    for (const auto answer : {browser::Launch::not_started, browser::Launch::failed}) {
        SCOPED_TRACE(static_cast<int>(answer));
        launch = answer;
        // No time passes: the opener's answer ends the wait, not the five minutes.
        EXPECT_EQ(sign_in(core, new_account()), "Protocol: Could not open Google sign-in in your browser");
        EXPECT_TRUE(redirect_refuses(opened));
        EXPECT_TRUE(memory_->items().empty());
    }
}

TEST_F(GoogleAccountSignIn, AnotherIdentityNeverTakesAnotherAccountsGrant) {
    Core core = open_signing_core();
    const auto& authorization = core.accounts.google_runtime()->authorization();
    const google_oauth::GoogleIdentity ann{.subject = "1001", .email = "ann@example.com"};
    const google_oauth::GoogleIdentity bob{.subject = "1002", .email = "bob@example.com"};
    // Two stored Gmail accounts, each with its identity and grant; Ann's without a stored identity
    // in the second round.
    auto save = [&](const google_oauth::GoogleIdentity& who) {
        auto saved = run(sign_in_storage::save_google_sign_in(
            core.store, settings_of(contracts::AccountKind::Gmail, who.email), who.subject,
            authorization.client_id(), std::nullopt, std::nullopt));
        EXPECT_TRUE(saved && *saved);
        const auto key = *authorization.key(who);
        const google_oauth::Grant grant{
            .issuer = std::string(google_oauth::google_issuer()),
            .client_id = authorization.client_id(),
            .subject = who.subject,
            .email = who.email,
            .scopes = {google_oauth::read_write_scopes.begin(), google_oauth::read_write_scopes.end()},
            .refresh_token = contracts::SecretString("refresh-of-" + who.subject)};
        EXPECT_TRUE(vault_->put(key, *grant.to_json()));
        return (**saved).id;
    };
    const auto ann_account = save(ann);
    save(bob);
    auto grants = [&] {
        std::vector<std::string> texts;
        for (const auto& who : {ann, bob}) {
            auto text = vault_->get(*authorization.key(who));
            texts.push_back(text && *text ? std::string((*text)->reveal()) : "<none>");
        }
        return texts;
    };
    const std::vector<std::string> before = grants();
    ASSERT_NE(before[0], "<none>");
    ASSERT_NE(before[1], "<none>");

    // Google signs Bob in where Ann's account is signed in again.
    server_->script([&](OAuthScript& s) {
        s.user = {.subject = bob.subject, .email = bob.email, .mailbox = {}, .email_verified = true};
    });
    release();
    SignInRequest again = new_account();
    again.id = ann_account;
    EXPECT_EQ(
        sign_in(core, again),
        "IdentityMismatch: Google signed in to a different account. The existing sign-in was retained.");
    EXPECT_EQ(grants(), before);
    // The login hint was the stored identity's address.
    EXPECT_EQ(authorization_query().at("login_hint"), "ann@example.com");

    // Without Ann's stored identity the address decides, before anything is written.
    exec(core.store, "DELETE FROM google_accounts WHERE email = 'ann@example.com'");
    EXPECT_EQ(
        sign_in(core, again),
        "Protocol: Google signed in to a different account. Choose the existing account's email address.");
    EXPECT_EQ(grants(), before);
}

}  // namespace
}  // namespace quorvane::core::testing

namespace quorvane::core::google_accounts {
namespace {

TEST(GoogleLoginHint, TypedAddresses) {
    const std::string refused = "InvalidInput: Enter a valid Google email address.";
    const std::string at_320 = std::string(308, 'a') + "@example.com";
    const struct {
        const char* name;
        std::string typed;
        std::string want;  // the hint, or the outcome
    } cases[] = {
        {"plain", "ann@example.com", "ann@example.com"},
        {"trimmed", "  ann@example.com ", "ann@example.com"},
        {"tab_is_a_control", "ann@example.com\t", refused},
        {"empty", "", ""},
        {"only_spaces", "   ", ""},
        {"at_first", "@example.com", refused},
        {"no_dot_after_at", "ann@example", refused},
        {"second_at", "ann@exa@mple.com", refused},
        {"space_inside", "ann smith@example.com", refused},
        {"control", "ann@example.com\x01", refused},
        {"c1_control", "ann@example.com\xC2\x85", refused},
        {"length_320", at_320, at_320},
        {"length_321", "a" + at_320, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hint = checked_hint(c.typed);
        EXPECT_EQ(hint ? *hint : testing::outcome(hint), c.want);
    }
}

}  // namespace
}  // namespace quorvane::core::google_accounts
