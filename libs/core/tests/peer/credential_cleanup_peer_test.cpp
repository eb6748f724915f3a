// Credential work of accounts against gnome-keyring's Secret Service started by
// tests/peers/gnome-keyring.sh on a private bus: a removed account leaves no item behind, a
// keychain that cannot be reached keeps the removal pending, and no password is ever written in the
// clear into the profile folder.
#include "quorvane/core/credential_cleanup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "../test_support.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/google_oauth_grant.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/keychain/secret_service.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/store/configuration_exchange.hpp"
#include "quorvane/store/store.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::core::account_removal {
namespace {

using contracts::SecretString;
using testing::ok;
using testing::outcome;

// A password no other text in the profile could contain by chance.
const std::string password = "peer-password-7f3c9a";

class CredentialCleanupPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!quorvane::testing::use_peer_session_bus(bus_variable()))
            GTEST_SKIP() << "QUORVANE_PEER_GNOME_KEYRING is not set";
        auto opened = store::Store::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().diagnostic();
        store_.emplace(std::move(*opened));
        // As a migration core leaves it: the configuration exchange is off.
        ASSERT_TRUE(store::configuration::configure_sync(*store_, false, std::nullopt));
    }

    [[nodiscard]] virtual std::string bus_variable() const { return "bus_address"; }

    accounts::AccountManager manager() const { return accounts::AccountManager(*store_, vault_, nullptr); }

    contracts::Account add_account_with_password(const accounts::AccountManager& accounts) {
        auto settings = contracts::AccountSettings{.kind = contracts::AccountKind::Imap,
                                                   .email = "ann@example.com",
                                                   .display_name = "Work",
                                                   .colour = "#2f6db5",
                                                   .sync_window = contracts::SyncWindow::All{},
                                                   .endpoints = {{"imap_url", "imaps://imap.example.com"}}};
        auto account = store::accounts::insert_account(*store_, std::move(settings), std::nullopt);
        EXPECT_TRUE(account) << account.error().diagnostic();
        auto secret = accounts::password_secret(
            contracts::Credentials::Password{SecretString("ann@example.com"), SecretString(password)});
        EXPECT_TRUE(secret && *secret);
        auto written = accounts.write_credential(account->id, **secret);
        EXPECT_TRUE(written) << outcome(written);
        return std::move(*account);
    }

    // The ordinary item's text, "absent", or the vault's error.
    std::string item(const std::string& key) const {
        auto got = vault_->get(key);
        if (!got) return outcome(got);
        return *got ? std::string((*got)->reveal()) : "absent";
    }

    void exec(const std::string& sql) const {
        auto connection = store_->write_connection();
        ASSERT_TRUE(connection) << connection.error().diagnostic();
        auto ran = (*connection)->execute_batch(sql);
        ASSERT_TRUE(ran) << ran.error().message;
    }

    std::string markers() const {
        auto connection = store_->read_connection();
        EXPECT_TRUE(connection);
        auto statement =
            (*connection)
                ->prepare(
                    "SELECT group_concat(key) FROM settings WHERE key LIKE 'internal.account_removal.%'");
        EXPECT_TRUE(statement && statement->step());
        auto text = statement->get<std::optional<std::string>>(0);
        EXPECT_TRUE(text);
        return text->value_or("NULL");
    }

    quorvane::testing::TempDir dir_{"core-peer"};
    std::optional<store::Store> store_;
    std::shared_ptr<CredentialVault> vault_ =
        std::make_shared<OsKeychain>(keychain::make_secret_service_keychain());
    rt::Runtime runtime_{2, 2};
};

class CredentialCleanupWithoutSecretService : public CredentialCleanupPeer {
  protected:
    [[nodiscard]] std::string bus_variable() const override { return "empty_bus_address"; }
};

TEST_F(CredentialCleanupPeer, RemovalCleansEveryItemOfTheAccount) {
    const auto accounts = manager();
    const auto account = add_account_with_password(accounts);
    const auto row = std::to_string(account.id.value());
    const std::string client = "000000000000-fakefakefakefakefakefakefakefake.apps.googleusercontent.com";
    exec("INSERT INTO google_accounts(account_id,subject,email,client_id) VALUES(" + row +
         ",'sub-1','ann@example.com','" + client + "')");
    const auto grant_key = google_oauth::grant_key(store_->profile_namespace(), client, "sub-1");
    ASSERT_TRUE(vault_->put(grant_key, SecretString("google grant")));
    const auto password_key = accounts.credential_key(account.id);
    ASSERT_NE(item(password_key), "absent");

    EXPECT_EQ(outcome(runtime_.block_on(remove_credentials(accounts, account.id))), ok);
    EXPECT_EQ(item(password_key), "absent");
    EXPECT_EQ(item(grant_key), "absent");
    EXPECT_EQ(markers(), "NULL");
}

TEST_F(CredentialCleanupPeer, NoPasswordInTheClearInTheProfile) {
    const auto accounts = manager();
    const auto account = add_account_with_password(accounts);
    const auto loaded = runtime_.block_on(accounts.load_credential(account.id));
    ASSERT_TRUE(loaded) << outcome(loaded);
    ASSERT_TRUE(loaded->is<contracts::Credentials::Password>());
    EXPECT_EQ(loaded->get_if<contracts::Credentials::Password>()->password.reveal(), password);

    // Everything the store wrote, the write-ahead log included.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 0u);
}

TEST_F(CredentialCleanupWithoutSecretService, UnreachableKeychainKeepsTheRemovalPending) {
    const auto accounts = manager();
    // Without a Secret Service nothing can be stored: the account has a row but no item.
    auto account = store::accounts::insert_account(
        *store_,
        contracts::AccountSettings{.kind = contracts::AccountKind::Imap,
                                   .email = "ann@example.com",
                                   .display_name = "Work",
                                   .colour = "#2f6db5",
                                   .sync_window = contracts::SyncWindow::All{},
                                   .endpoints = {}},
        std::nullopt);
    ASSERT_TRUE(account);
    const auto row = std::to_string(account->id.value());
    EXPECT_EQ(outcome(accounts.write_credential(account->id, SecretString(password))),
              "Protocol: Could not store credentials in the OS keychain");

    EXPECT_EQ(outcome(runtime_.block_on(remove_credentials(accounts, account->id))),
              "Protocol: Could not remove credentials from the OS keychain");
    EXPECT_EQ(markers(), "internal.account_removal." + row);
}

}  // namespace
}  // namespace quorvane::core::account_removal
