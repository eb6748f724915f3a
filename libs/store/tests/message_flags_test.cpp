#include <quorvane/store/messages.hpp>

#include <quorvane/contracts/transfer_plan.hpp>
#include <quorvane/store/records/conventions.hpp>

#include "messages_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::Sample;

// Server account 2 (Inbox 7, virtual Outbox 8, Archive 10) with messages 1 and 2 in its Inbox, server
// account 3 (Inbox 9) with message 3, and message 4 imported into Local Folders' Inbox. All unseen.
class MessageFlags : public testing::MailStore {
  protected:
    void SetUp() override {
        MailStore::SetUp();
        exec(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
            "VALUES(3,'graph','G','g@example.test','#000000','{}',0);"
            "INSERT INTO folders(id,account_id,name,full_path,remote_id) VALUES(9,3,'Inbox','Inbox','in3'),"
            "(10,2,'Archive','Archive','arch')");
        insert(2, 7, Sample{.subject = "one", .received = 1}, "r1");
        insert(2, 7, Sample{.subject = "two", .received = 2}, "r2");
        insert(3, 9, Sample{.subject = "three", .received = 3}, "r3");
        import(1, Sample{.subject = "four", .received = 4});
        exec(
            "UPDATE messages SET remote_rev='v1' WHERE id=1;"
            "UPDATE folders SET unread_count=2 WHERE id=7; UPDATE folders SET unread_count=1 WHERE id IN "
            "(9,1)");
    }

    std::string flags(std::initializer_list<std::int64_t> ids, const records::FlagsPatch& patch,
                      bool queue) const {
        std::vector<contracts::LocalId> list;
        for (auto i : ids)
            list.push_back(id(i));
        auto changed = messages::set_message_flags(store_, list, patch, queue);
        if (!changed) return changed.error().diagnostic();
        std::string out = "accounts:";
        for (const auto& a : *changed)
            out += " " + a.to_string();
        return out;
    }

    std::string unread() const {
        return query(
            "SELECT group_concat(id||'='||unread_count,' ') FROM (SELECT id,unread_count FROM folders "
            "WHERE id IN (1,7,8,9,10) ORDER BY id)");
    }
    std::string queued() const {
        return query("SELECT id,account_id,kind,state,payload_json FROM local_ops ORDER BY id");
    }

    static constexpr records::FlagsPatch seen{.seen = true};
};

TEST_F(MessageFlags, SeenChangesTheUnreadCountsOfEveryFolderShowingIt) {
    exec("INSERT INTO message_folders(message_id,folder_id) VALUES(2,10)");
    auto changes = store_.subscribe_changes();
    EXPECT_EQ(flags({2, 1, 2}, seen, false), "accounts: 2");
    EXPECT_EQ(unread(), "1=1 7=0 8=0 9=1 10=0");
    EXPECT_EQ(drain(changes), (std::vector<StoreChange>{{.folder_id = std::nullopt,
                                                         .ids = {id(1), id(2)},
                                                         .account_id = id(2),
                                                         .action = ChangeAction::Changed,
                                                         .area = ChangeArea::Messages}}));
    // Unseen again: the counters go up by one per message; the totals never move.
    EXPECT_EQ(flags({2}, {.seen = false}, false), "accounts: 2");
    EXPECT_EQ(unread(), "1=1 7=1 8=0 9=1 10=1");
    EXPECT_EQ(query("SELECT group_concat(total_count) FROM folders WHERE total_count>0"), "1");  // the import

    // A queued send shows in the virtual Outbox, not in its own folder.
    exec("INSERT INTO message_folders(message_id,folder_id) VALUES(1,8); UPDATE folders SET unread_count=0");
    EXPECT_EQ(flags({1}, {.seen = false}, false), "accounts: 2");
    EXPECT_EQ(unread(), "1=0 7=0 8=1 9=0 10=0");
}

TEST_F(MessageFlags, NothingToChangeChangesNothing) {
    auto changes = store_.subscribe_changes();
    EXPECT_EQ(flags({1, 3}, {}, true), "accounts:");
    EXPECT_EQ(flags({1}, {.seen = false, .junk = false}, true), "accounts:");
    EXPECT_TRUE(drain(changes).empty());
    EXPECT_EQ(queued(), "");
}

TEST_F(MessageFlags, QueuedReplayOneRowPerServerAccount) {
    exec(
        "UPDATE messages SET "
        "sidecar_json=json_set(sidecar_json,'$.draft',json('{\"version\":1,\"revision\":2}')),"
        "draft=1 WHERE id=2");
    EXPECT_EQ(flags({4, 3, 2, 1}, {.flagged = true, .junk = false}, true), "accounts: 1 2 3");
    const std::string patch =
        R"("patch":{"seen":null,"flagged":true,"answered":null,"forwarded":null,"draft":null,"deleted":null,"junk":false}})";
    EXPECT_EQ(
        queued(),
        "1|2|\"SetFlags\"|pending|{\"version\":2,\"messages\":[{\"account_id\":\"2\",\"remote_id\":\"r1\","
        "\"remote_rev\":\"v1\"}],\"drafts\":[\"2\"]," +
            patch +
            "\n2|3|\"SetFlags\"|pending|{\"version\":1,\"messages\":[{\"account_id\":\"3\",\"remote_id\":"
            "\"r3\",\"remote_rev\":null}]," +
            patch);
}

TEST_F(MessageFlags, KeywordsAddThenRemoveInByteOrder) {
    exec("UPDATE messages SET keywords_json='[\"c\",\"a\"]' WHERE id=4");
    auto changes = store_.subscribe_changes();
    ASSERT_TRUE(messages::set_message_keywords(store_, id(4), {"b", "a", "$Label"}, {"a", "x"}));
    EXPECT_EQ(query("SELECT keywords_json FROM messages WHERE id=4"), "[\"$Label\",\"b\",\"c\"]");
    EXPECT_EQ(drain(changes), (std::vector<StoreChange>{{.folder_id = id(1),
                                                         .ids = {id(4)},
                                                         .account_id = id(1),
                                                         .action = ChangeAction::Changed,
                                                         .area = ChangeArea::Messages}}));
    EXPECT_EQ(queued(), "");
}

// Every refusal rolls the whole call back: no flag, counter, queued row or notice stays.
TEST_F(MessageFlags, Refusals) {
    const std::vector<std::int64_t> too_many(257, 1);
    const struct {
        const char* name;
        std::string seed;
        std::vector<std::int64_t> ids;
        records::FlagsPatch patch;
        bool queue;
        std::string want;
    } cases[] = {
        {"no_ids", "", {}, seen, false, "Invalid(\"Select between 1 and 256 messages\")"},
        {"repeats_count", "", too_many, seen, false, "Invalid(\"Select between 1 and 256 messages\")"},
        {"unknown_message", "", {1, 99}, seen, false, "NotFound"},
        {"held_by_a_job",
         "INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) "
         "VALUES(5,'x','{}','{}',0,0);"
         "UPDATE messages SET in_flight_job_id=5 WHERE id=2",
         {1, 2},
         seen,
         true,
         "Conflict(\"Message is being transferred; cancel its job or wait for completion\")"},
        {"draft_linked_to_a_send",
         "UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,'$.draft',json('{\"version\":1,"
         "\"revision\":1}'),'$.submission','7') WHERE id=2",
         {1, 2},
         seen,
         false,
         "Conflict(\"Draft is queued for sending or discard and cannot be edited\")"},
        {"draft_flag_cleared",
         "UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,'$.draft',json('{\"version\":1,"
         "\"revision\":1}')) WHERE id=2",
         {1, 2},
         {.draft = false},
         false,
         "Conflict(\"Use the draft send or discard operation\")"},
        {"draft_deleted",
         "UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,'$.draft',json('{\"version\":1,"
         "\"revision\":1}')) WHERE id=2",
         {1, 2},
         {.seen = true, .deleted = true},
         false,
         "Conflict(\"Use the draft send or discard operation\")"},
        {"no_server_id",
         "UPDATE messages SET remote_id='' WHERE id=3",
         {1, 3},
         seen,
         true,
         "Conflict(\"Message has no server mapping\")"},
        {"account_being_removed",
         "INSERT INTO settings(key,value_json) VALUES('internal.account_removal.3','1')",
         {1, 3},
         seen,
         true,
         "Conflict(\"This account is being removed\")"},
    };
    auto changes = store_.subscribe_changes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "UPDATE messages SET in_flight_job_id=NULL,draft=0,remote_id='r'||id WHERE id<4;"
            "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.draft','$.submission');"
            "DELETE FROM jobs; DELETE FROM settings WHERE key LIKE 'internal.account_removal.%'");
        if (!c.seed.empty()) exec(c.seed);
        std::vector<contracts::LocalId> list;
        for (auto i : c.ids)
            list.push_back(id(i));
        auto changed = messages::set_message_flags(store_, list, c.patch, c.queue);
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().diagnostic(), c.want);
        EXPECT_EQ(query("SELECT sum(seen)+sum(deleted) FROM messages"), "0");
        EXPECT_EQ(unread(), "1=1 7=2 8=0 9=1 10=0");
    }
    EXPECT_EQ(queued(), "");
    EXPECT_TRUE(drain(changes).empty());
    EXPECT_EQ(messages::set_message_keywords(store_, id(99), {"a"}, {}).error().diagnostic(), "NotFound");
}

class MessageDeletion : public MessageFlags {
  protected:
    std::string remove(std::int64_t message, ChangeAction action,
                       std::optional<messages::VerifiedMove> move = std::nullopt) const {
        // A document that differs from what was indexed: the entry goes with the sidecar's texts.
        const messages::SearchDocument stale{.subject = "reparsed differently"};
        auto done = messages::delete_moved_source(store_, id(message), stale, action, move);
        return done ? "ok" : done.error().diagnostic();
    }
};

TEST_F(MessageDeletion, RemovesRowEntryThreadAndReference) {
    // Message 5 shares message 1's thread and blob.
    exec(
        "INSERT INTO messages(id,account_id,folder_id,remote_id,fingerprint,blob_hash,thread_id,size,"
        "received_at,from_json,to_json,cc_json,bcc_json,reply_to_json,subject,snippet,attachments_json) "
        "SELECT "
        "5,account_id,10,'r5',fingerprint,blob_hash,thread_id,size,received_at,from_json,to_json,cc_json,"
        "bcc_json,reply_to_json,subject,snippet,attachments_json FROM messages WHERE id=1;"
        "UPDATE blobs SET refcount=2 WHERE hash=(SELECT blob_hash FROM messages WHERE id=1)");
    EXPECT_NE(vocabulary().find("four"), std::string::npos);
    const std::string blob = "SELECT refcount FROM blobs WHERE hex(hash)='" +
                             query("SELECT hex(blob_hash) FROM messages WHERE id=1") + "'";
    auto changes = store_.subscribe_changes();
    EXPECT_EQ(remove(1, ChangeAction::Removed), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM threads WHERE id=1"), "1");
    EXPECT_EQ(query(blob), "1");
    EXPECT_EQ(remove(5, ChangeAction::Removed), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM threads WHERE id=1"), "0");
    EXPECT_EQ(query(blob), "0");
    EXPECT_EQ(drain(changes), (std::vector<StoreChange>{{.folder_id = id(7),
                                                         .ids = {id(1)},
                                                         .account_id = id(2),
                                                         .action = ChangeAction::Removed,
                                                         .area = ChangeArea::Messages},
                                                        {.folder_id = id(10),
                                                         .ids = {id(5)},
                                                         .account_id = id(2),
                                                         .action = ChangeAction::Removed,
                                                         .area = ChangeArea::Messages}}));
    // The folders are counted again from their rows.
    EXPECT_EQ(unread(), "1=1 7=1 8=0 9=1 10=0");

    // The local message was indexed without a copy kept elsewhere; no word of it stays.
    EXPECT_EQ(remove(4, ChangeAction::Removed), "ok");
    EXPECT_EQ(remove(2, ChangeAction::Removed), "ok");
    EXPECT_EQ(remove(3, ChangeAction::Removed), "ok");
    EXPECT_EQ(vocabulary(), "");
    EXPECT_EQ(query("SELECT count(*) FROM messages_fts_map"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM blobs WHERE refcount<>0"), "0");
}

TEST_F(MessageDeletion, Refusals) {
    const std::string job =
        "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
        "VALUES(5,'\"MoveMessages\"',"
        "'{}','{}','running',0,0);"
        "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) SELECT "
        "5,1,'m',4,fingerprint,'verified' "
        "FROM messages WHERE id=4; UPDATE messages SET in_flight_job_id=5 WHERE id=4;";
    const struct {
        const char* name;
        std::string seed;
        std::int64_t message;
        ChangeAction action;
        std::optional<messages::VerifiedMove> move;
        std::string want;
    } cases[] = {
        {"unknown", "", 99, ChangeAction::Removed, std::nullopt, "NotFound"},
        {"held_by_a_job", job, 4, ChangeAction::Removed, std::nullopt,
         "Conflict(\"Message is being transferred; cancel its job or wait for completion\")"},
        {"draft_being_sent",
         "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','3') WHERE id=1", 1,
         ChangeAction::Removed, std::nullopt,
         "Conflict(\"Draft is queued for sending or discard and cannot be edited\")"},
        {"move_job_paused", job + "UPDATE jobs SET state='paused'", 4, ChangeAction::Removed,
         messages::VerifiedMove{id(5), 1}, "Conflict(\"Source deletion requires an active verified move\")"},
        {"move_item_not_verified", job + "UPDATE job_items SET state='imported'", 4, ChangeAction::Removed,
         messages::VerifiedMove{id(5), 1}, "Conflict(\"Source deletion requires an active verified move\")"},
        {"evict_local", "", 4, ChangeAction::Evicted, std::nullopt,
         "Conflict(\"Message is protected from cache eviction\")"},
        {"evict_flagged", "UPDATE messages SET flagged=1 WHERE id=1", 1, ChangeAction::Evicted, std::nullopt,
         "Conflict(\"Message is protected from cache eviction\")"},
        {"evict_busy",
         "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) "
         "VALUES(1,2,'\"SetFlags\"','{}',0)",
         1, ChangeAction::Evicted, std::nullopt, "Conflict(\"Message is protected from cache eviction\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "UPDATE messages SET in_flight_job_id=NULL,flagged=0,"
            "sidecar_json=json_remove(sidecar_json,'$.submission'); DELETE FROM jobs; DELETE FROM local_ops");
        if (!c.seed.empty()) exec(c.seed);
        EXPECT_EQ(remove(c.message, c.action, c.move), c.want);
        EXPECT_EQ(query("SELECT count(*) FROM messages"), "4");
    }
    exec("UPDATE messages SET flagged=1 WHERE id=1; DELETE FROM jobs; DELETE FROM local_ops");
    // A flagged message may still be removed; an unprotected idle one evicted.
    EXPECT_EQ(remove(1, ChangeAction::Removed), "ok");
    EXPECT_EQ(remove(2, ChangeAction::Evicted), "ok");
}

TEST_F(MessageDeletion, VerifiedTransferSource) {
    // The journal names the source: a plan of messages 3 and 4, the second verified.
    contracts::TransferPlan plan{.version = 1, .target = {id(2), "dest", std::nullopt}, .sources = {}};
    for (const std::int64_t message : {3, 4}) {
        plan.sources.push_back(
            contracts::TransferSource{.id = id(message),
                                      .remote = {id(2), "r" + std::to_string(message), std::nullopt},
                                      .folder_id = id(10)});
    }
    exec(
        "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,created_at,updated_at) "
        "VALUES(5,'\"MoveMessages\"',"
        "'{}','{}','" +
        records::to_json(plan) +
        "','running',0,0);"
        "INSERT INTO job_items(job_id,seq,kind,local_id,state) VALUES(5,0,'m',3,'pending');"
        "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) SELECT "
        "5,1,'m',4,fingerprint,'verified' "
        "FROM messages WHERE id=4; UPDATE messages SET in_flight_job_id=5 WHERE id=4");
    const messages::SearchDocument any;
    EXPECT_EQ(messages::delete_verified_transfer_source(store_, id(5), 2, any).error().diagnostic(),
              "NotFound");
    EXPECT_EQ(query("SELECT count(*) FROM messages"), "4");
    EXPECT_TRUE(messages::delete_verified_transfer_source(store_, id(5), 1, any));
    EXPECT_EQ(query("SELECT group_concat(id) FROM messages"), "1,2,3");
    EXPECT_EQ(query("SELECT total_count FROM folders WHERE id=1"), "0");
}

}  // namespace
}  // namespace quorvane::store
