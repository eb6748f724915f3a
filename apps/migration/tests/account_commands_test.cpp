// The account commands over the scripted core: which accounts are offered, how an added account is
// matched with a stored one and which of the core's operations then run, the fixed refusals, the
// connection at the end, and the two server detections running as tasks of their own.

#include <stdexcept>

#include "quorvane/app/commands.hpp"
#include "service_fixture.hpp"

namespace quorvane::app::testing {
namespace {

using contracts::AccountSettings;
using contracts::Credentials;
using contracts::SecretString;

using Endpoints = std::map<std::string, std::string>;

const Endpoints imap_endpoints = {{"imap_host", "imap.example.org"}, {"imap_port", "993"}};

AccountSettings settings_of(AccountKind kind, std::string email, Endpoints endpoints = imap_endpoints) {
    return AccountSettings{.kind = kind,
                           .email = std::move(email),
                           .display_name = "Someone",
                           .colour = "#2f6db5",
                           .sync_window = contracts::SyncWindow::All{},
                           .endpoints = std::move(endpoints)};
}

Credentials password() {
    return Credentials::Password{SecretString("someone"), SecretString("secret")};
}

std::string ids_of(const std::vector<Account>& accounts) {
    std::string out;
    for (const auto& a : accounts)
        out += (out.empty() ? "" : ",") + a.id.to_string();
    return out;
}

class AccountCommandsTest : public ServiceTest {
  protected:
    AccountCommandsTest() {
        // Providers for accounts that the tests add, so that the final connection succeeds.
        for (std::int64_t row = 3; row <= 9; ++row)
            state_->providers[id(row)] =
                FakeProvider::make(FakeOptions{.kind = AccountKind::Imap, .account = id(row)});
    }

    // The stored accounts and their stored settings; the recorded calls start afresh.
    void store(std::vector<std::pair<Account, std::optional<AccountSettings>>> stored) {
        std::lock_guard lock(state_->mutex);
        state_->accounts.clear();
        state_->settings.clear();
        for (auto& [account, settings] : stored) {
            if (settings) state_->settings.insert_or_assign(account.id, *settings);
            state_->accounts.push_back(std::move(account));
        }
        state_->calls.clear();
        state_->last_credentials.reset();
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
};

TEST_F(AccountCommandsTest, ListingLeavesOutLocalFoldersAndKeepsTheCoresOrder) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    struct Case {
        std::string name;
        std::vector<Account> accounts;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"mixed",
         {account_of(5, AccountKind::Vantrel, "w@example.org"), account_of(1, AccountKind::Local, "local"),
          account_of(3, AccountKind::Imap, "i@example.org"),
          account_of(4, AccountKind::Gmail, "g@example.org"), account_of(2, AccountKind::Local, "local 2")},
         "5,3,4"},
        {"only Local Folders", {account_of(1, AccountKind::Local, "local")}, ""},
        {"none", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(state_->mutex);
            state_->accounts = c.accounts;
        }
        auto listed = await(commands::accounts_list(service));
        ASSERT_TRUE(listed);
        EXPECT_EQ(ids_of(*listed), c.expected);
    }
}

TEST_F(AccountCommandsTest, ADestinationMustBeAWorkspaceAccountBeforeAnythingIsRead) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    // Adjusting the settings would fail: the destination check must answer first.
    state_->settings_failure = CoreError{"Protocol", "Adjusting refused", false};
    for (auto kind : {AccountKind::Imap, AccountKind::ExchangeEws, AccountKind::Gmail, AccountKind::Local}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto added = await(commands::account_add(service, settings_of(kind, "source@example.org"), password(),
                                                 true, std::string("attempt-0001")));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(),
                  (CoreError{"Protocol", "Sign in to a Vantrel Daderized destination", false}));
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(state_->provider_calls.load(), 0);

    // A workspace destination passes the check and reaches the adjustment.
    auto workspace = await(commands::account_add(service, settings_of(AccountKind::Vantrel, "w@example.org"),
                                                 password(), true, std::nullopt));
    ASSERT_FALSE(workspace);
    EXPECT_EQ(workspace.error(), (CoreError{"Protocol", "Adjusting refused", false}));
}

TEST_F(AccountCommandsTest, AStoredAccountIsSignedInAgainAndANewOneIsAddedInTheFourWays) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    struct Case {
        std::string name;
        std::string email;  // sent with the command
        std::optional<std::string> attempt;
        std::vector<std::string> expected_calls;
        std::string answered;  // the answered account's id
    };
    // Stored: a decoy with the same kind and address but other endpoints (4), another kind at
    // the same address (6), then the account itself (1).
    const std::vector<std::string> walk = {"stored_settings(4)", "stored_settings(1)"};
    auto with_walk = [&](std::vector<std::string> tail) {
        auto all = walk;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const std::vector<Case> cases = {
        {"stored, set up again", "source@example.org", "attempt-0001",
         with_walk({"set_up_account(1,attempt-0001,none)"}), "1"},
        {"stored, reconnected", "source@example.org", std::nullopt, with_walk({"connect_account(1)"}), "1"},
        {"new, set up",
         "new@example.org",
         "attempt-0002",
         {"set_up_account(none,attempt-0002,new@example.org)"},
         "7"},
        {"new, added directly",
         "new@example.org",
         std::nullopt,
         {"verify_account(new@example.org)", "add_account(new@example.org)", "resume_accounts(7)",
          "request_configuration_sync()"},
         "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store({{account_of(4, AccountKind::Imap, "SOURCE@example.org"),
                settings_of(AccountKind::Imap, "SOURCE@example.org", {{"imap_host", "other.example.org"}})},
               {account_of(6, AccountKind::Pop3, "source@example.org"),
                settings_of(AccountKind::Pop3, "source@example.org")},
               {account_of(1, AccountKind::Imap, "Source@Example.org"),
                settings_of(AccountKind::Imap, "Source@Example.org")}});
        state_->next_account =
            c.email == "new@example.org" ? account_of(7, AccountKind::Imap, c.email) : state_->accounts[2];
        const int connections = state_->provider_calls.load();

        auto added = await(commands::account_add(service, settings_of(AccountKind::Imap, c.email), password(),
                                                 false, c.attempt));
        ASSERT_TRUE(added) << added.error().message;
        EXPECT_EQ(added->id.to_string(), c.answered);
        EXPECT_EQ(calls(), c.expected_calls);
        EXPECT_EQ(state_->last_credentials, std::optional<Credentials>(password()));
        // Connected afresh once, and the connection is cached for the run to use.
        EXPECT_EQ(state_->provider_calls.load(), connections + 1);
        EXPECT_TRUE(await(service->has_cached_provider(added->id)));
    }
}

TEST_F(AccountCommandsTest, OnlyTheSameKindAddressUnderAsciiFoldingAndEndpointsIsTheStoredAccount) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    struct Case {
        std::string name;
        AccountSettings settings;
        std::vector<std::string> expected_calls;
        std::string listed;  // accounts_list afterwards
    };
    const auto stored_email = std::string("Source@Example.org");
    const auto umlaut = std::string("\xc3\x96laf@example.org");        // "Ö"
    const auto lower_umlaut = std::string("\xc3\xb6laf@example.org");  // "ö"
    auto changed = imap_endpoints;
    changed["imap_host"] = "imap2.example.org";
    auto more = imap_endpoints;
    more["allow_unencrypted"] = "true";
    const std::vector<Case> cases = {
        {"ASCII letters in another case",
         settings_of(AccountKind::Imap, "sOURCE@example.ORG"),
         {"stored_settings(1)", "connect_account(1)"},
         "1,2"},
        {"one endpoint value changed",
         settings_of(AccountKind::Imap, stored_email, changed),
         {"stored_settings(1)", "verify_account(Source@Example.org)", "add_account(Source@Example.org)",
          "resume_accounts(3)", "request_configuration_sync()"},
         "1,2,3"},
        {"one endpoint more",
         settings_of(AccountKind::Imap, "source@example.org", more),
         {"stored_settings(1)", "verify_account(source@example.org)", "add_account(source@example.org)",
          "resume_accounts(3)", "request_configuration_sync()"},
         "1,2,3"},
        {"another kind",
         settings_of(AccountKind::Pop3, stored_email),
         {"verify_account(Source@Example.org)", "add_account(Source@Example.org)", "resume_accounts(3)",
          "request_configuration_sync()"},
         "1,2,3"},
        {"a non-ASCII letter in another case",
         settings_of(AccountKind::Imap, lower_umlaut),
         {"verify_account(" + lower_umlaut + ")", "add_account(" + lower_umlaut + ")", "resume_accounts(3)",
          "request_configuration_sync()"},
         "1,2,3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store({{account_of(1, AccountKind::Imap, stored_email), settings_of(AccountKind::Imap, stored_email)},
               {account_of(2, AccountKind::Imap, umlaut), settings_of(AccountKind::Imap, umlaut)}});
        state_->next_account = state_->accounts[0];
        auto added = await(commands::account_add(service, c.settings, password(), false, std::nullopt));
        ASSERT_TRUE(added) << added.error().message;
        EXPECT_EQ(calls(), c.expected_calls);
        auto listed = await(commands::accounts_list(service));
        ASSERT_TRUE(listed);
        EXPECT_EQ(ids_of(*listed), c.listed);
    }
}

TEST_F(AccountCommandsTest, DirectAddIsRefusedForKindsWithoutADirectSetUp) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    const CoreError unsupported{
        "Unsupported",
        "Not supported: Account setup supports JMAP, Exchange EWS, IMAP/SMTP, and standalone CalDAV", false};
    struct Case {
        AccountKind kind;
        std::optional<CoreError> error;
    };
    const std::vector<Case> cases = {
        {AccountKind::Gmail, unsupported},   {AccountKind::MicrosoftGraph, unsupported},
        {AccountKind::Local, unsupported},   {AccountKind::Pop3, std::nullopt},
        {AccountKind::CalDav, std::nullopt}, {AccountKind::Vantrel, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        store({{account_of(1, AccountKind::Imap, "source@example.org"),
                settings_of(AccountKind::Imap, "source@example.org")}});
        auto added = await(commands::account_add(service, settings_of(c.kind, "new@example.org"), password(),
                                                 false, std::nullopt));
        if (c.error) {
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error(), *c.error);
            EXPECT_TRUE(calls().empty());
            continue;
        }
        ASSERT_TRUE(added) << added.error().message;
        EXPECT_EQ(added->id, id(2));
        EXPECT_EQ(added->kind, c.kind);
        EXPECT_EQ(calls(),
                  (std::vector<std::string>{"verify_account(new@example.org)", "add_account(new@example.org)",
                                            "resume_accounts(2)", "request_configuration_sync()"}));
    }
}

TEST_F(AccountCommandsTest, AnAddedAccountWhoseConnectionTimesOutStaysStored) {
    auto o = options();
    o.connect_deadline = std::chrono::milliseconds(50);
    auto service = open_service(o);
    ASSERT_TRUE(service);
    state_->provider_hangs = true;
    auto added = await(commands::account_add(service, settings_of(AccountKind::Imap, "new@example.org"),
                                             password(), false, std::nullopt));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(),
              CoreError::invalid(
                  "Connection timed out. The saved account and migration are preserved. Try again."));
    EXPECT_FALSE(await(service->has_cached_provider(id(3))));
    auto listed = await(commands::accounts_list(service));
    ASSERT_TRUE(listed);
    EXPECT_EQ(ids_of(*listed), "1,2,3");
    EXPECT_EQ(listed->back().email, "new@example.org");
}

TEST_F(AccountCommandsTest, ConnectingSignsInAgainOnlyWithNewCredentials) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    const CoreError refused{"Auth", "Sign in required", false};
    struct Case {
        std::string name;
        std::optional<Credentials> credentials;
        std::optional<std::string> attempt;
        CoreResult<Account> core_answer;
        std::vector<std::string> expected_calls;
        std::optional<CoreError> error;
    };
    const auto stored = account_of(1, AccountKind::Imap, "source@example.org");
    const std::vector<Case> cases = {
        {"stored credentials", std::nullopt, "attempt-0001", std::unexpected(refused), {}, std::nullopt},
        {"new credentials", password(), std::nullopt, stored, {"connect_account(1)"}, std::nullopt},
        {"new credentials in an attempt",
         password(),
         "attempt-0001",
         stored,
         {"set_up_account(1,attempt-0001,none)"},
         std::nullopt},
        {"refused sign-in",
         password(),
         std::nullopt,
         std::unexpected(refused),
         {"connect_account(1)"},
         refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store({{stored, settings_of(AccountKind::Imap, "source@example.org")}});
        await(service->clear_providers());
        state_->next_account = c.core_answer;
        const int connections = state_->provider_calls.load();
        auto connected = await(commands::account_connect(service, id(1), c.credentials, c.attempt));
        EXPECT_EQ(calls(), c.expected_calls);
        EXPECT_EQ(state_->last_credentials, c.credentials);
        if (c.error) {
            ASSERT_FALSE(connected);
            EXPECT_EQ(connected.error(), *c.error);
            EXPECT_EQ(state_->provider_calls.load(), connections);
            continue;
        }
        ASSERT_TRUE(connected) << connected.error().message;
        EXPECT_EQ(*connected, stored);
        EXPECT_EQ(state_->provider_calls.load(), connections + 1);
        EXPECT_TRUE(await(service->has_cached_provider(id(1))));
    }
}

TEST_F(AccountCommandsTest, AFailedReadOfACandidatesStoredSettingsIsTheFailure) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    // The first candidate has no readable settings; the second would match.
    store({{account_of(1, AccountKind::Imap, "source@example.org"), std::nullopt},
           {account_of(2, AccountKind::Imap, "SOURCE@example.org"),
            settings_of(AccountKind::Imap, "SOURCE@example.org")}});
    state_->next_account = state_->accounts[1];
    auto added = await(commands::account_add(service, settings_of(AccountKind::Imap, "source@example.org"),
                                             password(), false, std::nullopt));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), CoreError::invalid("no settings"));
    EXPECT_EQ(calls(), std::vector<std::string>{"stored_settings(1)"});
    EXPECT_EQ(state_->provider_calls.load(), 0);
}

// Detection scripted per call: it answers `outcome`, or its coroutine throws.
class ScriptedDetection final : public Detection {
  public:
    explicit ScriptedDetection(std::optional<CoreResult<ProbeResult>> outcome)
        : outcome_(std::move(outcome)) {}

    asio::awaitable<CoreResult<ProbeResult>> discover_daderized_settings(std::string email) override {
        seen_ = "workspace " + email;
        co_return answer();
    }
    asio::awaitable<CoreResult<ProbeResult>> probe_source(std::string email, AccountKind kind) override {
        seen_ = "source " + email + " " + std::to_string(static_cast<int>(kind));
        co_return answer();
    }
    [[nodiscard]] const std::string& seen() const { return seen_; }

  private:
    CoreResult<ProbeResult> answer() {
        if (!outcome_) throw std::runtime_error("detection broke");
        return *outcome_;
    }
    std::optional<CoreResult<ProbeResult>> outcome_;
    std::string seen_;
};

TEST_F(AccountCommandsTest, ADetectionThatStopsAbnormallyIsAnsweredWithTheStoppedText) {
    const ProbeResult found{.kind = AccountKind::Vantrel,
                            .settings = settings_of(AccountKind::Vantrel, "someone@example.org"),
                            .suggested_username = "someone",
                            .needs = {"password"}};
    const CoreError offline{"Network", "Network unavailable: down", true};
    struct Case {
        std::string name;
        bool source;
        std::optional<CoreResult<ProbeResult>> outcome;
        CoreResult<ProbeResult> expected;
        std::string seen;
    };
    const auto pop3 = std::to_string(static_cast<int>(AccountKind::Pop3));
    const std::vector<Case> cases = {
        {"workspace, throws", false, std::nullopt,
         std::unexpected(
             CoreError::invalid("Server detection stopped. Try again or enter the server manually.")),
         "workspace  Someone@Example.org"},
        {"source, throws", true, std::nullopt,
         std::unexpected(CoreError::invalid(
             "Server detection stopped. Try again or enter the original server manually.")),
         "source  Someone@Example.org " + pop3},
        {"workspace, found", false, CoreResult<ProbeResult>(found), found, "workspace  Someone@Example.org"},
        {"source, found", true, CoreResult<ProbeResult>(found), found, "source  Someone@Example.org " + pop3},
        {"workspace, failed", false, CoreResult<ProbeResult>(std::unexpected(offline)),
         std::unexpected(offline), "workspace  Someone@Example.org"},
        {"source, failed", true, CoreResult<ProbeResult>(std::unexpected(offline)), std::unexpected(offline),
         "source  Someone@Example.org " + pop3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto detection = std::make_shared<ScriptedDetection>(c.outcome);
        // The address goes to the detection exactly as received, untrimmed.
        auto answered =
            c.source
                ? await(commands::account_probe_source(detection, " Someone@Example.org", AccountKind::Pop3))
                : await(commands::account_probe(detection, " Someone@Example.org"));
        EXPECT_EQ(answered, c.expected);
        EXPECT_EQ(detection->seen(), c.seen);
    }
}

}  // namespace
}  // namespace quorvane::app::testing
