// Folder actions and permanent deletions settled under the outbound lease: the marked rows deleted, or
// moved and renamed with their subtree, or shown again after a refusal.

#include <quorvane/store/outbound_lease.hpp>

#include "outbound_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorvane::store {
namespace {

using records::LocalOpKind;
using testing::claimed_row_changes;
using testing::id;
using testing::outcome;
using testing::ref;

class TrashReplayTest : public testing::OutboundTest {
  public:
    void queue_trash(std::int64_t op, LocalOpKind kind, records::TrashOperation operation) {
        queue(op, operation.folder.account_id.value(), kind, records::to_json(operation));
    }

    // Trash holds 301 and 302 (thread 1) and 303 (thread 2, shared with 304 in the Inbox), all marked.
    void fill_trash(std::int64_t op) {
        queue_trash(op, LocalOpKind::EmptyTrash,
                    {.version = 1, .root = id(trash), .folder = ref(imap, "trash")});
        add_message({.id = 301, .folder = trash, .thread = 1, .bytes = "one", .pending_purge = op});
        add_message({.id = 302, .folder = trash, .thread = 1, .bytes = "two", .pending_purge = op});
        add_message({.id = 303, .folder = trash, .thread = 2, .bytes = "three", .pending_purge = op});
        add_message({.id = 304, .folder = inbox, .thread = 2, .bytes = "three"});
    }

    // Work (15, marked) with its marked child Work/2024 (16) and a marked message in the child.
    void marked_work_folder(std::int64_t op) {
        exec(
            "INSERT INTO folders(id,account_id,name,full_path,remote_id,pending_purge,sync_token) VALUES"
            "(15,1,'Work','Work','work'," +
            std::to_string(op) +
            ",'t'),"
            "(16,1,'2024','Work/2024','work-2024'," +
            std::to_string(op) +
            ",'t');"
            "UPDATE folders SET parent_id=15 WHERE id=16;");
        add_message({.id = 310, .folder = 16, .thread = 3, .bytes = "work", .pending_purge = op});
    }
};

TEST_F(TrashReplayTest, EmptyingTrashDeletesTheMarkedRows) {
    fill_trash(1);
    auto holder = lease();
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    ASSERT_TRUE(std::holds_alternative<outbound::Trash>(**claimed));
    auto references = holder->pending_folder_references();
    ASSERT_TRUE(references);
    EXPECT_EQ(references->second.size(), 3u);
    auto changes = store().subscribe_changes();
    ASSERT_EQ(outcome(holder->finish_empty_trash_relocated(false, std::nullopt)), "ok");
    EXPECT_EQ(op_row(1), "done|1|NULL");
    EXPECT_EQ(query("SELECT group_concat(id) FROM messages"), "304");
    EXPECT_EQ(query("SELECT group_concat(id) FROM threads"), "2");
    EXPECT_EQ(search("Word301") + search("Word303") + search("Word304"), "NULLNULL304");
    EXPECT_EQ(query("SELECT group_concat(refcount) FROM (SELECT refcount FROM blobs ORDER BY size,refcount)"),
              "0,0,1");
    EXPECT_EQ(query("SELECT id FROM folders WHERE sync_token IS NULL"), "14");
    EXPECT_EQ(query("SELECT total_count FROM folders WHERE id=11"), "1");
    EXPECT_EQ(changes.try_recv()->area, ChangeArea::Folders);
    EXPECT_EQ(changes.try_recv()->area, ChangeArea::Messages);
    EXPECT_EQ(outcome(holder->finish_empty_trash_relocated(false, std::nullopt)),
              "Conflict(\"No trash emptying active\")");
}

TEST_F(TrashReplayTest, ARefusedFolderActionShowsEverythingAgain) {
    fill_trash(1);
    auto holder = lease();
    ASSERT_TRUE(holder->claim_next_operation());
    ASSERT_EQ(outcome(holder->finish_empty_trash_relocated(true, std::nullopt)), "ok");
    EXPECT_EQ(op_row(1), "failed|1|Server rejected the folder action. The local view was restored.");
    EXPECT_EQ(query("SELECT count(*) FROM messages WHERE pending_purge IS NULL"), "4");
    EXPECT_EQ(query("SELECT total_count FROM folders WHERE id=14"), "3");
}

TEST_F(TrashReplayTest, MovingAFolderTreeIntoTrash) {
    queue_trash(1, LocalOpKind::DeleteFolder,
                {.version = 2,
                 .root = id(15),
                 .folder = ref(imap, "work"),
                 .delete_root = true,
                 .move_to_trash = true});
    marked_work_folder(1);
    auto holder = lease();
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    EXPECT_EQ(outcome(holder->finish_empty_trash_relocated(false, std::nullopt)),
              "Conflict(\"Missing IMAP folder relocation receipt\")");
    outbound::FolderRelocationReceipt receipt{
        .folders = {{ref(imap, "work"), ref(imap, "trash-work")},
                    {ref(imap, "work-2024"), ref(imap, "trash-2024")}},
        .messages = {{ref(imap, "m310"), ref(imap, "m310-moved", "r2")}}};
    auto incomplete = receipt;
    incomplete.messages.clear();
    EXPECT_EQ(outcome(holder->finish_empty_trash_relocated(false, incomplete)),
              "Conflict(\"Incomplete folder relocation receipt\")");
    const struct {
        const char* name;
        outbound::FolderRelocationReceipt receipt;
        const char* error;
    } refused[] = {
        {"other_account",
         {.folders = {{ref(ews, "work"), ref(imap, "x")}, {ref(imap, "work-2024"), ref(imap, "y")}}},
         "Invalid(\"Invalid folder relocation reference\")"},
        {"empty_new_id",
         {.folders = {{ref(imap, "work"), ref(imap, "")}, {ref(imap, "work-2024"), ref(imap, "y")}}},
         "Invalid(\"Invalid folder relocation reference\")"},
        {"repeated_old_id",
         {.folders = {{ref(imap, "work"), ref(imap, "x")}, {ref(imap, "work"), ref(imap, "y")}}},
         "Invalid(\"Invalid folder relocation reference\")"},
        {"unknown_old_id",
         {.folders = {{ref(imap, "nope"), ref(imap, "x")}, {ref(imap, "work-2024"), ref(imap, "y")}}},
         "Conflict(\"Folder relocation identity changed\")"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(holder->finish_empty_trash_relocated(false, c.receipt)), c.error);
    }
    EXPECT_EQ(op_row(1), "inflight|1|NULL");
    ASSERT_EQ(outcome(holder->finish_empty_trash_relocated(false, receipt)), "ok");
    EXPECT_EQ(query("SELECT id,parent_id,full_path,remote_id,sync_token,pending_purge FROM folders WHERE id "
                    "IN(15,16)"),
              "15|14|Trash/Work|trash-work|NULL|NULL\n16|15|Trash/Work/2024|trash-2024|NULL|NULL");
    EXPECT_EQ(query("SELECT remote_id,remote_rev,pending_purge FROM messages WHERE id=310"),
              "m310-moved|r2|NULL");
}

TEST_F(TrashReplayTest, RenamingATopLevelFolderRewritesItsSubtree) {
    queue_trash(
        1, LocalOpKind::RenameFolder,
        {.version = 3, .root = id(15), .folder = ref(imap, "work"), .delete_root = true, .rename_to = "New"});
    marked_work_folder(1);
    auto holder = lease();
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    const outbound::FolderRelocationReceipt receipt{
        .folders = {{ref(imap, "work"), ref(imap, "new")}, {ref(imap, "work-2024"), ref(imap, "new-2024")}},
        .messages = {{ref(imap, "m310"), ref(imap, "m310")}}};
    ASSERT_EQ(outcome(holder->finish_empty_trash_relocated(false, receipt)), "ok");
    EXPECT_EQ(query("SELECT name,full_path,remote_id FROM folders WHERE id IN(15,16)"),
              "New|New|new\n2024|New/2024|new-2024");
}

TEST_F(TrashReplayTest, PermanentDeletionKeepsExchangeTokensOnlyWhenAccepted) {
    const struct {
        const char* name;
        std::int64_t account;
        bool rejected;
        const char* tokens_left;  // folders of the account that keep their sync token
        const char* messages_left;
    } cases[] = {
        {"imap_accepted", imap, false, "0", "0"},
        {"ews_accepted", ews, false, "2", "0"},
        {"ews_rejected", ews, true, "0", "1"},
    };
    std::int64_t op = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE folders SET sync_token='token'");
        const std::int64_t folder = c.account == imap ? inbox : 21;
        queue(op, c.account, LocalOpKind::Delete,
              records::to_json(std::vector{ref(c.account, "m" + std::to_string(400 + op))}));
        add_message({.id = 400 + op,
                     .account = c.account,
                     .folder = folder,
                     .thread = 400 + op,
                     .pending_purge = op});
        auto holder = lease(c.account);
        auto claimed = holder->claim_next_operation();
        ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
        ASSERT_EQ(outcome(holder->replay_permanent_deletion(c.rejected)), "ok");
        EXPECT_EQ(query("SELECT count(*) FROM folders WHERE account_id=" + std::to_string(c.account) +
                        " AND sync_token IS NOT NULL"),
                  c.tokens_left);
        EXPECT_EQ(query("SELECT count(*) FROM messages WHERE id=" + std::to_string(400 + op)),
                  c.messages_left);
        EXPECT_EQ(outcome(holder->replay_permanent_deletion(false)), "Conflict(\"No deletion active\")");
        ++op;
    }
    EXPECT_EQ(op_row(3), "failed|1|Server rejected permanent deletion. Local messages retained.");
}

// Both settle steps first make sure that the row is still in flight with the claim's attempts. A row that
// a later claim took up again, or that was settled meanwhile, belongs to another replay: its marked
// messages stay, marked, with their bytes and index entries.
TEST_F(TrashReplayTest, ASettleStepWhoseRowWasClaimedAgainOrSettledElsewhereKeepsTheMarkedMessages) {
    std::int64_t op = 0;
    for (const auto& change : claimed_row_changes) {
        for (const bool emptying : {true, false}) {
            SCOPED_TRACE(std::string(change.name) + (emptying ? ", emptying Trash" : ", permanent deletion"));
            ++op;
            const std::int64_t message = 500 + op;
            if (emptying) {
                queue_trash(op, LocalOpKind::EmptyTrash,
                            {.version = 1, .root = id(trash), .folder = ref(imap, "trash")});
            } else {
                queue(op, imap, LocalOpKind::Delete,
                      records::to_json(std::vector{ref(imap, "m" + std::to_string(message))}));
            }
            add_message({.id = message,
                         .folder = trash,
                         .thread = message,
                         .bytes = "bytes " + std::to_string(message),
                         .pending_purge = op});
            auto holder = lease();
            auto claimed = holder->claim_next_operation();
            ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
            exec(std::string(change.change) + " WHERE id=" + std::to_string(op));
            const auto row_before = op_row(op);

            if (emptying) {
                EXPECT_EQ(outcome(holder->finish_empty_trash_relocated(false, std::nullopt)),
                          "Conflict(\"Trash attempt changed\")");
            } else {
                EXPECT_EQ(outcome(holder->replay_permanent_deletion(false)),
                          "Conflict(\"Deletion attempt changed\")");
            }
            EXPECT_EQ(op_row(op), row_before);
            EXPECT_EQ(query("SELECT pending_purge FROM messages WHERE id=" + std::to_string(message)),
                      std::to_string(op));
            EXPECT_EQ(search("Word" + std::to_string(message)), std::to_string(message));
            EXPECT_EQ(
                query("SELECT refcount FROM blobs WHERE hash=(SELECT blob_hash FROM messages WHERE id=" +
                      std::to_string(message) + ")"),
                "1");
            EXPECT_TRUE(holder->active());
            exec("UPDATE local_ops SET state='failed' WHERE id=" + std::to_string(op));
        }
    }
}

TEST_F(TrashReplayTest, DiscardedDraftDeletion) {
    for (const bool rejected : {true, false}) {
        SCOPED_TRACE(rejected ? "rejected" : "accepted");
        const std::int64_t op = rejected ? 1 : 2;
        add_draft({.id = 100, .remote_id = "d1"});
        exec("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE id=100");
        queue(op, imap, LocalOpKind::Delete, R"({"version":2,"draft_id":"100"})");
        auto holder = lease();
        auto claimed = holder->claim_next_operation();
        ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
        EXPECT_EQ(std::get<outbound::DiscardDraft>(**claimed).draft, ref(imap, "d1"));
        auto changes = store().subscribe_changes();
        ASSERT_EQ(outcome(holder->replay_permanent_deletion(rejected)), "ok");
        (void)changes.try_recv();
        (void)changes.try_recv();
        auto notice = changes.try_recv();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->action, rejected ? ChangeAction::Changed : ChangeAction::Removed);
        EXPECT_EQ(notice->folder_id, id(drafts));
        if (rejected) {
            EXPECT_EQ(query("SELECT json_type(sidecar_json,'$.discarded') FROM messages WHERE id=100"),
                      "NULL");
            exec(
                "DELETE FROM messages_fts_map; DELETE FROM messages; DELETE FROM threads; UPDATE blobs SET "
                "refcount=0");
            exec("INSERT INTO messages_fts(messages_fts) VALUES('delete-all')");
        } else {
            EXPECT_EQ(query("SELECT count(*) FROM messages"), "0");
            EXPECT_EQ(query("SELECT count(*) FROM threads"), "0");
            EXPECT_EQ(search("Hello"), "NULL");
        }
    }
}

// A discarded draft without a server copy (it went with its Drafts folder on the server) has nothing to
// remove there: the claim hands the discard over without a reference, and its settlement deletes the
// draft. While an upload of the draft waits, the upload comes first.
TEST_F(TrashReplayTest, DiscardedDraftWithoutServerCopy) {
    add_draft({.id = 100});
    exec("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE id=100");
    queue(1, imap, LocalOpKind::Delete, R"({"version":2,"draft_id":"100"})");
    auto holder = lease();
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    EXPECT_EQ(std::get<outbound::DiscardDraft>(**claimed).draft, std::nullopt);
    ASSERT_EQ(outcome(holder->replay_permanent_deletion(false)), "ok");
    EXPECT_EQ(query("SELECT state FROM local_ops WHERE id=1"), "done");
    EXPECT_EQ(query("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(search("Hello"), "NULL");
}

}  // namespace
}  // namespace quorvane::store
