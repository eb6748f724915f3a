#include "quorvane/core/account_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quorvane/store/accounts.hpp"

namespace quorvane::core {
namespace {

using contracts::AccountKind;
using testing::CoreFixture;
using testing::ok;
using testing::outcome;
using testing::password;

class AccountConnection : public CoreFixture {
  protected:
    void SetUp() override { core_.emplace(open_core()); }
    Core& core() { return *core_; }

    contracts::Account add_imap(std::string email) {
        auto account = store::accounts::insert_account(core().store, testing::imap_settings(std::move(email)),
                                                       std::nullopt);
        EXPECT_TRUE(account) << account.error().diagnostic();
        return std::move(*account);
    }

    // Marks the account's configuration record deleted, as a removal on another device does.
    void removed_elsewhere(const contracts::Account& account) {
        exec(core().store,
             "INSERT INTO configuration_records(key,counter,device,value_json) SELECT "
             "'deleted/'||uuid,1,'other','{}' "
             "FROM configuration_accounts WHERE account_id=" +
                 std::to_string(account.id.value()));
    }

    std::size_t items() const { return memory_->items().size(); }

    std::optional<Core> core_;
};

TEST_F(AccountConnection, RefusalsCostNothing) {
    const auto elsewhere = add_imap("gone@example.com");
    removed_elsewhere(elsewhere);
    const auto plain = add_imap("ann@example.com");

    const struct {
        std::string name;
        contracts::LocalId account;
        contracts::Credentials credentials;
        std::string result;
    } cases[] = {
        {"removed on another device", elsewhere.id, password("ann", "pw"),
         "Conflict: Removed on another device. Mail synchronization is paused. Local drafts, unfinished "
         "changes or "
         "active transfers are protected. Resolve them or confirm removal on this device."},
        {"no password", plain.id, contracts::Credentials{}, "Protocol: Enter a username and password"},
        {"Local Folders", core().local_folders->account_id(), password("ann", "pw"),
         "Protocol: Local Folders already exists"},
        {"unknown account", testing::id(999), password("ann", "pw"), "NotFound: Item not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(run(connect_account(core(), c.account, c.credentials))), c.result);
    }
    EXPECT_TRUE(factory_->calls().empty());
    EXPECT_EQ(items(), 0u);
}

TEST_F(AccountConnection, UnansweredServerCheckTimesOut) {
    const auto account = add_imap("ann@example.com");
    factory_->script_verify({.delay = std::chrono::seconds(120)});
    auto running = spawn(connect_account(core(), account.id, password("ann", "pw")));
    // The removal worker's wait, the server's delay and the check's deadline.
    clock_->wait_for_sleepers(3);
    clock_->advance(scheduler::verify_deadline);
    EXPECT_EQ(
        outcome(*running.get()),
        "Network: Network unavailable: Connection check timed out. Check the server address and try again. "
        "(retryable)");
    EXPECT_EQ(items(), 0u);
}

TEST_F(AccountConnection, SignsInAgainWithTheStoredSettings) {
    const auto account = add_imap("ann@example.com");
    factory_->script_verify({.confirmed = testing::imap_settings("ann@example.com", 995)});
    auto connected = run(connect_account(core(), account.id, password("ann", "new")));
    ASSERT_TRUE(connected) << outcome(connected);
    EXPECT_EQ(connected->credential_ref, core().accounts.credential_key(account.id));
    auto item = vault_->get(core().accounts.credential_key(account.id));
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->reveal(), testing::record_text("ann", "new"));
    // What the server confirmed is not stored.
    auto settings = run(stored_settings(core(), account.id));
    ASSERT_TRUE(settings) << outcome(settings);
    EXPECT_EQ(settings->endpoints, testing::imap_settings().endpoints);
}

TEST_F(AccountConnection, ListsTheStoredAccounts) {
    add_imap("ann@example.com");
    auto listed = run(list_accounts(core()));
    ASSERT_TRUE(listed) << outcome(listed);
    std::vector<std::string> kinds;
    for (const auto& account : *listed)
        kinds.emplace_back(contracts::to_store_text(account.kind));
    EXPECT_EQ(kinds, (std::vector<std::string>{"imap", "local"}));
}

TEST_F(AccountConnection, UpdateCredentialRefusesLocalFoldersAndLostTasks) {
    EXPECT_EQ(outcome(run(update_credential(core().accounts, core().local_folders->account_id(),
                                            password("ann", "pw")))),
              "Protocol: Local Folders needs no credentials");
    const auto account = add_imap("ann@example.com");
    runtime_.stop_blocking();
    EXPECT_EQ(outcome(run(update_credential(core().accounts, account.id, password("ann", "pw")))),
              "Protocol: Credential worker stopped");
}

}  // namespace
}  // namespace quorvane::core
