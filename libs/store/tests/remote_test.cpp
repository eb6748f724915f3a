#include <quorvane/store/remote.hpp>

#include <quorvane/store/accounts.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::store {
namespace {

using testing::id;

class AccountSettingsRead : public testing::StoreFixture {};

TEST_F(AccountSettingsRead, GivesTheSettingsTheAccountWasCreatedWith) {
    auto settings = testing::settings_of(contracts::AccountKind::Imap, "ann@example.org");
    settings.endpoints = {{"imap_url", "imaps://ann@imap.example.org:993"},
                          {"smtp_host", "smtp.example.org"}};
    auto account = accounts::insert_account(store_, settings, std::nullopt);
    ASSERT_TRUE(account) << account.error().diagnostic();
    // A later status change does not touch the stored settings.
    ASSERT_TRUE(accounts::set_account_status(store_, account->id, contracts::AccountStatus::Connected{}));
    auto read = remote::account_settings(store_, account->id);
    ASSERT_TRUE(read) << read.error().diagnostic();
    EXPECT_EQ(*read, settings);
}

TEST_F(AccountSettingsRead, MissingHiddenOrUnreadableSettings) {
    const struct {
        const char* name;
        std::string seed;
        std::string want;
    } cases[] = {
        {"unknown_account", "", "NotFound"},
        {"being_removed",
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES(1,'imap','A',"
         "'a@example.test','#000000','{\"kind\":\"Imap\",\"email\":\"a@example.test\",\"display_name\":\"A\","
         "\"colour\":\"#000000\",\"sync_window\":\"All\",\"endpoints\":{}}',0);"
         "INSERT INTO settings(key,value_json) VALUES('internal.account_removal.1','true')",
         "NotFound"},
        {"not_settings",
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES(1,'imap','A',"
         "'a@example.test','#000000','{}',0)",
         "Json(missing field `kind` at line 1 column 2)"},
        {"not_text",
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES(1,'imap','A',"
         "'a@example.test','#000000',x'7b7d',0)",
         "Sql(Invalid column type Blob at index: 0, name: settings_json)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM accounts; DELETE FROM settings WHERE key LIKE 'internal.account_removal.%'");
        if (!c.seed.empty()) exec(c.seed);
        auto read = remote::account_settings(store_, id(1));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().diagnostic(), c.want);
    }
}

TEST_F(AccountSettingsRead, AnAccountWhoseRemovalMarkerIsDeletedIsReadAgain) {
    auto account = accounts::insert_account(
        store_, testing::settings_of(contracts::AccountKind::Pop3, "bo@example.org"), std::nullopt);
    ASSERT_TRUE(account) << account.error().diagnostic();
    exec("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.1','true')");
    ASSERT_FALSE(remote::account_settings(store_, account->id));
    exec("DELETE FROM settings WHERE key='internal.account_removal.1'");
    auto read = remote::account_settings(store_, account->id);
    ASSERT_TRUE(read) << read.error().diagnostic();
    EXPECT_EQ(read->email, "bo@example.org");
}

// Account 1: Inbox (1), Archive (2), Drafts (3), its virtual Outbox (4), Sent (5) and a Trash (6);
// account 2 has a folder of its own whose counts must stay.
class FolderCounts : public testing::StoreFixture {
  protected:
    void SetUp() override {
        exec(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
            "(1,'imap','A','a@example.test','#000000','{}',0),(2,'imap','B','b@example.test','#000000','{}',"
            "0);"
            "INSERT INTO folders(id,account_id,name,full_path,role,is_virtual,total_count,unread_count) "
            "VALUES"
            "(1,1,'Inbox','Inbox','inbox',0,9,9),(2,1,'Archive','Archive','archive',0,9,9),"
            "(3,1,'Drafts','Drafts','drafts',0,9,9),(4,1,'Outbox','Outbox','outbox',1,9,9),"
            "(5,1,'Sent','Sent','sent',0,9,9),(6,1,'Trash','Trash','trash',0,9,9),"
            "(7,2,'Inbox','Inbox','inbox',0,9,9)");
    }

    std::string recount(const std::string& messages) {
        exec("DELETE FROM message_folders; DELETE FROM messages; DELETE FROM job_items; DELETE FROM jobs;");
        if (!messages.empty()) exec(messages);
        const auto done = run([](sqlite::Connection& c) { return remote::counts(c, id(1)); });
        EXPECT_EQ(done, "ok");
        return query(
            "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM "
            "(SELECT * FROM folders ORDER BY id)");
    }
};

TEST_F(FolderCounts, CountsVisibleMessagesOncePerFolder) {
    const std::string insert =
        "INSERT INTO messages(id,account_id,folder_id,remote_id,received_at,from_json,seen,sidecar_json,"
        "in_flight_job_id) VALUES";
    const struct {
        const char* name;
        std::string messages;
        std::string want;
    } cases[] = {
        {"empty_account", "", "1:0/0 2:0/0 3:0/0 4:0/0 5:0/0 6:0/0 7:9/9"},
        {"unread_in_inbox_and_member_of_archive",
         insert + "(1,1,1,'a',0,'[]',0,NULL,NULL); INSERT INTO message_folders VALUES(1,2)",
         "1:1/1 2:1/1 3:0/0 4:0/0 5:0/0 6:0/0 7:9/9"},
        {"membership_of_its_own_folder_counts_once",
         insert + "(1,1,1,'a',0,'[]',1,NULL,NULL); INSERT INTO message_folders VALUES(1,1)",
         "1:1/0 2:0/0 3:0/0 4:0/0 5:0/0 6:0/0 7:9/9"},
        {"queued_send_counts_in_the_outbox_only",
         insert + "(1,1,5,'a',0,'[]',1,NULL,NULL); INSERT INTO message_folders VALUES(1,4)",
         "1:0/0 2:0/0 3:0/0 4:1/0 5:0/0 6:0/0 7:9/9"},
        {"discarded_draft_counts_nowhere", insert + "(1,1,3,'a',0,'[]',0,'{\"discarded\":true}',NULL)",
         "1:0/0 2:0/0 3:0/0 4:0/0 5:0/0 6:0/0 7:9/9"},
        {"pending_purge_counts_nowhere",
         insert + "(1,1,1,'a',0,'[]',0,NULL,NULL); INSERT INTO local_ops(id,account_id,kind,payload_json,"
                  "created_at) VALUES(3,1,'\"DeleteMessages\"','{}',0); UPDATE messages SET pending_purge=3",
         "1:0/0 2:0/0 3:0/0 4:0/0 5:0/0 6:0/0 7:9/9"},
        {"moving_to_trash_counts_nowhere",
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(8,"
         "'\"MoveMessages\"','{}','{}','running',0,0);" +
             insert +
             "(1,1,1,'a',0,'[]',0,NULL,8);"
             "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id,state) "
             "VALUES(8,0,'message',1,6,'pending')",
         "1:0/0 2:0/0 3:0/0 4:0/0 5:0/0 6:0/0 7:9/9"},
        {"finished_item_of_a_move_to_trash_counts",
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(8,"
         "'\"MoveMessages\"','{}','{}','running',0,0);" +
             insert +
             "(1,1,1,'a',0,'[]',0,NULL,8);"
             "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id,state) "
             "VALUES(8,0,'message',1,6,'done')",
         "1:1/1 2:0/0 3:0/0 4:0/0 5:0/0 6:0/0 7:9/9"},
        {"moving_elsewhere_still_counts",
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(8,"
         "'\"MoveMessages\"','{}','{}','running',0,0);" +
             insert +
             "(1,1,1,'a',0,'[]',0,NULL,8);"
             "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id,state) "
             "VALUES(8,0,'message',1,2,'pending')",
         "1:1/1 2:0/0 3:0/0 4:0/0 5:0/0 6:0/0 7:9/9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recount(c.messages), c.want);
    }
}

}  // namespace
}  // namespace quorvane::store
