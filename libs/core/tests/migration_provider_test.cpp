#include "quorvane/core/migration_provider.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core_fixture.hpp"
#include "quorvane/store/accounts.hpp"

namespace quorvane::core {
namespace {

using contracts::AccountKind;
using testing::CoreFixture;
using testing::ok;
using testing::outcome;

const std::string google_client = "111111111111-migrationmigrationmigrationmig.apps.googleusercontent.com";
const std::string other_google_client =
    "222222222222-otherotherotherotherotherother.apps.googleusercontent.com";

class MigrationProvider : public CoreFixture {
  protected:
    contracts::Account add(const Core& core, contracts::AccountSettings settings) {
        auto account = store::accounts::insert_account(core.store, std::move(settings), std::nullopt);
        EXPECT_TRUE(account) << account.error().diagnostic();
        return std::move(*account);
    }

    contracts::Account add_with_password(const Core& core, contracts::AccountSettings settings) {
        auto account = add(core, std::move(settings));
        auto written = core.accounts.write_credential(
            account.id, contracts::SecretString(testing::record_text("ann", "pw")));
        EXPECT_TRUE(written) << outcome(written);
        return account;
    }

    static std::string row(contracts::LocalId id) { return std::to_string(id.value()); }

    static std::string status(const Core& core, contracts::LocalId id) {
        return value(core.store, "SELECT status FROM accounts WHERE id=" + row(id));
    }

    Core open_migration_core(std::optional<std::string> google) {
        MigrationInput input;
        if (google)
            input.google =
                google_oauth::GoogleClientConfig{.client_id = *google, .client_secret = std::nullopt};
        auto core = open_with(options(std::move(input)));
        EXPECT_TRUE(core) << outcome(core);
        return std::move(*core);
    }
};

TEST_F(MigrationProvider, RefusedOnADesktopCore) {
    auto core = open_with(options(std::nullopt));
    ASSERT_TRUE(core) << outcome(core);
    for (std::int64_t id : {1, 42}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome(run(migration_provider(*core, testing::id(id)))),
                  "Protocol: Use a separate migration profile");
    }
}

TEST_F(MigrationProvider, FailuresLeaveTheAccountAsItWas) {
    auto core = open_migration_core(google_client);
    const auto imap_without_item = add(core, testing::imap_settings("nobody@example.com"));
    const auto graph = add(core, testing::settings_of(AccountKind::MicrosoftGraph, "ms@example.com"));
    exec(core.store, "INSERT INTO microsoft_accounts(account_id,user_id,client_id) VALUES(" + row(graph.id) +
                         ",'user-1','00000000-0000-4000-8000-00000000ffff')");
    const auto graph_without_identity =
        add(core, testing::settings_of(AccountKind::MicrosoftGraph, "ms2@example.com"));
    const auto gmail_other_client = add(core, testing::settings_of(AccountKind::Gmail, "g@example.com"));
    exec(core.store, "INSERT INTO google_accounts(account_id,subject,email,client_id) VALUES(" +
                         row(gmail_other_client.id) + ",'sub-1','g@example.com','" + other_google_client +
                         "')");
    const auto gmail_without_identity = add(core, testing::settings_of(AccountKind::Gmail, "g2@example.com"));
    const auto unreachable = add_with_password(core, testing::imap_settings("down@example.com"));
    factory_->script_connect("down@example.com",
                             {.error = contracts::ProviderError::network("connection refused")});

    const struct {
        std::string name;
        contracts::LocalId account;
        std::string result;
    } cases[] = {
        {"Local Folders", core.local_folders->account_id(),
         "Unsupported: Not supported: This account provider is not implemented yet"},
        {"missing keychain item", imap_without_item.id, "Auth: Sign in required"},
        {"Microsoft identity of another registration", graph.id,
         "AuthRequired: Sign in to Microsoft again. Your saved data is preserved."},
        {"no Microsoft identity", graph_without_identity.id,
         "AuthRequired: Sign in to Microsoft again. Your saved data is preserved."},
        {"Google identity of another client", gmail_other_client.id, "Auth: Sign in required"},
        {"no Google identity", gmail_without_identity.id, "Auth: Sign in required"},
        {"server unreachable", unreachable.id,
         "Network: Network unavailable: connection refused (retryable)"},
        {"no such account", testing::id(999), "NotFound: Item not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = status(core, c.account);
        EXPECT_EQ(outcome(run(migration_provider(core, c.account))), c.result);
        EXPECT_EQ(status(core, c.account), before);
    }
    // The missing item was found after the provider was built and before any connection.
    EXPECT_EQ(factory_->calls(),
              (std::vector<std::string>{"create(nobody@example.com)", "create(down@example.com)",
                                        "connect(password of ann)"}));
}

TEST_F(MigrationProvider, GmailNeedsTheCoresGoogleRegistration) {
    auto core = open_migration_core(std::nullopt);
    const auto gmail = add(core, testing::settings_of(AccountKind::Gmail, "g@example.com"));
    exec(core.store, "INSERT INTO google_accounts(account_id,subject,email,client_id) VALUES(" +
                         row(gmail.id) + ",'sub-1','g@example.com','" + google_client + "')");
    EXPECT_EQ(outcome(run(migration_provider(core, gmail.id))),
              "Unsupported: Not supported: This build has no Google desktop registration");
    EXPECT_TRUE(factory_->calls().empty());
}

TEST_F(MigrationProvider, GmailWithTheMigrationClientGetsAGoogleProvider) {
    auto core = open_migration_core(google_client);
    const auto gmail = add(core, testing::settings_of(AccountKind::Gmail, "g@example.com"));
    exec(core.store, "INSERT INTO google_accounts(account_id,subject,email,client_id) VALUES(" +
                         row(gmail.id) + ",'sub-1','g@example.com','" + google_client + "')");
    auto provider = run(migration_provider(core, gmail.id));
    ASSERT_TRUE(provider) << outcome(provider);
    EXPECT_EQ((*provider)->kind(), AccountKind::Gmail);
    EXPECT_EQ(factory_->calls(), (std::vector<std::string>{"create_google(g@example.com)", "connect(none)"}));
    EXPECT_EQ(status(core, gmail.id), "connected");
}

TEST_F(MigrationProvider, ConnectedAccountIsRecordedWithWhatTheServerReported) {
    auto core = open_migration_core(std::nullopt);
    const auto account = add_with_password(core, testing::imap_settings());
    contracts::ConnectInfo info;
    info.capabilities.mail = true;
    info.capabilities.server_search = true;
    info.identities = {contracts::Identity{.name = "Ann", .email = "ann@example.com", .is_default = true}};
    factory_->set_connect_info(info);

    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        auto provider = run(migration_provider(core, account.id));
        ASSERT_TRUE(provider) << outcome(provider);
        EXPECT_EQ((*provider)->kind(), AccountKind::Imap);
    }
    // Two calls built two providers, each signed in with the stored password.
    EXPECT_EQ(factory_->calls(),
              (std::vector<std::string>{"create(ann@example.com)", "create(ann@example.com)",
                                        "connect(password of ann)", "connect(password of ann)"}));
    auto listed = store::account_rows::listed_account(core.store, account.id);
    ASSERT_TRUE(listed) << listed.error().diagnostic();
    EXPECT_TRUE(listed->status.is<contracts::AccountStatus::Connected>());
    EXPECT_EQ(listed->capabilities, info.capabilities);
    ASSERT_EQ(listed->identities.size(), 1u);
    EXPECT_EQ(listed->identities[0].email, "ann@example.com");
}

TEST_F(MigrationProvider, LostStorageTask) {
    auto core = open_migration_core(std::nullopt);
    const auto account = add_with_password(core, testing::imap_settings());
    runtime_.stop_blocking();
    EXPECT_EQ(outcome(run(migration_provider(core, account.id))), "Protocol: Storage worker stopped");
}

}  // namespace
}  // namespace quorvane::core
