#include <quorvane/store/message_rows.hpp>

#include <quorvane/store/statements.hpp>

#include "statements_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::store {
namespace {

using testing::id;

std::string addresses(const std::vector<contracts::Address>& list) {
    std::string out;
    for (const auto& a : list)
        out += (out.empty() ? "" : ",") + a.name.value_or("-") + "<" + a.email + ">";
    return out;
}

std::string flags(const contracts::Flags& f) {
    std::string out;
    for (bool b : {f.seen, f.flagged, f.answered, f.forwarded, f.draft, f.deleted, f.junk})
        out += b ? '1' : '0';
    return out;
}

std::string show(const std::expected<message_rows::MessageRow, StoreError>& row) {
    if (!row) return "error: " + row.error().diagnostic();
    std::string keywords;
    for (const auto& k : row->keywords)
        keywords += (keywords.empty() ? "" : ",") + k;
    const char* importance[] = {"low", "normal", "high"};
    return row->account_id.to_string() + "|" + row->id.to_string() + "|" + row->folder_id.to_string() + "|" +
           row->remote_id + "|" + row->remote_rev.value_or("NULL") + "|" + row->message_id.value_or("NULL") +
           "|" + row->thread_id.to_string() + "|" + std::to_string(row->size) + "|" +
           text::format_rfc3339(row->received_at) + "|" +
           (row->sent_at ? text::format_rfc3339(*row->sent_at) : "NULL") + "|" + addresses(row->from) + "|" +
           addresses(row->to) + "|" + addresses(row->cc) + "|" + row->subject + "|" + row->snippet + "|" +
           flags(row->flags) + "|" + keywords + "|" + importance[static_cast<int>(row->importance)] + "|" +
           (row->has_attachments ? "1" : "0") + (row->body_cached ? "1" : "0");
}

// Account 1 with Sent (1), its virtual Outbox (2) and a real folder named Outbox (3); thread 5.
class MessageRows : public ::testing::Test {
  protected:
    void SetUp() override {
        profile_.exec(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
            "(1,'imap','A','a@example.test','#000000','{}',0),(2,'imap','B','b@example.test','#000000','{}',"
            "0);"
            "INSERT INTO folders(id,account_id,name,full_path,role,is_virtual) "
            "VALUES(1,1,'Sent','Sent','sent',0),"
            "(2,1,'Outbox','Outbox','outbox',1),(3,1,'Outbox','Outbox2','outbox',0),(4,2,'Inbox','Inbox','"
            "inbox',0);"
            "INSERT INTO threads(id,account_id) VALUES(5,1),(6,2)");
    }

    // One message 7 of account 1 in folder 1 with the default columns below, `changes` applied after.
    void seed(const std::string& changes) const {
        profile_.exec(
            "DELETE FROM messages; DELETE FROM settings WHERE key LIKE 'internal.account_removal.%';"
            "INSERT INTO messages(id,account_id,folder_id,remote_id,remote_rev,message_id,thread_id,size,"
            "received_at,sent_at,from_json,to_json,cc_json,subject,snippet,seen,flagged,answered,forwarded,"
            "draft,deleted,junk,keywords_json,importance,has_attachments,body_cached,sidecar_json) VALUES("
            "7,1,1,'r7','v2','<m@x>',5,1234,1700000000,1699999000,"
            "'[{\"name\":\"Ann\",\"email\":\"ann@x.test\"}]','[{\"name\":null,\"email\":\"bo@x.test\"}]',"
            "'[]','Hello','Hi there',1,0,1,0,0,0,1,'[\"b\",\"a\"]',0,1,0,NULL);" +
            changes);
    }

    testing::ProfileStore profile_;
};

TEST_F(MessageRows, RowTable) {
    const std::string plain_tail =
        "|<m@x>|5|1234|2023-11-14T22:13:20Z|2023-11-14T21:56:40Z|Ann<ann@x.test>|"
        "-<bo@x.test>||Hello|Hi there|1010001|a,b|";
    const struct {
        const char* name;
        std::string changes;
        std::string want;
    } cases[] = {
        {"plain", "", "1|7|1|r7|v2" + plain_tail + "normal|10"},
        {"stored_only_here_carries_its_own_id", "UPDATE messages SET remote_id=NULL,remote_rev=NULL",
         "1|7|1|7|NULL" + plain_tail + "normal|10"},
        {"precise_received_time_from_the_sidecar",
         "UPDATE messages SET sidecar_json='{\"received_at\":\"2023-11-14T22:13:20.25Z\"}',sent_at=NULL",
         "1|7|1|r7|v2|<m@x>|5|1234|2023-11-14T22:13:20.250Z|NULL|Ann<ann@x.test>|-<bo@x.test>||Hello|Hi "
         "there|1010001|a,b|normal|10"},
        {"sidecar_without_a_time", "UPDATE messages SET sidecar_json='{}'",
         "1|7|1|r7|v2" + plain_tail + "normal|10"},
        {"only_forwarded", "UPDATE messages SET seen=0,answered=0,junk=0,forwarded=1",
         "1|7|1|r7|v2|<m@x>|5|1234|2023-11-14T22:13:20Z|2023-11-14T21:56:40Z|Ann<ann@x.test>|-<bo@x.test>||"
         "Hello|"
         "Hi there|0001000|a,b|normal|10"},
        {"only_draft", "UPDATE messages SET seen=0,answered=0,junk=0,draft=1",
         "1|7|1|r7|v2|<m@x>|5|1234|2023-11-14T22:13:20Z|2023-11-14T21:56:40Z|Ann<ann@x.test>|-<bo@x.test>||"
         "Hello|"
         "Hi there|0000100|a,b|normal|10"},
        {"importance_low", "UPDATE messages SET importance=-1", "1|7|1|r7|v2" + plain_tail + "low|10"},
        {"importance_high", "UPDATE messages SET importance=1", "1|7|1|r7|v2" + plain_tail + "high|10"},
        {"importance_other", "UPDATE messages SET importance=7", "1|7|1|r7|v2" + plain_tail + "normal|10"},
        {"shown_in_the_virtual_outbox", "INSERT INTO message_folders(message_id,folder_id) VALUES(7,2)",
         "1|7|2|r7|v2" + plain_tail + "normal|10"},
        {"a_real_outbox_is_only_a_membership",
         "INSERT INTO message_folders(message_id,folder_id) VALUES(7,3)",
         "1|7|1|r7|v2" + plain_tail + "normal|10"},
        {"account_being_removed", "INSERT INTO settings VALUES('internal.account_removal.1','true')",
         "error: NotFound"},
        {"removal_of_another_account", "INSERT INTO settings VALUES('internal.account_removal.2','true')",
         "1|7|1|r7|v2" + plain_tail + "normal|10"},
        {"thread_missing", "UPDATE messages SET thread_id=NULL",
         "error: Sql(Invalid column type Null at index: 6, name: thread_id)"},
        {"negative_size", "UPDATE messages SET size=-1", "error: Sql(Integer -1 out of range at index 7)"},
        {"size_missing", "UPDATE messages SET size=NULL",
         "error: Sql(Invalid column type Null at index: 7, name: size)"},
        {"recipients_missing", "UPDATE messages SET to_json=NULL",
         "error: Sql(Invalid column type Null at index: 11, name: to_json)"},
        {"subject_missing", "UPDATE messages SET subject=NULL",
         "error: Sql(Invalid column type Null at index: 13, name: subject)"},
        {"importance_beyond_32_bits", "UPDATE messages SET importance=2147483648",
         "error: Sql(Integer 2147483648 out of range at index 23)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.changes);
        EXPECT_EQ(show(message_rows::message_row(profile_.store(), id(7))), c.want);
    }
    EXPECT_EQ(show(message_rows::message_row(profile_.store(), id(8))), "error: NotFound");
}

TEST_F(MessageRows, UnreadableColumnsAreConversionFailures) {
    const struct {
        const char* name;
        std::string changes;
    } cases[] = {
        {"sender_not_json", "UPDATE messages SET from_json='not json'"},
        {"keywords_not_a_list", "UPDATE messages SET keywords_json='{}'"},
        {"sidecar_time_not_a_date", "UPDATE messages SET sidecar_json='{\"received_at\":\"yesterday\"}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.changes);
        auto row = message_rows::message_row(profile_.store(), id(7));
        ASSERT_FALSE(row);
        const auto* sql = row.error().get_if<StoreError::Sql>();
        ASSERT_NE(sql, nullptr) << row.error().diagnostic();
        EXPECT_EQ(sql->error.kind, sqlite::ErrorKind::conversion);
    }
}

// The readers serve other statements too: each column they fall back on when the richer one is absent.
TEST_F(MessageRows, ReceivedTimeByTheColumnsAStatementSelects) {
    seed("UPDATE messages SET sidecar_json='{\"received_at\":\"2023-11-14T22:13:20.5Z\"}'");
    const struct {
        const char* name;
        std::string sql;
        std::string want;
    } cases[] = {
        {"precise_column",
         "SELECT received_at,json_extract(sidecar_json,'$.received_at') AS precise_received_at "
         "FROM messages",
         "2023-11-14T22:13:20.500Z"},
        {"precise_column_null", "SELECT received_at,NULL AS precise_received_at,sidecar_json FROM messages",
         "2023-11-14T22:13:20Z"},
        {"sidecar_column", "SELECT received_at,sidecar_json FROM messages", "2023-11-14T22:13:20.500Z"},
        {"whole_seconds_only", "SELECT received_at FROM messages", "2023-11-14T22:13:20Z"},
        {"seconds_beyond_the_calendar", "SELECT 253402300800 AS received_at",
         "Integer 253402300800 out of range at index 0"},
    };
    auto connection = profile_.store().read_connection();
    ASSERT_TRUE(connection);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto statement = (*connection)->prepare(c.sql);
        ASSERT_TRUE(statement) << statement.error().message;
        ASSERT_TRUE(statement->step().value_or(false));
        auto received = message_rows::received_at_from_row(*statement);
        EXPECT_EQ(received ? text::format_rfc3339(*received) : received.error().message, c.want);
    }
}

TEST_F(MessageRows, StatementWithoutTheDisplayColumnReportsTheStoredFolder) {
    seed("INSERT INTO message_folders(message_id,folder_id) VALUES(7,2)");
    auto connection = profile_.store().read_connection();
    ASSERT_TRUE(connection);
    auto statement = statements::prepare(
        **connection,
        "SELECT " + std::string(message_rows::message_row_columns) + " FROM messages WHERE id=?1", id(7));
    ASSERT_TRUE(statement) << statement.error().message;
    ASSERT_TRUE(statement->step().value_or(false));
    auto row = message_rows::message_row_from_row(*statement);
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->folder_id, id(1));
}

}  // namespace
}  // namespace quorvane::store
