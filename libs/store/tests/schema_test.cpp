#include <quorvane/store/schema.hpp>

#include <quorvane/store/store.hpp>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::open_database;
using testing::rows_of;
using testing::schema_text;
using testing::TempDir;

// Ordinary tables plus the full-text table, without FTS5's own shadow tables.
constexpr std::string_view count_tables =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT IN "
    "('messages_fts_data','messages_fts_idx','messages_fts_docsize','messages_fts_config')";

std::filesystem::path database_in(const TempDir& dir) {
    return dir.path() / "quorvane.db";
}

// A database brought to `version` by the steps themselves, as an older program left it.
void build_at(const std::filesystem::path& database, std::int64_t version, std::string_view fixture = {}) {
    auto connection = open_database(database);
    auto upgraded = schema::upgrade(connection, version);
    ASSERT_TRUE(upgraded) << upgraded.error().diagnostic();
    if (!fixture.empty()) {
        auto loaded = connection.execute_batch(fixture);
        ASSERT_TRUE(loaded) << loaded.error().message;
    }
}

std::string fresh_schema() {
    TempDir dir;
    auto store = Store::open(dir.path());
    EXPECT_TRUE(store) << store.error().diagnostic();
    return schema_text(database_in(dir));
}

TEST(Schema, NewDatabaseReachesTheNewestVersionWithEveryTable) {
    TempDir dir;
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store) << store.error().diagnostic();
    auto connection = open_database(database_in(dir));
    EXPECT_EQ(rows_of(connection, "SELECT version FROM schema_version"), "25");
    EXPECT_EQ(rows_of(connection, count_tables), "51");
    EXPECT_EQ(rows_of(connection, "SELECT count(*) FROM sqlite_master WHERE name='accounts_next'"), "0");
    EXPECT_EQ(rows_of(connection, "SELECT count(*) FROM pragma_foreign_key_check"), "0");
}

TEST(Schema, EveryEarlierVersionUpgradesToTheSameSchema) {
    const auto want = fresh_schema();
    ASSERT_NE(want.find("CREATE TABLE microsoft_accounts"), std::string::npos) << want;
    // One database climbs a version at a time and a copy of it at each version is opened: building
    // version n from nothing runs the same steps 1..n, so each copy is the database an older program
    // left, without repeating every earlier step for every version.
    TempDir older;
    for (std::int64_t version = 1; version < schema::latest_version; ++version) {
        SCOPED_TRACE("from version " + std::to_string(version));
        ASSERT_NO_FATAL_FAILURE(build_at(database_in(older), version));
        TempDir dir;
        // The connection is closed, so everything is in the database file itself.
        std::filesystem::copy_file(database_in(older), database_in(dir));
        ASSERT_FALSE(std::filesystem::exists(database_in(older).string() + "-wal"));
        auto store = Store::open(dir.path());
        ASSERT_TRUE(store) << store.error().diagnostic();
        EXPECT_EQ(schema_text(database_in(dir)), want);
    }
}

constexpr std::string_view two_accounts =
    "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
    "(1,'imap','Werk','a@example.org','#111','{}',100),(2,'local','Lokaal','','#222','{}',100);";

// Data that older versions held, and what the steps make of it.
TEST(Schema, DataStepsCarryFixturesAcross) {
    struct Check {
        std::string_view query;
        std::string_view want;
    };
    const struct {
        const char* name;
        std::int64_t version;
        std::string fixture;
        std::vector<Check> checks;
    } cases[] = {
        {"queued submissions move to a virtual Outbox of their non-local account",
         2,
         std::string(two_accounts) +
             "INSERT INTO folders(id,account_id,name,full_path,role,sync_token) VALUES "
             "(10,1,'INBOX','INBOX','inbox','s1'),(20,2,'Map','Map',NULL,NULL);"
             "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,seen,sidecar_json) VALUES "
             "(100,1,10,1,'[]',0,'{\"submission\":{}}'),(101,1,10,1,'[]',1,NULL),"
             "(200,2,20,1,'[]',0,'{\"submission\":{}}');",
         {
             {"SELECT id,account_id,name,full_path,role,is_virtual FROM folders WHERE is_virtual=1",
              "21|1|Outbox|Outbox|outbox|1"},
             {"SELECT message_id,folder_id FROM message_folders", "100|21"},
             {"SELECT id,total_count,unread_count FROM folders WHERE account_id=1 ORDER BY id",
              "10|1|0\n21|1|1"},
             {"SELECT id,kind FROM accounts ORDER BY id", "1|imap\n2|local"},
             {"SELECT folder_id,started_at FROM mail_notification_floors", "10|0"},
             {"SELECT enabled,state,generation,length(device) FROM configuration_meta", "1|waiting|0|36"},
             {"SELECT id,bytes FROM content_usage", "1|0"},
         }},
        {"an existing virtual Outbox gets no second one",
         2,
         std::string(two_accounts) +
             "INSERT INTO folders(id,account_id,name,full_path,role,is_virtual) VALUES "
             "(10,1,'INBOX','INBOX','inbox',0),(30,1,'Outbox','Outbox','outbox',1);"
             "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,sidecar_json) VALUES "
             "(100,1,10,1,'[]','{\"submission\":{}}');",
         {
             {"SELECT id FROM folders WHERE role='outbox'", "30"},
             {"SELECT message_id,folder_id FROM message_folders", "100|30"},
         }},
        {"the accounts rebuilds keep every id and every referring row",
         8,
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at,status) VALUES "
         "(5,'ews','E','e@example.org','#1','{\"kind\":\"ExchangeEws\"}',7,'connected'),"
         "(9,'pop3','P','p@example.org','#2','{}',8,'offline');"
         "INSERT INTO identities(id,account_id,email,is_default) VALUES (3,5,'e@example.org',1);"
         "INSERT INTO calendars(id,account_id,name,colour) VALUES (4,5,'Agenda','#3');"
         "INSERT INTO folders(id,account_id,name,full_path) VALUES (6,9,'Inbox','Inbox');",
         {
             {"SELECT id,kind,settings_json,created_at,status FROM accounts ORDER BY id",
              "5|ews|{\"kind\":\"ExchangeEws\"}|7|connected\n9|pop3|{}|8|offline"},
             {"SELECT id,account_id FROM identities", "3|5"},
             {"SELECT id,account_id,colour_override FROM calendars", "4|5|NULL"},
             {"SELECT count(*) FROM pragma_foreign_key_check", "0"},
             {"SELECT count(*) FROM microsoft_accounts", "0"},
         }},
        {"step 15 switches the exchange on only while its generation is 0",
         14,
         std::string(two_accounts) + "UPDATE configuration_meta SET generation=3,state='paused';"
                                     "INSERT INTO configuration_accounts(uuid,account_id) VALUES ('u1',1);",
         {
             {"SELECT enabled,state,generation FROM configuration_meta", "0|paused|3"},
             {"SELECT uuid,account_id,credential_sync_pending FROM configuration_accounts", "u1|1|-1"},
         }},
        {"notification floors go to synchronised ordinary folders only",
         18,
         std::string(two_accounts) +
             "INSERT INTO folders(id,account_id,name,full_path,sync_token,is_virtual) VALUES "
             "(10,1,'A','A','t',0),(11,1,'B','B',NULL,0),(12,1,'C','C','t',1);",
         {
             {"SELECT folder_id,started_at FROM mail_notification_floors", "10|0"},
         }},
        {"content usage starts at the stored size of the counted blobs",
         21,
         "INSERT INTO blobs(hash,size,stored_size,created_at) VALUES "
         "(x'01',10,10,1),(x'02',20,20,1),(x'03',5,5,1);"
         "INSERT INTO mobile_cache_blobs(hash) VALUES (x'01'),(x'02');",
         {
             {"SELECT id,bytes FROM content_usage", "1|30"},
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        build_at(database_in(dir), c.version, c.fixture);
        auto store = Store::open(dir.path());
        ASSERT_TRUE(store) << store.error().diagnostic();
        auto connection = open_database(database_in(dir));
        for (const auto& check : c.checks) {
            SCOPED_TRACE(check.query);
            EXPECT_EQ(rows_of(connection, check.query), check.want);
        }
        EXPECT_EQ(rows_of(connection, "SELECT version FROM schema_version"), "25");
    }
}

TEST(Schema, AccountKindsFollowTheVersion) {
    const struct {
        const char* kind;
        std::int64_t refused_at;  // the last version that refuses the kind
        std::string_view refusal;
    } cases[] = {
        {"caldav", 8, "CHECK constraint failed: kind IN ('vantrel','ews','imap','pop3','gmail','local')"},
        {"graph", 23,
         "CHECK constraint failed: kind IN ('vantrel','ews','imap','caldav','pop3','gmail','local')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto insert =
            std::string(
                "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) "
                "VALUES ('") +
            c.kind + "','x','x','x','{}',0)";
        TempDir dir;
        auto connection = open_database(database_in(dir));
        ASSERT_TRUE(schema::upgrade(connection, c.refused_at));
        auto refused = connection.execute_batch(insert);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.refusal);
        EXPECT_EQ(refused.error().code, 275 /* SQLITE_CONSTRAINT_CHECK */);
        ASSERT_TRUE(schema::upgrade(connection, c.refused_at + 1));
        EXPECT_TRUE(connection.execute_batch(insert));
    }
}

TEST(Schema, UnsupportedStoredVersionsRunNothing) {
    for (const std::int64_t stored : {std::int64_t{0}, std::int64_t{-1}, schema::latest_version + 1}) {
        SCOPED_TRACE(stored);
        TempDir dir;
        {
            auto connection = open_database(database_in(dir));
            ASSERT_TRUE(
                connection.execute_batch("CREATE TABLE schema_version (version INTEGER NOT NULL);"
                                         "INSERT INTO schema_version VALUES (" +
                                         std::to_string(stored) + ")"));
        }
        auto store = Store::open(dir.path());
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), StoreError::invalid("Unsupported schema version"));
        auto connection = open_database(database_in(dir));
        EXPECT_EQ(rows_of(connection, count_tables), "1");
    }
}

TEST(Schema, FailedStepKeepsEarlierStepsAndTheNextOpenResumes) {
    TempDir dir;
    // An index of the same name makes step 13's CREATE INDEX fail.
    build_at(database_in(dir), 12, "CREATE INDEX idx_account_message_statistics ON messages(account_id);");
    auto failed = Store::open(dir.path());
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<StoreError::Sql>());
    EXPECT_EQ(failed.error().message(), "index idx_account_message_statistics already exists");
    {
        auto connection = open_database(database_in(dir));
        EXPECT_EQ(rows_of(connection, "SELECT version FROM schema_version"), "12");
        ASSERT_TRUE(connection.execute_batch("DROP INDEX idx_account_message_statistics"));
    }
    auto reopened = Store::open(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().diagnostic();
    auto connection = open_database(database_in(dir));
    EXPECT_EQ(rows_of(connection, "SELECT version FROM schema_version"), "25");
}

TEST(Schema, RebuildThatBreaksReferencesIsRolledBack) {
    TempDir dir;
    build_at(
        database_in(dir), 8,
        "PRAGMA foreign_keys=OFF; INSERT INTO identities(account_id,email) VALUES (77,'lost@example.org');");
    auto failed = Store::open(dir.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), StoreError::invalid("Account migration broke references"));
    auto connection = open_database(database_in(dir));
    EXPECT_EQ(rows_of(connection, "SELECT version FROM schema_version"), "8");
    EXPECT_EQ(rows_of(connection, "SELECT count(*) FROM sqlite_master WHERE name='accounts_next'"), "0");
    EXPECT_EQ(rows_of(connection, "PRAGMA foreign_keys"), "1");
}

}  // namespace
}  // namespace quorvane::store
