#include <quorvane/store/accounts.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/account_rows.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

using contracts::AccountKind;
using contracts::AccountStatus;
using testing::id;
using testing::settings_of;

constexpr std::string_view local_row =
    "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
    "VALUES(1,'local','Local Folders','','',0,'{}',0);";

class Accounts : public testing::StoreFixture {
  protected:
    contracts::Account insert(std::string email) {
        auto account =
            accounts::insert_account(store_, settings_of(AccountKind::Imap, std::move(email)), std::nullopt);
        EXPECT_TRUE(account) << account.error().diagnostic();
        return *account;
    }
};

TEST_F(Accounts, NextAccountIdTakesTheLargerOfRowsAndCounter) {
    const struct {
        const char* name;
        std::string setup;
        std::string want;  // the id, or the error's diagnostic
        std::string counter_after;
    } cases[] = {
        {"empty_database", "", "1", "1"},
        {"only_local_account", std::string(local_row), "2", "2"},
        {"counter_above_rows",
         std::string(local_row) + "INSERT INTO settings VALUES('internal.account_sequence','20')", "21",
         "21"},
        {"counter_below_rows",
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES(10,'imap','x','x','x','{}',0);INSERT INTO settings VALUES('internal.account_sequence','5')",
         "11", "11"},
        {"counter_with_blanks", "INSERT INTO settings VALUES('internal.account_sequence',' 4\r\n\t')", "5",
         "5"},
        {"counter_is_a_string", "INSERT INTO settings VALUES('internal.account_sequence','\"4\"')",
         "Json(invalid type: string \"4\", expected i64 at line 1 column 3)", "\"4\""},
        {"counter_exhausted",
         "INSERT INTO settings VALUES('internal.account_sequence','9223372036854775807')",
         "Invalid(\"Account IDs exhausted\")", "9223372036854775807"},
        {"both_negative",
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES(-3,'imap','x','x','x','{}',0);INSERT INTO settings VALUES('internal.account_sequence','-5')",
         "Invalid(\"ID must be a positive SQLite row ID\")", "-5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM settings WHERE key='internal.account_sequence'; DELETE FROM accounts;");
        if (!c.setup.empty()) exec(c.setup);
        auto connection = store_.write_connection();
        ASSERT_TRUE(connection);
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        ASSERT_TRUE(transaction);
        auto next = accounts::next_account_id(**connection);
        EXPECT_EQ(next ? next->to_string() : next.error().diagnostic(), c.want);
        if (next) {
            ASSERT_TRUE(transaction->commit());
        } else {
            transaction->rollback();
        }
        EXPECT_EQ(testing::rows_of(**connection,
                                   "SELECT value_json FROM settings WHERE key='internal.account_sequence'"),
                  c.counter_after);
    }
}

TEST_F(Accounts, InsertWritesRowRecordsAndOrderInOneCommitThenNotifies) {
    auto changes = store_.subscribe_changes();
    auto settings = settings_of(AccountKind::Imap, "ann@example.org");
    settings.endpoints = {{"smtp_host", "smtp.example.org"}, {"imap_host", "imap.example.org"}};
    auto account = accounts::insert_account(store_, settings, std::nullopt);
    ASSERT_TRUE(account) << account.error().diagnostic();
    EXPECT_EQ(account->id, id(1));
    EXPECT_EQ(account->kind, AccountKind::Imap);
    EXPECT_EQ(account->sync_window, contracts::SyncWindow(contracts::SyncWindow::Days{30}));
    EXPECT_EQ(account->status, AccountStatus(AccountStatus::Offline{}));
    EXPECT_EQ(account->capabilities, contracts::CapabilitySet{});
    EXPECT_EQ(
        query("SELECT kind,sync_window_days,credential_ref,sort_order,settings_json FROM accounts"),
        "imap|30|NULL|0|{\"kind\":\"Imap\",\"email\":\"ann@example.org\",\"display_name\":\"Work\","
        "\"colour\":\"#2f6db5\",\"sync_window\":{\"Days\":30},\"endpoints\":{\"imap_host\":\"imap.example."
        "org\",\"smtp_host\":\"smtp.example.org\"}}");
    const auto uuid = query("SELECT uuid FROM configuration_accounts WHERE account_id=1");
    EXPECT_EQ(query("SELECT key,counter FROM configuration_records ORDER BY counter"),
              "account/" + uuid + "|1\norder|2");
    EXPECT_EQ(query("SELECT value_json FROM configuration_records WHERE key='order'"), "[\"" + uuid + "\"]");
    EXPECT_EQ(drain(changes), std::vector<StoreChange>{accounts::account_changed(id(1))});

    auto all = settings_of(AccountKind::Gmail, "bob@example.org");
    all.sync_window = contracts::SyncWindow::All{};
    auto second = accounts::insert_account(store_, all, "key-2");
    ASSERT_TRUE(second);
    EXPECT_EQ(
        query("SELECT "
              "id,sync_window_days,credential_ref,sort_order,json_extract(settings_json,'$.sync_window') "
              "FROM accounts WHERE id=2"),
        "2|NULL|key-2|1|All");
}

TEST_F(Accounts, IdsAreNeverReusedAfterDeletion) {
    insert("a@example.org");
    insert("b@example.org");
    exec("DELETE FROM accounts WHERE id=2");
    EXPECT_EQ(insert("c@example.org").id, id(3));
    exec("DELETE FROM accounts");
    EXPECT_EQ(insert("d@example.org").id, id(4));
}

TEST_F(Accounts, RefusedInsertsLeaveNoTrace) {
    auto with_password = settings_of(AccountKind::Vantrel, "a@example.org");
    with_password.endpoints = {{"jmap_session_url", "https://ann:secret@jmap.example.org/session"}};
    auto with_user = settings_of(AccountKind::Vantrel, "a@example.org");
    with_user.endpoints = {{"jmap_session_url", "https://ann@jmap.example.org/x:y"}};
    const struct {
        const char* name;
        contracts::AccountSettings settings;
        std::string want;
    } cases[] = {
        {"local_kind", settings_of(AccountKind::Local, "x"), "Invalid(\"Local account already exists\")"},
        {"password_in_url", with_password, "Invalid(\"Account settings must not contain a password\")"},
    };
    auto changes = store_.subscribe_changes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto account = accounts::insert_account(store_, c.settings, std::nullopt);
        ASSERT_FALSE(account);
        EXPECT_EQ(account.error().diagnostic(), c.want);
        EXPECT_EQ(query("SELECT count(*) FROM accounts"), "0");
        EXPECT_EQ(query("SELECT count(*) FROM settings WHERE key='internal.account_sequence'"), "0");
        EXPECT_EQ(query("SELECT count(*) FROM configuration_records"), "0");
        EXPECT_TRUE(drain(changes).empty());
    }
    // A user name without a password is no secret.
    EXPECT_TRUE(accounts::insert_account(store_, with_user, std::nullopt));
}

TEST_F(Accounts, SortOrderFollowsEveryRow) {
    exec(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
        "VALUES(1,'local','Local Folders','','',7,'{}',0);"
        "INSERT INTO settings VALUES('internal.account_removal.1','true')");
    auto account =
        accounts::insert_account(store_, settings_of(AccountKind::Imap, "a@example.org"), std::nullopt);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->order, 8);
    EXPECT_EQ(account->id, id(2));
}

TEST_F(Accounts, SetAccountStatusPublishesOnlyChanges) {
    insert("a@example.org");
    auto changes = store_.subscribe_changes();
    const struct {
        const char* name;
        AccountStatus status;
        std::string row;
        std::size_t notices;
    } cases[] = {
        {"error", AccountStatus::Error{"timeout"}, "error|timeout", 1},
        {"same_error_again", AccountStatus::Error{"timeout"}, "error|timeout", 0},
        {"error_with_empty_detail", AccountStatus::Error{""}, "error|", 1},
        {"auth_required", AccountStatus::AuthRequired{}, "auth_required|NULL", 1},
        {"connected", AccountStatus::Connected{}, "connected|NULL", 1},
        {"offline", AccountStatus::Offline{}, "offline|NULL", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(accounts::set_account_status(store_, id(1), c.status));
        EXPECT_EQ(query("SELECT status,status_detail FROM accounts WHERE id=1"), c.row);
        EXPECT_EQ(drain(changes).size(), c.notices);
    }
    auto unknown = accounts::set_account_status(store_, id(9), AccountStatus::Offline{});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), StoreError::not_found());
}

TEST_F(Accounts, SetConnectedKeepsStoredSignaturesByExactAddress) {
    insert("a@example.org");
    exec(
        "INSERT INTO identities(account_id,name,email,signature_html,signature_text,is_default) "
        "VALUES(1,'Old','ann@example.org','<b>A</b>','A',1),(1,'Case','Bob@example.org','<i>B</i>',NULL,0)");
    contracts::CapabilitySet capabilities;
    capabilities.keyword_limit = 5;
    const accounts::ConnectedAccount connected{.capabilities = capabilities,
                                               .identities = {{.name = "Ann",
                                                               .email = "ann@example.org",
                                                               .signature_html = "new",
                                                               .signature_text = std::nullopt,
                                                               .reply_to = "r@example.org",
                                                               .is_default = true},
                                                              {.name = "Bob",
                                                               .email = "bob@example.org",
                                                               .signature_html = std::nullopt,
                                                               .signature_text = "bob",
                                                               .reply_to = std::nullopt,
                                                               .is_default = false}}};
    auto changes = store_.subscribe_changes();
    ASSERT_TRUE(accounts::set_connected(store_, id(1), connected));
    EXPECT_EQ(query("SELECT name,email,reply_to,signature_html,signature_text,is_default FROM identities "
                    "ORDER BY id"),
              "Ann|ann@example.org|r@example.org|<b>A</b>|A|1\nBob|bob@example.org|NULL|NULL|bob|0");
    EXPECT_EQ(query("SELECT status,json_extract(capabilities_json,'$.keyword_limit') FROM accounts"),
              "connected|5");
    EXPECT_EQ(drain(changes), std::vector<StoreChange>{accounts::account_changed(id(1))});

    auto listed = account_rows::list_accounts(store_);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->at(0).identities.size(), 2u);
    EXPECT_EQ(listed->at(0).identities[0].signature_html, "<b>A</b>");

    ASSERT_TRUE(accounts::set_connected(store_, id(1), accounts::ConnectedAccount{}));
    EXPECT_EQ(query("SELECT count(*) FROM identities"), "0");
}

TEST_F(Accounts, SetConnectedRefusesLocalAndUnknownAccounts) {
    exec(std::string(local_row) +
         "INSERT INTO identities(account_id,name,email,is_default) VALUES(1,'L','l@example.org',1)");
    for (const auto account : {id(1), id(5)}) {
        SCOPED_TRACE(account.to_string());
        auto result = accounts::set_connected(store_, account, accounts::ConnectedAccount{});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), StoreError::not_found());
        EXPECT_EQ(query("SELECT count(*),(SELECT status FROM accounts WHERE id=1) FROM identities"),
                  "1|offline");
    }
}

TEST_F(Accounts, SetCredentialRefMarksTheCredentialForExchange) {
    insert("a@example.org");
    exec(std::string(local_row).replace(std::string(local_row).find("VALUES(1"), 8, "VALUES(7"));
    auto changes = store_.subscribe_changes();
    ASSERT_TRUE(accounts::set_credential_ref(store_, id(1), "account-1"));
    ASSERT_TRUE(accounts::set_credential_ref(store_, id(7), "local-7"));  // no configuration entry: fine
    EXPECT_EQ(query("SELECT id,credential_ref FROM accounts ORDER BY id"), "1|account-1\n7|local-7");
    EXPECT_EQ(query("SELECT account_id,credential_sync_pending FROM configuration_accounts"), "1|1");
    EXPECT_TRUE(drain(changes).empty());
    auto unknown = accounts::set_credential_ref(store_, id(9), "x");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), StoreError::not_found());
}

TEST_F(Accounts, AccountKindReadsTheStoredText) {
    exec(local_row);
    auto connection = store_.read_connection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(accounts::account_kind(**connection, id(1)), "local");
    auto missing = accounts::account_kind(**connection, id(2));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, sqlite::ErrorKind::no_rows);
}

}  // namespace
}  // namespace quorvane::store
