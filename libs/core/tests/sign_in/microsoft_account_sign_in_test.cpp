// The whole Microsoft browser sign-in of a core against the scripted OAuth server's Microsoft
// endpoints, with an opener that plays the browser: it asks the authorization endpoint and follows
// its redirect to the loopback listener with an HTTP client, as a browser would once the user agreed.
// Graph's own profile is a fake naming the user the scripted server issued the token to; the Graph
// provider is the core tests' fake provider.

#include "quorvane/core/microsoft_account_sign_in.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../core_fixture.hpp"
#include "quorvane/core/microsoft_grant.hpp"
#include "quorvane/testing/fake_oauth_server.hpp"
#include "sign_in_fixture.hpp"

namespace quorvane::core::testing {
namespace {

using namespace std::chrono_literals;

// The registrations of the build stand-in: the read-only one is the scripted server's client.
constexpr std::string_view read_only_registration =
    R"({"client_id": "00000000-0000-4000-a000-000000000002"})";
constexpr std::string_view read_write_registration =
    R"({"client_id": "00000000-0000-4000-8000-000000000001"})";

class MicrosoftAccountSignIn : public CoreFixture {
  protected:
    MicrosoftAccountSignIn() {
        // Graph's "me": the user the scripted server issued the token to.
        factory_->set_graph_me(
            [this](const std::string& token) -> std::expected<GraphUser, contracts::ProviderError> {
                if (!graph_answers_)
                    return std::unexpected(contracts::ProviderError::invalid(
                        "Invalid Microsoft Graph response or continuation"));
                return issued_to(*server_, token);
            });
    }

    // A migration core by default; a desktop one with `desktop`. With the played browsers, or with
    // `opener`.
    Core open_signing_core(ClientFiles registrations = {.google = std::nullopt,
                                                        .microsoft_read_write = std::nullopt,
                                                        .microsoft_read_only = read_only_registration},
                           bool desktop = false, browser::Opener opener = nullptr) {
        auto options = desktop ? this->options(std::nullopt) : this->options();
        options.microsoft = scripted_microsoft_platform(*server_, clock_, registrations);
        options.browser = opener ? std::move(opener) : browsers_.opener();
        auto core = open_with(std::move(options));
        EXPECT_TRUE(core) << outcome(core);
        return std::move(*core);
    }

    // The browser: once the test lets it go, the authorization endpoint, then its redirect.
    void follow(const std::string& url) {
        std::string page = quorvane::testing::follow_authorization(url);
        if (page == "<no redirect>") return;
        std::lock_guard lock(mutex_);
        pages_.push_back(std::move(page));
    }

    void release() { browsers_.release(); }

    std::string sign_in(Core core, std::optional<contracts::LocalId> id = std::nullopt,
                        std::optional<std::string> email = std::nullopt) {
        return outcome(run(microsoft::sign_in_microsoft_account(std::move(core), id, std::move(email))));
    }

    std::vector<std::string> pages() {
        browsers_.join();
        std::lock_guard lock(mutex_);
        return pages_;
    }

    std::map<std::string, std::string> authorization_query(std::size_t index = 0) {
        return browsers_.authorization_query(index);
    }

    std::size_t browsers_opened() { return browsers_.opened(); }

    std::string user_id() const {
        std::string id;
        server_->script([&](OAuthScript& s) { id = s.user.subject; });
        return id;
    }

    std::string grant_key(const Core& core, const std::string& user) const {
        return microsoft::key(core.store.profile_namespace(), user, "00000000-0000-4000-a000-000000000002");
    }

    std::unique_ptr<FakeOAuthServer> server_ = FakeOAuthServer::start();
    bool graph_answers_ = true;
    std::mutex mutex_;
    std::vector<std::string> pages_;
    PlayedBrowsers browsers_{[this](const std::string& url) { follow(url); }};  // last: uses the above
};

const std::string microsoft_received_page = "200 Microsoft sign-in response received. Return to the app.";

TEST_F(MicrosoftAccountSignIn, NewAccountIsSavedWithItsGrantAndIdentityAfterTheConnectionTest) {
    Core core = open_signing_core();
    EXPECT_EQ(microsoft::microsoft_availability(core),
              (google_accounts::GoogleAvailability{.available = true, .detail = std::nullopt}));
    release();
    EXPECT_EQ(sign_in(core, std::nullopt, "ann@example.com"), ok);
    EXPECT_EQ(pages(), std::vector<std::string>{microsoft_received_page});
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{"graph:ann@example.com"});
    EXPECT_EQ(factory_->calls(),
              (std::vector<std::string>{"graph_identity", "create_graph(ann@example.com)", "connect(none)"}));
    const auto sources = factory_->graph_sources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].user_id, user_id());
    EXPECT_FALSE(sources[0].desktop);

    const auto query = authorization_query();
    EXPECT_EQ(query.at("client_id"), "00000000-0000-4000-a000-000000000002");
    EXPECT_EQ(query.at("response_type"), "code");
    EXPECT_EQ(query.at("response_mode"), "query");
    EXPECT_EQ(query.at("scope"), microsoft::scope_text(microsoft::AccessMode::ReadOnly));
    EXPECT_EQ(query.at("prompt"), "select_account");
    EXPECT_EQ(query.at("login_hint"), "ann@example.com");
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    EXPECT_EQ(query.at("state").size(), 22u);
    EXPECT_EQ(query.at("code_challenge").size(), 43u);
    EXPECT_TRUE(query.at("redirect_uri").starts_with("http://localhost:")) << query.at("redirect_uri");
    EXPECT_TRUE(query.at("redirect_uri").ends_with("/microsoft-callback")) << query.at("redirect_uri");

    // The grant names the registration and the user, with the refresh token the exchange gave.
    auto text = vault_->get(grant_key(core, user_id()));
    ASSERT_TRUE(text && *text);
    auto grant = microsoft::Grant::from_json((*text)->reveal());
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->client, "00000000-0000-4000-a000-000000000002");
    EXPECT_EQ(grant->user, user_id());
    EXPECT_EQ(grant->email, "ann@example.com");
    EXPECT_TRUE(grant->refresh.reveal().starts_with("fake-refresh-"));
    EXPECT_EQ(value(core.store, "SELECT user_id FROM microsoft_accounts"), user_id());
    EXPECT_EQ(value(core.store, "SELECT status FROM accounts WHERE kind='graph'"), "connected");
}

TEST_F(MicrosoftAccountSignIn, FailuresBeforeTheSaveStoreNothing) {
    struct Row {
        const char* name;
        std::string family;  // of the queued variant
        OAuthVariant variant;
        bool graph_answers;
        std::string expected;
        std::vector<std::string> pages;
    };
    const std::vector<Row> rows = {
        {"refused in the browser",
         "microsoft-authorize",
         OAuthVariant::access_denied,
         true,
         "Cancelled: Microsoft sign-in was not authorized. No account was changed.",
         {microsoft_received_page}},
        {"code refused",
         "microsoft-token",
         OAuthVariant::denied,
         true,
         "AuthRequired: Sign in to Microsoft again. Your saved data is preserved.",
         {microsoft_received_page}},
        {"token endpoint unavailable",
         "microsoft-token",
         OAuthVariant::unavailable,
         true,
         "Network: Microsoft sign-in is temporarily unavailable (retryable)",
         {microsoft_received_page}},
        {"Graph profile unusable",
         "microsoft-token",
         OAuthVariant::normal,
         false,
         "Protocol: Invalid data or provider response: Invalid Microsoft Graph response or continuation",
         {microsoft_received_page}},
    };
    Core core = open_signing_core();
    release();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t seen = pages().size();
        server_->queue(row.family, row.variant);
        graph_answers_ = row.graph_answers;
        EXPECT_EQ(sign_in(core), row.expected);
        const auto all = pages();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()),
                  row.pages);
        EXPECT_TRUE(server_accounts(core.store).empty());
        EXPECT_TRUE(memory_->items().empty());
    }
}

TEST_F(MicrosoftAccountSignIn, OneSignInAtATimeAndTheWaitEndsAfterFiveMinutes) {
    Core core = open_signing_core();
    auto first = spawn(microsoft::sign_in_microsoft_account(core, std::nullopt, std::nullopt));
    clock_->wait_for_sleepers_beyond(299s);
    EXPECT_EQ(sign_in(core), "Protocol: Microsoft sign-in is already open");
    clock_->advance(microsoft::sign_in_deadline);
    auto result = first.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(outcome(*result), "Cancelled: Microsoft sign-in timed out. Try again.");
    EXPECT_TRUE(memory_->items().empty());

    // The gate is free again.
    release();
    EXPECT_EQ(sign_in(core), ok);
}

TEST_F(MicrosoftAccountSignIn, ABrowserInTheForegroundHoldsNothingBack) {
    ForegroundLauncher launcher;
    Core core = open_signing_core({.google = std::nullopt,
                                   .microsoft_read_write = std::nullopt,
                                   .microsoft_read_only = read_only_registration},
                                  false, launcher.opener());
    auto signing = spawn(microsoft::sign_in_microsoft_account(core, std::nullopt, std::nullopt));
    const auto ended = browse_in_foreground(launcher, signing);
    ASSERT_TRUE(ended.page) << "the redirect was not answered while the launcher ran";
    EXPECT_EQ(*ended.page, microsoft_received_page);
    EXPECT_EQ(ended.result, ok);
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{"graph:ann@example.com"});
    EXPECT_TRUE(ended.launcher_ran_on);
    EXPECT_TRUE(ended.descriptors && std::ranges::all_of(*ended.descriptors, [](int fd) { return fd <= 2; }))
        << "the browser holds " << ::testing::PrintToString(ended.descriptors);
    EXPECT_TRUE(ended.port_refused);
    EXPECT_TRUE(launcher.close_and_wait_reaped());
}

TEST_F(MicrosoftAccountSignIn, AnOpenerThatFailsEndsTheWait) {
    const struct {
        const char* name;
        browser::Launch launch;
        std::string expected;
    } cases[] = {
        {"not_started", browser::Launch::not_started,
         "Protocol: Microsoft sign-in returned an invalid response"},
        {"failed", browser::Launch::failed, "Protocol: Could not open Microsoft sign-in in your browser"},
    };
    browser::Launch launch = browser::Launch::opened;
    std::string opened;
    Core core = open_signing_core({.google = std::nullopt,
                                   .microsoft_read_write = std::nullopt,
                                   .microsoft_read_only = read_only_registration},
                                  false, [&](const std::string& url) {
                                      opened = url;
                                      return launch;
                                  });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launch = c.launch;
        // No time passes: the opener's answer ends the wait, not the five minutes.
        EXPECT_EQ(sign_in(core), c.expected);
        EXPECT_TRUE(redirect_refuses(opened));
        EXPECT_TRUE(memory_->items().empty());
    }
}

TEST_F(MicrosoftAccountSignIn, SigningInAgainNeedsTheStoredUserOfThisRegistration) {
    Core core = open_signing_core();
    release();
    ASSERT_EQ(sign_in(core), ok);
    const auto saved = value(core.store, "SELECT account_id FROM microsoft_accounts");
    const auto account = *contracts::LocalId::from_row_id(std::stoll(saved));
    const std::string first_user = user_id();

    // The same user again: a new grant replaces the stored one.
    const auto stored_before = vault_->get(grant_key(core, first_user));
    ASSERT_TRUE(stored_before && *stored_before);
    EXPECT_EQ(sign_in(core, account), ok);
    const auto stored_after = vault_->get(grant_key(core, first_user));
    ASSERT_TRUE(stored_after && *stored_after);
    EXPECT_NE((*stored_after)->reveal(), (*stored_before)->reveal());

    // Another user in the browser: refused, and the stored grant stays.
    server_->script([](OAuthScript& s) { s.user.subject = "another-user"; });
    EXPECT_EQ(sign_in(core, account),
              "IdentityMismatch: Choose the original Microsoft account. Your saved data is unchanged.");
    EXPECT_EQ(vault_->get(grant_key(core, first_user))->value().reveal(), (*stored_after)->reveal());
    EXPECT_EQ(memory_->items().size(), 1u);

    // An identity of the other registration, or none, is refused before any browser opens.
    const std::size_t opened = browsers_opened();
    for (const char* change :
         {"UPDATE microsoft_accounts SET client_id='00000000-0000-4000-8000-000000000001'",
          "DELETE FROM microsoft_accounts"}) {
        SCOPED_TRACE(change);
        exec(core.store, change);
        EXPECT_EQ(sign_in(core, account),
                  "AuthRequired: Sign in to Microsoft again. Your saved data is preserved.");
        EXPECT_EQ(browsers_opened(), opened);
    }
}

TEST_F(MicrosoftAccountSignIn, WithoutTheRegistrationOfTheCoresModeNothingIsOffered) {
    // Only the read-write registration: a migration core has none of its own.
    Core core = open_signing_core({.google = std::nullopt,
                                   .microsoft_read_write = read_write_registration,
                                   .microsoft_read_only = std::nullopt});
    EXPECT_EQ(microsoft::microsoft_availability(core),
              (google_accounts::GoogleAvailability{
                  .available = false, .detail = "Microsoft sign-in is currently available on desktop"}));
    release();
    EXPECT_EQ(sign_in(core), "Unsupported: Not supported: Microsoft desktop sign-in required");
    EXPECT_EQ(browsers_opened(), 0u);
}

TEST_F(MicrosoftAccountSignIn, ADesktopCoreSignsInWithTheReadWriteRegistration) {
    server_->script([](OAuthScript& s) { s.microsoft_client_id = "00000000-0000-4000-8000-000000000001"; });
    Core core = open_signing_core({.google = std::nullopt,
                                   .microsoft_read_write = read_write_registration,
                                   .microsoft_read_only = std::nullopt},
                                  true);
    release();
    EXPECT_EQ(sign_in(core), ok);
    EXPECT_EQ(authorization_query().at("scope"), microsoft::scope_text(microsoft::AccessMode::ReadWrite));
    const auto sources = factory_->graph_sources();
    ASSERT_FALSE(sources.empty());
    EXPECT_TRUE(sources[0].desktop);
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{"graph:ann@example.com"});
}

TEST(MicrosoftLoginHint, OnlyAShortAddressWithoutControlCharactersIsSent) {
    struct Row {
        std::string email;
        std::string query;
    };
    const std::string longest = std::string(308, 'a') + "@example.com";  // 320 bytes
    const Row rows[] = {
        {"ann@example.com", "a=1&login_hint=ann%40example.com"},
        {"", "a=1&login_hint="},
        {longest, "a=1&login_hint=" + std::string(308, 'a') + "%40example.com"},
        {longest + "m", "a=1"},
        {"ann\t@example.com", "a=1"},
        {"ann\xc2\x85@example.com", "a=1"},
        {"ann\xff@example.com", "a=1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.email);
        std::string query = "a=1";
        microsoft::append_login_hint(query, row.email);
        EXPECT_EQ(query, row.query);
    }
    std::string empty;
    microsoft::append_login_hint(empty, "b@c");
    EXPECT_EQ(empty, "login_hint=b%40c");
}

}  // namespace
}  // namespace quorvane::core::testing
