#include <quorvane/store/folders.hpp>

#include <quorvane/store/account_rows.hpp>
#include <quorvane/store/accounts.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;

class LocalFoldersAccount : public testing::StoreFixture {
  protected:
    static contracts::CapabilitySet capabilities() {
        contracts::CapabilitySet set;
        set.mail = true;
        set.folder_hierarchy = true;
        set.keyword_limit = 64;
        return set;
    }
};

TEST_F(LocalFoldersAccount, FirstCallCreatesTheAccountWithItsDefaultsAndOneNotice) {
    auto changes = store_.subscribe_changes();
    auto local = folders::ensure_local_account(store_, capabilities());
    ASSERT_TRUE(local) << local.error().diagnostic();
    EXPECT_EQ(*local, id(1));

    EXPECT_EQ(query("SELECT id,kind,display_name,email,colour,settings_json,status,sort_order,"
                    "sync_window_days,credential_ref,status_detail,created_at>0 FROM accounts"),
              "1|local|Local Folders||#185b94|{}|connected|0|NULL|NULL|NULL|1");
    EXPECT_EQ(query("SELECT name,full_path,role,remote_id,parent_id,is_subscribed,is_virtual FROM folders "
                    "WHERE account_id=1 ORDER BY id"),
              "Inbox|Inbox|inbox|inbox|NULL|1|0\n"
              "Drafts|Drafts|drafts|drafts|NULL|1|0\n"
              "Sent|Sent|sent|sent|NULL|1|0\n"
              "Trash|Trash|trash|trash|NULL|1|0\n"
              "Archive|Archive|archive|archive|NULL|1|0\n"
              "Outbox|Outbox|outbox|outbox|NULL|1|0");
    EXPECT_EQ(query("SELECT account_id,name,colour,remote_id,is_default FROM calendars"),
              "1|Calendar|#185b94|calendar|1");
    EXPECT_EQ(query("SELECT account_id,name,remote_id,is_default FROM addressbooks"),
              "1|Contacts|contacts|1");
    // Local Folders never travels to other devices.
    EXPECT_EQ(query("SELECT count(*) FROM configuration_accounts"), "0");

    auto listed = account_rows::list_accounts(store_);
    ASSERT_TRUE(listed) << listed.error().diagnostic();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().kind, contracts::AccountKind::Local);
    EXPECT_EQ(listed->front().capabilities, capabilities());

    EXPECT_EQ(drain(changes), std::vector<StoreChange>{accounts::account_changed(id(1))});
}

TEST_F(LocalFoldersAccount, LaterCallsFindTheAccountAsItIsAndWriteNothing) {
    auto first = folders::ensure_local_account(store_, capabilities());
    ASSERT_TRUE(first) << first.error().diagnostic();
    exec("UPDATE folders SET name='Old mail' WHERE role='archive'; DELETE FROM folders WHERE role='outbox'");
    const std::string before = query("SELECT * FROM accounts") + "\n" + query("SELECT * FROM folders") +
                               "\n" +
                               query("SELECT value_json FROM settings WHERE key='internal.account_sequence'");

    auto changes = store_.subscribe_changes();
    auto again = folders::ensure_local_account(store_, contracts::CapabilitySet{});
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(query("SELECT * FROM accounts") + "\n" + query("SELECT * FROM folders") + "\n" +
                  query("SELECT value_json FROM settings WHERE key='internal.account_sequence'"),
              before);
    EXPECT_TRUE(drain(changes).empty());
}

TEST_F(LocalFoldersAccount, TakesTheNextAccountIdAndNeverAnIdOfARemovedAccount) {
    // Account 3 existed and was removed: its id stays spent.
    exec(
        "INSERT INTO settings(key,value_json) VALUES('internal.account_sequence','3');"
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
        "VALUES(2,'imap','A','a@example.test','#000000','{}',0)");
    auto local = folders::ensure_local_account(store_, capabilities());
    ASSERT_TRUE(local) << local.error().diagnostic();
    EXPECT_EQ(*local, id(4));
    auto listed = account_rows::list_accounts(store_);
    ASSERT_TRUE(listed) << listed.error().diagnostic();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->back().id, id(4));  // Local Folders comes last
}

TEST_F(LocalFoldersAccount, ConcurrentCallsCreateOneAccount) {
    constexpr int callers = 6;
    std::vector<std::expected<contracts::LocalId, StoreError>> results(
        callers, std::unexpected(StoreError::not_found()));
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            threads.emplace_back([this, &results, i] {
                results[static_cast<std::size_t>(i)] = folders::ensure_local_account(store_, capabilities());
            });
        }
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().diagnostic();
        EXPECT_EQ(*result, id(1));
    }
    EXPECT_EQ(query("SELECT count(*) FROM accounts WHERE kind='local'"), "1");
    EXPECT_EQ(query("SELECT count(*) FROM folders"), "6");
}

TEST_F(LocalFoldersAccount, ExistingRowsThatAreNotUsable) {
    const struct {
        const char* name;
        std::string seed;
        std::string want;
    } cases[] = {
        {"id_zero",
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES(0,'local','L','','#185b94','{}',0)",
         "Invalid(\"ID must be a positive SQLite row ID\")"},
        {"counter_unreadable", "INSERT INTO settings(key,value_json) VALUES('internal.account_sequence','x')",
         "Json(expected value at line 1 column 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM accounts; DELETE FROM settings WHERE key='internal.account_sequence'");
        exec(c.seed);
        auto changes = store_.subscribe_changes();
        auto local = folders::ensure_local_account(store_, capabilities());
        ASSERT_FALSE(local);
        EXPECT_EQ(local.error().diagnostic(), c.want);
        EXPECT_EQ(query("SELECT count(*) FROM folders"), "0");
        EXPECT_TRUE(drain(changes).empty());
    }
}

}  // namespace
}  // namespace quorvane::store
