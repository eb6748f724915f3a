#include <quorvane/store/statements.hpp>

#include <gtest/gtest.h>

#include "statements_fixture.hpp"

#include <functional>
#include <set>

namespace quorvane::store {
namespace {

using testing::digest;
using testing::digest_literal;
using testing::id;
using testing::ProfileStore;
using testing::show;

template <class T>
std::string show(const std::optional<T>& value);

std::string show(const remote::BlobAndThread& row) {
    return show(row.blob_hash) + "|" + show(row.thread_id);
}
std::string show(const remote::FolderSyncState& row) {
    return show(row.account_id) + "|" + show(row.remote_id) + "|" + show(row.sync_token);
}
std::string show(const remote::MessageByRemote& row) {
    return show(row.id) + "|" + show(row.folder_id) + "|" + show(row.pending_submission);
}
std::string show(const collaboration::EventRow& row) {
    return show(row.id) + "|" + show(row.ical_blob_hash);
}
std::string show(const collaboration::CalendarRow& row) {
    return show(row.id) + "|" + show(row.sync_token);
}
std::string show(const event_transfers::EventBlobAndRemote& row) {
    return show(row.ical_blob_hash) + "|" + show(row.remote_id);
}
std::string show(const event_transfers::EventRow& row) {
    return show(row.id) + "|" + show(row.ical_blob_hash);
}
std::string show(const draft_replay::MessageRemoteRef& row) {
    return show(row.remote_id) + "|" + show(row.remote_rev);
}
std::string show(const trash::TrashDestination& row) {
    return show(row.trash_id) + "|" + show(row.full_path);
}
std::string show(const transfer_projection::SourceMessageRefs& row) {
    return show(row.account_id) + "|" + show(row.remote_id) + "|" + show(row.blob_hash) + "|" +
           show(row.thread_id);
}
template <class T>
std::string show(const std::optional<T>& value) {
    return value ? show(*value) : std::string("none");
}
template <class T>
std::string show(const std::expected<T, StoreError>& value) {
    if (!value) return "error: " + value.error().diagnostic();
    return show(*value);
}

constexpr std::string_view no_rows = "error: Sql(Query returned no rows)";

// Accounts: 1 IMAP, 2 Local Folders, 3 Exchange with scheduling, 4 workspace without it, 5 Gmail with
// it, 6 IMAP with it, 7 workspace never synchronised.
void seed(const ProfileStore& profile) {
    for (const auto& [account, kind] : std::initializer_list<std::pair<int, const char*>>{{1, "imap"},
                                                                                          {2, "local"},
                                                                                          {3, "ews"},
                                                                                          {4, "vantrel"},
                                                                                          {5, "gmail"},
                                                                                          {6, "imap"},
                                                                                          {7, "vantrel"}}) {
        profile.add_account(account, kind);
    }
    profile.exec(
        "UPDATE accounts SET capabilities_json='{\"scheduling\":true}' WHERE id IN(3,5,6);"
        "UPDATE accounts SET capabilities_json='{\"scheduling\":false}' WHERE id=4;");
    profile.add_blob(1, 1);
    profile.add_blob(2, 0);
    profile.exec(
        "INSERT INTO local_ops(id,account_id,kind,payload_json,state,last_error,created_at) VALUES"
        " (50,1,'\"DeleteFolder\"','{}','inflight',NULL,0),(51,3,'\"UpsertEvent\"','{}','done',NULL,0),"
        " (52,3,'\"UpsertContact\"','{}','failed','Collaboration revision conflict; local content "
        "retained',0),"
        " (53,5,'\"DeleteEvent\"','{}','pending',NULL,0),(54,6,'\"UpsertEvent\"','{}','inflight',NULL,0),"
        " (55,4,'\"UpsertTask\"','{}','failed','Invalid collaboration replay target',0);"
        "INSERT INTO folders(id,account_id,parent_id,name,full_path,role,remote_id,sync_token,is_virtual,"
        "pending_purge) VALUES"
        " (9,1,NULL,'Sent','Sent',      'sent',  'f-vsent',   NULL,1,NULL),"
        " (10,1,NULL,'Inbox','Inbox',   'inbox', 'f-inbox',   NULL,0,NULL),"
        " (11,1,NULL,'Drafts','Drafts', 'drafts','f-drafts',  NULL,0,NULL),"
        " (12,1,NULL,'Sent','Sent',     'sent',  'f-sent-a',  NULL,0,NULL),"
        " (13,1,NULL,'Sent','Sent',     'sent',  'f-sent-b',  NULL,0,NULL),"
        " (14,1,NULL,'Trash','Trash',   'trash', 'f-trash',   NULL,0,NULL),"
        " (15,1,NULL,'Archive','Archive',NULL,   'f-archive', NULL,0,NULL),"
        " (16,1,15,'2020','Archive/2020',NULL,   'f-2020',    NULL,0,NULL),"
        " (17,1,16,'Old','Archive/2020/Old',NULL,'f-old',     NULL,0,50),"
        " (18,1,NULL,'Drafts','Drafts', 'drafts','f-vdrafts', NULL,1,NULL),"
        " (19,2,NULL,'Drafts','Drafts', 'drafts','l-drafts',  NULL,0,NULL),"
        " (20,3,NULL,'Inbox','Inbox',   'inbox', 'e-inbox',   'tok',0,NULL),"
        " (21,3,NULL,'Trash','Trash',   'trash', 'e-vtrash',  NULL,1,NULL),"
        " (22,3,NULL,'Trash','Trash',   'trash', 'e-trash',   NULL,0,50),"
        " (23,3,NULL,'Inbox','Inbox',   NULL,    NULL,        NULL,0,NULL);"
        "INSERT INTO threads(id,account_id,remote_thread_id) VALUES(30,1,'t-1'),(31,1,'t-1'),(32,2,NULL);"
        "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES"
        " (80,'\"MoveMessages\"','{}','{}','running',0,0),(81,'\"MoveMessages\"','{}','{}','done',0,0);"
        "INSERT INTO categories(id,name,colour) VALUES(1,'Red','#ff0000');");
    profile.exec(
        "INSERT INTO messages(id,account_id,folder_id,remote_id,remote_rev,blob_hash,thread_id,received_at,"
        "from_json,flagged,sidecar_json,in_flight_job_id) VALUES"
        " (100,1,10,'m-1','r-1'," +
        digest_literal(1) +
        ",30,0,'[]',0,'{\"submission\":\"5\"}',NULL),"
        " (101,1,10,'m-2',NULL,NULL,NULL,0,'[]',1,'{\"discarded\":1}',NULL),"
        " (102,2,19,NULL,NULL," +
        digest_literal(2) +
        ",32,0,'[]',0,NULL,80),"
        " (103,1,10,'m-3',NULL,NULL,30,0,'[]',0,NULL,NULL),"
        " (104,2,19,'l-1',NULL," +
        digest_literal(2) +
        ",32,0,'[]',0,NULL,81);"
        "INSERT INTO message_categories(message_id,category_id) VALUES(103,1);"
        "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) VALUES"
        " (80,1,'message',102," +
        digest_literal(2) + ",'verified'),(80,2,'message',102," + digest_literal(2) +
        ",'imported'),(81,1,'message',104," + digest_literal(2) +
        ",'verified');"
        "INSERT INTO calendars(id,account_id,name,colour,remote_id,sync_token) VALUES"
        " (40,3,'Work','#1',  'cal-1','ct'),(41,3,'Home','#2','cal-2',NULL);"
        "INSERT INTO events(id,calendar_id,remote_id,uid,master_id,ical_blob_hash,start_utc,end_utc) VALUES"
        " (60,40,'ev-1','u1',NULL," +
        digest_literal(1) +
        ",0,0),(61,40,'ev-2','u2',60,NULL,0,0),"
        " (62,41,NULL,'u3',NULL," +
        digest_literal(1) +
        ",0,0);"
        "INSERT INTO task_lists(id,account_id,remote_id,name) VALUES(70,1,'tl','Tasks');"
        "INSERT INTO tasks(id,list_id,uid,vtodo_blob_hash,title,status,data_json) VALUES(71,70,'tu'," +
        digest_literal(1) +
        ",'T','NeedsAction','{\"a\":1}');"
        "INSERT INTO mobile_account_policy(account_id,mail_days) VALUES(1,90);");
}

struct Case {
    const char* name;
    std::function<std::string(sqlite::Connection&)> run;
    std::string want;
};

void run_cases(const ProfileStore& profile, std::span<const Case> cases) {
    auto connection = profile.store().read_connection();
    ASSERT_TRUE(connection) << connection.error().diagnostic();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(**connection), c.want);
    }
}

TEST(QueryRow, Contract) {
    ProfileStore profile;
    seed(profile);
    using statements::query_row;
    auto render = [](auto row) -> std::string {
        if (!row) return "error: " + row.error().message;
        return std::apply([](const auto&... v) { return ((show(v) + ";") + ...); }, *row);
    };
    const Case cases[] = {
        {"first row only, columns in order",
         [&](auto& c) {
             return render(
                 query_row<std::int64_t, std::string>(c, "SELECT id,name FROM folders ORDER BY id"));
         },
         "9;'Sent';"},
        {"no row",
         [&](auto& c) { return render(query_row<std::int64_t>(c, "SELECT id FROM folders WHERE id=0")); },
         "error: Query returned no rows"},
        {"a second statement is refused",
         [&](auto& c) { return render(query_row<std::int64_t>(c, "SELECT 1; SELECT 2")); },
         "error: Multiple statements provided"},
        {"a trailing semicolon is one statement",
         [&](auto& c) { return render(query_row<std::int64_t>(c, "SELECT 1;  \n")); }, "1;"},
        {"fewer values than parameters",
         [&](auto& c) { return render(query_row<std::int64_t>(c, "SELECT ?1+?2", std::int64_t{1})); },
         "error: Wrong number of parameters passed to query. Got 1, needed 2"},
        {"more values than parameters is a binding failure",
         [&](auto& c) {
             auto row = query_row<std::int64_t>(c, "SELECT ?1", std::int64_t{1}, std::int64_t{2});
             return row ? std::string("row") : std::to_string(row.error().primary_code());
         },
         "25"},
        {"NULL where an integer is read",
         [&](auto& c) { return render(query_row<std::int64_t>(c, "SELECT NULL")); },
         "error: Invalid column type Null at index: 0, name: NULL"},
        {"count above 65535", [&](auto& c) { return render(query_row<std::uint16_t>(c, "SELECT 65536")); },
         "error: Integer 65536 out of range at index 0"},
        {"count below 0", [&](auto& c) { return render(query_row<std::uint16_t>(c, "SELECT -1")); },
         "error: Integer -1 out of range at index 0"},
        {"count at its limit", [&](auto& c) { return render(query_row<std::uint16_t>(c, "SELECT 65535")); },
         "65535;"},
        {"an empty BLOB is empty bytes",
         [&](auto& c) { return render(query_row<sqlite::Bytes>(c, "SELECT X''")); }, "<0 bytes>;"},
        {"text is not bytes",
         [&](auto& c) { return render(query_row<std::optional<sqlite::Bytes>>(c, "SELECT 'x'")); },
         "error: Invalid column type Text at index: 0, name: 'x'"},
        {"the first failing column ends the read",
         [&](auto& c) { return render(query_row<std::int64_t, std::int64_t>(c, "SELECT 'a',NULL")); },
         "error: Invalid column type Text at index: 0, name: 'a'"},
    };
    run_cases(profile, cases);
}

// The write side of the same helper: the parameter and statement checks hold for execute too, and it
// answers the rows the statement changed.
TEST(Execute, Contract) {
    ProfileStore profile;
    seed(profile);
    auto connection = profile.store().write_connection();
    ASSERT_TRUE(connection) << connection.error().diagnostic();
    using statements::execute;
    auto render = [](std::expected<std::int64_t, sqlite::Error> changed) {
        return changed ? std::to_string(*changed) : "error: " + changed.error().message;
    };
    const struct {
        const char* name;
        std::function<std::expected<std::int64_t, sqlite::Error>(sqlite::Connection&)> run;
        std::string want;
    } cases[] = {
        {"changed rows",
         [](auto& c) {
             return execute(c, "UPDATE folders SET sort_order=?2 WHERE account_id=?1", id(1),
                            std::int64_t{4});
         },
         "10"},
        {"nothing changed",
         [](auto& c) { return execute(c, "UPDATE folders SET sort_order=1 WHERE id=?1", id(999)); }, "0"},
        {"fewer values than parameters",
         [](auto& c) { return execute(c, "UPDATE folders SET sort_order=?2 WHERE id=?1", id(9)); },
         "error: Wrong number of parameters passed to query. Got 1, needed 2"},
        {"a second statement is refused",
         [](auto& c) { return execute(c, "UPDATE folders SET sort_order=0; DELETE FROM folders"); },
         "error: Multiple statements provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.run(**connection)), c.want);
    }
    EXPECT_EQ(testing::rows_of(**connection, "SELECT count(*) FROM folders WHERE sort_order=4"), "10");
}

TEST(FixedStatements, RemoteAndCaches) {
    ProfileStore profile;
    seed(profile);
    profile.exec("INSERT INTO settings(key,value_json) VALUES('internal.all_headers.v1.1','true')");
    const Case cases[] = {
        {"message_blob_hash", [](auto& c) { return show(remote::message_blob_hash(c, id(100))); },
         "<32 bytes>"},
        {"message_blob_hash of a message without content",
         [](auto& c) { return show(remote::message_blob_hash(c, id(101))); },
         "error: Sql(Invalid column type Null at index: 0, name: blob_hash)"},
        {"message_blob_hash without a row",
         [](auto& c) { return show(remote::message_blob_hash(c, id(999))); }, std::string(no_rows)},
        {"message_blob_and_thread", [](auto& c) { return show(remote::message_blob_and_thread(c, id(100))); },
         "<32 bytes>|30"},
        {"message_blob_and_thread with a NULL thread is a column failure",
         [](auto& c) { return show(remote::message_blob_and_thread(c, id(101))); },
         "error: Sql(Invalid column type Null at index: 1, name: thread_id)"},
        {"mobile_cache::message_blob_and_thread reads the same row",
         [](auto& c) { return show(mobile_cache::message_blob_and_thread(c, id(100))); }, "<32 bytes>|30"},
        {"folder_sync_state", [](auto& c) { return show(remote::folder_sync_state(c, id(20))); },
         "3|'e-inbox'|'tok'"},
        {"folder_sync_state of a virtual folder",
         [](auto& c) { return show(remote::folder_sync_state(c, id(18))); }, "error: NotFound"},
        {"folder_sync_state with a NULL server id",
         [](auto& c) { return show(remote::folder_sync_state(c, id(23))); },
         "error: Sql(Invalid column type Null at index: 1, name: remote_id)"},
        {"message_by_remote_id with a submission",
         [](auto& c) { return show(remote::message_by_remote_id(c, id(1), "m-1")); }, "100|10|true"},
        {"message_by_remote_id without one",
         [](auto& c) { return show(remote::message_by_remote_id(c, id(1), "m-2")); }, "101|10|false"},
        {"message_by_remote_id absent",
         [](auto& c) { return show(remote::message_by_remote_id(c, id(3), "m-1")); }, "none"},
        {"setting_exists",
         [](auto& c) { return show(remote::setting_exists(c, "internal.account_sequence")); }, "false"},
        {"setting_exists with the row",
         [](auto& c) { return show(remote::setting_exists(c, "internal.all_headers.v1.1")); }, "true"},
        {"setting_exists compares the whole key",
         [](auto& c) { return show(remote::setting_exists(c, "internal.all_headers.v1.")); }, "false"},
        {"account_is_unsynced without messages or tokens",
         [](auto& c) { return show(remote::account_is_unsynced(c, id(7))); }, "true"},
        {"account_is_unsynced with a folder token and no messages",
         [](auto& c) { return show(remote::account_is_unsynced(c, id(3))); }, "false"},
        {"account_is_unsynced with messages",
         [](auto& c) { return show(remote::account_is_unsynced(c, id(1))); }, "false"},
        {"thread_by_remote_id takes the lowest",
         [](auto& c) { return show(remote::thread_by_remote_id(c, id(1), "t-1")); }, "30"},
        {"thread_by_remote_id absent",
         [](auto& c) { return show(remote::thread_by_remote_id(c, id(1), "t-2")); }, "none"},
        {"message_id_by_remote", [](auto& c) { return show(remote::message_id_by_remote(c, id(1), "m-3")); },
         "103"},
        {"message_id_by_remote in another account",
         [](auto& c) { return show(remote::message_id_by_remote(c, id(2), "m-3")); }, "none"},
        {"new_staging_id",
         [](auto& c) {
             auto first = content_cache::new_staging_id(c);
             auto second = content_cache::new_staging_id(c);
             if (!first || !second) return std::string("error");
             const bool hex = first->find_first_not_of("0123456789abcdef") == std::string::npos;
             return std::to_string(first->size()) + (hex ? " hex" : " not hex") +
                    (*first != *second ? " distinct" : " repeated");
         },
         "32 hex distinct"},
        {"blob_retained with references", [](auto& c) { return show(blobs::blob_retained(c, digest(1))); },
         "true"},
        {"blob_retained at count 0", [](auto& c) { return show(blobs::blob_retained(c, digest(2))); },
         "false"},
        {"blob_retained unknown", [](auto& c) { return show(blobs::blob_retained(c, digest(3))); }, "false"},
        {"mobile_mail_days", [](auto& c) { return show(mail_download::mobile_mail_days(c, id(1))); }, "90"},
        {"mobile_mail_days without a policy",
         [](auto& c) { return show(mail_download::mobile_mail_days(c, id(3))); }, "none"},
        {"folder_path_taken by another folder",
         [](auto& c) { return show(folders::folder_path_taken(c, id(1), "Archive/2020", id(15))); }, "16"},
        {"folder_path_taken by the folder itself",
         [](auto& c) { return show(folders::folder_path_taken(c, id(1), "Archive/2020", id(16))); }, "none"},
        {"source_message_refs",
         [](auto& c) { return show(transfer_projection::source_message_refs(c, id(100))); },
         "1|'m-1'|<32 bytes>|30"},
        {"source_message_refs of a gone row",
         [](auto& c) { return show(transfer_projection::source_message_refs(c, id(999))); }, "none"},
        {"source_message_refs with a NULL server id",
         [](auto& c) { return show(transfer_projection::source_message_refs(c, id(102))); },
         "error: Sql(Invalid column type Null at index: 1, name: remote_id)"},
    };
    run_cases(profile, cases);
}

TEST(FixedStatements, Messages) {
    ProfileStore profile;
    seed(profile);
    const Case cases[] = {
        {"message_remote_id", [](auto& c) { return show(messages::message_remote_id(c, id(100))); }, "'m-1'"},
        {"message_remote_id NULL", [](auto& c) { return show(messages::message_remote_id(c, id(102))); },
         "none"},
        {"message_remote_id without a row",
         [](auto& c) { return show(messages::message_remote_id(c, id(999))); }, std::string(no_rows)},
        {"message_is_protected: plain",
         [](auto& c) { return show(messages::message_is_protected(c, id(100))); }, "false"},
        {"message_is_protected: flagged",
         [](auto& c) { return show(messages::message_is_protected(c, id(101))); }, "true"},
        {"message_is_protected: Local Folders",
         [](auto& c) { return show(messages::message_is_protected(c, id(102))); }, "true"},
        {"message_is_protected: category",
         [](auto& c) { return show(messages::message_is_protected(c, id(103))); }, "true"},
        {"remote_id_taken by the message itself",
         [](auto& c) { return show(messages::remote_id_taken(c, id(1), "m-1", id(100))); }, "false"},
        {"remote_id_taken by another message",
         [](auto& c) { return show(messages::remote_id_taken(c, id(1), "m-1", id(103))); }, "true"},
        {"verified_move_exists",
         [](auto& c) {
             return show(messages::verified_move_exists(c, id(80), 1, id(102), "\"MoveMessages\""));
         },
         "true"},
        {"verified_move_exists: item not verified",
         [](auto& c) {
             return show(messages::verified_move_exists(c, id(80), 2, id(102), "\"MoveMessages\""));
         },
         "false"},
        {"verified_move_exists: bare kind name",
         [](auto& c) { return show(messages::verified_move_exists(c, id(80), 1, id(102), "MoveMessages")); },
         "false"},
        {"verified_move_exists: job done",
         [](auto& c) {
             return show(messages::verified_move_exists(c, id(81), 1, id(104), "\"MoveMessages\""));
         },
         "false"},
        {"draft_discarded set", [](auto& c) { return show(outbound::draft_discarded(c, id(101))); }, "true"},
        {"draft_discarded missing member",
         [](auto& c) { return show(outbound::draft_discarded(c, id(100))); }, "false"},
        {"draft_discarded without a row", [](auto& c) { return show(outbound::draft_discarded(c, id(999))); },
         std::string(no_rows)},
        {"account_is_ews", [](auto& c) { return show(outbound::account_is_ews(c, id(3))); }, "true"},
        {"account_is_ews of IMAP", [](auto& c) { return show(outbound::account_is_ews(c, id(1))); }, "false"},
        {"account_is_ews without a row", [](auto& c) { return show(outbound::account_is_ews(c, id(99))); },
         std::string(no_rows)},
        {"deletion_target_valid: purged folder without role",
         [](auto& c) {
             return show(outbound::deletion_target_valid(c, id(17), id(1), "f-old", true, id(50)));
         },
         "true"},
        {"deletion_target_valid: another operation",
         [](auto& c) {
             return show(outbound::deletion_target_valid(c, id(17), id(1), "f-old", true, id(51)));
         },
         "false"},
        {"deletion_target_valid: folder with a role in purge mode",
         [](auto& c) {
             return show(outbound::deletion_target_valid(c, id(22), id(3), "e-trash", true, id(50)));
         },
         "false"},
        {"deletion_target_valid: real Trash",
         [](auto& c) {
             return show(outbound::deletion_target_valid(c, id(14), id(1), "f-trash", false, id(50)));
         },
         "true"},
        {"deletion_target_valid: virtual Trash",
         [](auto& c) {
             return show(outbound::deletion_target_valid(c, id(21), id(3), "e-vtrash", false, id(50)));
         },
         "false"},
    };
    run_cases(profile, cases);
}

TEST(FixedStatements, FoldersOfReplayAndTrash) {
    ProfileStore profile;
    seed(profile);
    const Case cases[] = {
        {"draft_replay::drafts_folder_remote_id",
         [](auto& c) { return show(draft_replay::drafts_folder_remote_id(c, id(11), id(1))); }, "'f-drafts'"},
        {"draft_replay::drafts_folder_remote_id accepts a virtual folder",
         [](auto& c) { return show(draft_replay::drafts_folder_remote_id(c, id(18), id(1))); },
         "'f-vdrafts'"},
        {"draft_replay::drafts_folder_remote_id of another role",
         [](auto& c) { return show(draft_replay::drafts_folder_remote_id(c, id(10), id(1))); }, "none"},
        {"send_replay::drafts_folder_remote_id refuses a virtual folder",
         [](auto& c) { return show(send_replay::drafts_folder_remote_id(c, id(18), id(1))); },
         std::string(no_rows)},
        {"send_replay::drafts_folder_remote_id",
         [](auto& c) { return show(send_replay::drafts_folder_remote_id(c, id(11), id(1))); }, "'f-drafts'"},
        {"message_remote_ref", [](auto& c) { return show(draft_replay::message_remote_ref(c, id(100))); },
         "'m-1'|'r-1'"},
        {"message_remote_ref without server id",
         [](auto& c) { return show(draft_replay::message_remote_ref(c, id(102))); }, "none|none"},
        {"message_remote_ref without a row",
         [](auto& c) { return show(draft_replay::message_remote_ref(c, id(999))); }, std::string(no_rows)},
        {"is_server_drafts_folder",
         [](auto& c) { return show(draft_replay::is_server_drafts_folder(c, id(11), id(1), "f-drafts")); },
         "true"},
        {"is_server_drafts_folder: other server id",
         [](auto& c) { return show(draft_replay::is_server_drafts_folder(c, id(11), id(1), "f-other")); },
         "false"},
        {"is_server_drafts_folder: virtual",
         [](auto& c) { return show(draft_replay::is_server_drafts_folder(c, id(18), id(1), "f-vdrafts")); },
         "false"},
        {"is_server_drafts_folder: Local Folders",
         [](auto& c) { return show(draft_replay::is_server_drafts_folder(c, id(19), id(2), "l-drafts")); },
         "false"},
        {"sent_folder_id takes the lowest real one",
         [](auto& c) { return show(send_replay::sent_folder_id(c, id(1))); }, "12"},
        {"sent_folder_id without one", [](auto& c) { return show(send_replay::sent_folder_id(c, id(3))); },
         "error: Conflict(\"Sent folder is not available yet\")"},
        {"relocated_full_path of a top-level folder",
         [](auto& c) { return show(trash::relocated_full_path(c, id(15), "Old")); }, "'Old'"},
        {"relocated_full_path under a parent",
         [](auto& c) { return show(trash::relocated_full_path(c, id(17), "Older")); },
         "'Archive/2020/Older'"},
        {"relocated_full_path without a row",
         [](auto& c) { return show(trash::relocated_full_path(c, id(999), "X")); }, std::string(no_rows)},
        {"trash_destination", [](auto& c) { return show(trash::trash_destination(c, id(17), id(1))); },
         "14|'Trash/Old'"},
        {"trash_destination when the only real Trash is pending purge",
         [](auto& c) { return show(trash::trash_destination(c, id(20), id(3))); }, std::string(no_rows)},
        {"trash_destination of another account's folder",
         [](auto& c) { return show(trash::trash_destination(c, id(20), id(1))); }, std::string(no_rows)},
    };
    run_cases(profile, cases);
}

TEST(FixedStatements, Collaboration) {
    ProfileStore profile;
    seed(profile);
    const Case cases[] = {
        {"task_data_json", [](auto& c) { return show(collaboration::task_data_json(c, id(71))); },
         "'{\"a\":1}'"},
        {"task_data_json without a row",
         [](auto& c) { return show(collaboration::task_data_json(c, id(999))); }, std::string(no_rows)},
        {"collaboration::event_by_remote_id",
         [](auto& c) { return show(collaboration::event_by_remote_id(c, id(40), "ev-1")); }, "60|<32 bytes>"},
        {"collaboration::event_by_remote_id with a NULL hash",
         [](auto& c) { return show(collaboration::event_by_remote_id(c, id(40), "ev-2")); }, "61|none"},
        {"collaboration::event_by_remote_id new",
         [](auto& c) { return show(collaboration::event_by_remote_id(c, id(40), "ev-9")); }, "none"},
        {"calendar_by_remote_id",
         [](auto& c) { return show(collaboration::calendar_by_remote_id(c, id(3), "cal-1")); }, "40|'ct'"},
        {"calendar_by_remote_id gone",
         [](auto& c) { return show(collaboration::calendar_by_remote_id(c, id(3), "cal-9")); },
         "error: Conflict(\"Calendar is no longer in the catalog\")"},
        {"calendar_id_by_remote",
         [](auto& c) { return show(collaboration::calendar_id_by_remote(c, id(3), "cal-2")); }, "41"},
        {"calendar_id_by_remote new",
         [](auto& c) { return show(collaboration::calendar_id_by_remote(c, id(1), "cal-2")); }, "none"},
        {"has_pending_event_ops ignores done",
         [](auto& c) { return show(collaboration::has_pending_event_ops(c, id(3))); }, "false"},
        {"has_pending_event_ops counts pending",
         [](auto& c) { return show(collaboration::has_pending_event_ops(c, id(5))); }, "true"},
        {"has_pending_event_ops counts inflight",
         [](auto& c) { return show(collaboration::has_pending_event_ops(c, id(6))); }, "true"},
        {"has_pending_event_ops ignores other kinds",
         [](auto& c) { return show(collaboration::has_pending_event_ops(c, id(4))); }, "false"},
        {"has_pending_ops counts contacts refused by a revision conflict",
         [](auto& c) {
             return show(collaboration::has_pending_ops(c, id(3), "\"UpsertContact\"", "\"DeleteContact\""));
         },
         "true"},
        {"has_pending_ops compares the stored text with its quotes",
         [](auto& c) {
             return show(collaboration::has_pending_ops(c, id(3), "UpsertContact", "DeleteContact"));
         },
         "false"},
        {"has_pending_ops ignores tasks its claim settled as failed",
         [](auto& c) {
             return show(collaboration::has_pending_ops(c, id(4), "\"UpsertTask\"", "\"DeleteTask\""));
         },
         "false"},
        {"account_is_remote", [](auto& c) { return show(collections::account_is_remote(c, id(1))); }, "true"},
        {"account_is_remote of Local Folders",
         [](auto& c) { return show(collections::account_is_remote(c, id(2))); }, "false"},
        {"account_is_remote without a row",
         [](auto& c) { return show(collections::account_is_remote(c, id(99))); }, std::string(no_rows)},
        {"server_sends_cancellations: Exchange with scheduling",
         [](auto& c) { return show(collections::server_sends_cancellations(c, id(3))); }, "true"},
        {"server_sends_cancellations: workspace without scheduling",
         [](auto& c) { return show(collections::server_sends_cancellations(c, id(4))); }, "false"},
        {"server_sends_cancellations: Gmail with scheduling",
         [](auto& c) { return show(collections::server_sends_cancellations(c, id(5))); }, "true"},
        {"server_sends_cancellations: IMAP whatever its capabilities",
         [](auto& c) { return show(collections::server_sends_cancellations(c, id(6))); }, "false"},
        {"server_sends_cancellations: workspace without capabilities",
         [](auto& c) { return show(collections::server_sends_cancellations(c, id(7))); }, "false"},
        {"event_has_exceptions", [](auto& c) { return show(collections::event_has_exceptions(c, id(60))); },
         "true"},
        {"event_has_exceptions of an exception",
         [](auto& c) { return show(collections::event_has_exceptions(c, id(61))); }, "false"},
        {"event_blob_and_remote_id",
         [](auto& c) { return show(event_transfers::event_blob_and_remote_id(c, id(60), id(40))); },
         "<32 bytes>|'ev-1'"},
        {"event_blob_and_remote_id in another calendar",
         [](auto& c) { return show(event_transfers::event_blob_and_remote_id(c, id(60), id(41))); }, "none"},
        {"event_blob_and_remote_id with a NULL server id",
         [](auto& c) { return show(event_transfers::event_blob_and_remote_id(c, id(62), id(41))); },
         "error: Sql(Invalid column type Null at index: 1, name: remote_id)"},
        {"event_transfers::event_by_remote_id",
         [](auto& c) { return show(event_transfers::event_by_remote_id(c, id(40), "ev-1")); },
         "60|<32 bytes>"},
        {"event_transfers::event_by_remote_id requires the hash",
         [](auto& c) { return show(event_transfers::event_by_remote_id(c, id(40), "ev-2")); },
         "error: Sql(Invalid column type Null at index: 1, name: ical_blob_hash)"},
        {"event_transfers::event_by_remote_id absent",
         [](auto& c) { return show(event_transfers::event_by_remote_id(c, id(41), "ev-1")); }, "none"},
    };
    run_cases(profile, cases);
}

TEST(FixedStatements, LoadEventMapsTheRowOrAnswersNotFound) {
    ProfileStore profile;
    seed(profile);
    auto connection = profile.store().read_connection();
    ASSERT_TRUE(connection);
    // The event reader belongs to the collections module; this one reads what the join adds.
    auto uid_and_account = [](const sqlite::Statement& row) -> std::expected<std::string, sqlite::Error> {
        auto uid = row.get<std::string>("uid");
        if (!uid) return std::unexpected(uid.error());
        auto account = row.get<std::int64_t>("account_id");
        if (!account) return std::unexpected(account.error());
        return *uid + "@" + std::to_string(*account);
    };
    EXPECT_EQ(show(collections::load_event(**connection, id(61), uid_and_account)), "'u2@3'");
    EXPECT_EQ(show(collections::load_event(**connection, id(999), uid_and_account)), "error: NotFound");
}

}  // namespace
}  // namespace quorvane::store
