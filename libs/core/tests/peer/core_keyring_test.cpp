// The core's account set-up, removal and restart against gnome-keyring's Secret Service on a private
// session bus (tests/peers/gnome-keyring.sh): what reaches the real keychain, and what is left there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "../core_fixture.hpp"
#include "quorvane/core/account_removal.hpp"
#include "quorvane/core/account_setup.hpp"
#include "quorvane/core/google_oauth_grant.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/migration_provider.hpp"
#include "quorvane/keychain/secret_service.hpp"
#include "quorvane/store/account_removal.hpp"
#include "quorvane/testing/peer_env.hpp"

// GLib's one-time allocations of its type system and D-Bus connection live until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:g_initable_new_valist\nleak:g_type_register_static\nleak:g_dbus_connection\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

namespace quorvane::core {
namespace {

using keychain::Operation;
using testing::ok;
using testing::outcome;
using testing::password;

class CoreOnGnomeKeyring : public testing::CoreFixture {
  protected:
    void SetUp() override {
        if (!quorvane::testing::use_peer_session_bus())
            GTEST_SKIP() << "QUORVANE_PEER_GNOME_KEYRING is not set";
        faulty_ = std::make_shared<keychain::FaultyKeychain>(keychain::make_secret_service_keychain());
        vault_ = std::make_shared<OsKeychain>(faulty_);
    }

    account_setup::SetupRequest request(std::string attempt, std::string secret) {
        return account_setup::SetupRequest{.account = std::nullopt,
                                           .attempt_id = std::move(attempt),
                                           .settings = testing::imap_settings(),
                                           .profiles = std::nullopt,
                                           .credentials = password("ann", secret)};
    }

    // The item's text, "absent", or the vault's error; through a keychain session of its own.
    std::string item(const std::string& key) {
        OsKeychain reader(keychain::make_secret_service_keychain());
        auto got = reader.get(key);
        if (!got) return outcome(got);
        return *got ? std::string((*got)->reveal()) : "absent";
    }
};

TEST_F(CoreOnGnomeKeyring, RolledBackSetUpLeavesNoItem) {
    auto core = open_core();
    // The item is written, then the store refuses the account's credential reference.
    exec(core.store,
         "CREATE TEMP TRIGGER refuse_reference BEFORE UPDATE OF credential_ref ON accounts "
         "BEGIN SELECT RAISE(ABORT,'refused by test'); END;");
    const auto key = core.accounts.credential_key(testing::id(2));
    EXPECT_EQ(outcome(run(account_setup::set_up_account(core, request("attempt-peer-1", "first secret")))),
              "Protocol: Local storage operation failed");
    EXPECT_EQ(faulty_->calls(Operation::put), 1u);
    EXPECT_EQ(item(key), "absent");
    EXPECT_EQ(server_accounts(core.store), std::vector<std::string>{});
}

TEST_F(CoreOnGnomeKeyring, RemovalCleansEveryItemOfTheAccount) {
    auto core = open_core();
    auto account = run(account_setup::set_up_account(core, request("attempt-peer-2", "second secret")));
    ASSERT_TRUE(account) << outcome(account);
    const auto password_key = core.accounts.credential_key(account->id);
    // A Google grant with its stored sign-in identity belongs to the account too.
    const std::string client = "000000000000-fakefakefakefakefakefakefakefake.apps.googleusercontent.com";
    const auto grant_key = google_oauth::grant_key(core.store.profile_namespace(), client, "sub-1");
    ASSERT_TRUE(vault_->put(grant_key, contracts::SecretString("google grant")));
    exec(core.store, "INSERT INTO google_accounts(account_id,subject,email,client_id) VALUES(" +
                         std::to_string(account->id.value()) + ",'sub-1','ann@example.com','" + client +
                         "')");
    // So does a Microsoft grant; its identity row goes with the account's row, so the grant must
    // be deleted before the store's removal completes.
    const auto microsoft_key = microsoft::key(core.store.profile_namespace(), "user-1", "client-1");
    ASSERT_TRUE(vault_->put(microsoft_key, contracts::SecretString("microsoft grant")));
    exec(core.store, "INSERT INTO microsoft_accounts(account_id,user_id,client_id) VALUES(" +
                         std::to_string(account->id.value()) + ",'user-1','client-1')");
    EXPECT_EQ(item(password_key), testing::record_text("ann", "second secret"));

    // Queued for removal with its row still present, as a removal that still has messages to
    // delete in batches is.
    exec(core.store, "INSERT INTO settings(key,value_json) VALUES('" +
                         store::account_removal::marker_key(account->id) + "','true')");
    clock_->wait_for_sleepers(1);
    clock_->advance(account_removal::wait_after_clean_round);
    clock_->wait_for_sleepers(1);

    EXPECT_EQ(item(password_key), "absent");
    EXPECT_EQ(item(grant_key), "absent");
    EXPECT_EQ(item(microsoft_key), "absent");
    EXPECT_EQ(value(core.store, "SELECT count(*) FROM settings WHERE key LIKE 'internal.account_removal.%'"),
              "0");
    EXPECT_TRUE(diagnostics().empty());
}

TEST_F(CoreOnGnomeKeyring, ItemsSurviveARestartOfTheCore) {
    contracts::LocalId id = testing::id(1);
    {
        auto core = open_core();
        auto account = run(account_setup::set_up_account(core, request("attempt-peer-3", "third secret")));
        ASSERT_TRUE(account) << outcome(account);
        id = account->id;
        cores_.clear();
    }
    auto reopened = open_core();
    EXPECT_EQ(item(reopened.accounts.credential_key(id)), testing::record_text("ann", "third secret"));
    auto provider = run(migration_provider(reopened, id));
    ASSERT_TRUE(provider) << outcome(provider);
    EXPECT_EQ(factory_->calls().back(), "connect(password of ann)");
}

}  // namespace
}  // namespace quorvane::core
