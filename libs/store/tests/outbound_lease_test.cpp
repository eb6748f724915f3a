// The outbound lease and the replay queue: one holder per account, claims in id order with attempt
// counters, every refusal of the claim, rows refused for good settled as failed while the queue goes on,
// and the guarded settle of a flag change.

#include <quorvane/store/outbound_lease.hpp>

#include "outbound_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <variant>

namespace quorvane::store {
namespace {

using records::LocalOpKind;
using testing::id;
using testing::outcome;
using testing::ref;

class OutboundLeaseTest : public testing::OutboundTest {};

TEST_F(OutboundLeaseTest, ReadyConditionIsOneSharedText) {
    EXPECT_EQ(outbound::outbound_ready_sql.size(), 202u);
}

TEST_F(OutboundLeaseTest, RowsAreReadyAsTheirStateAndSendTimeSay) {
    const struct {
        const char* name;
        LocalOpKind kind;
        const char* not_before;  // SQL expression put into the payload's not_before; nullptr leaves it out
        const char* state;
        bool ready;
    } cases[] = {
        {"pending_send_an_hour_ahead", LocalOpKind::Send, "unixepoch()+3600", "pending", false},
        {"inflight_send_an_hour_ahead", LocalOpKind::Send, "unixepoch()+3600", "inflight", true},
        {"pending_send_due", LocalOpKind::Send, "unixepoch()-1", "pending", true},
        {"pending_send_without_time", LocalOpKind::Send, nullptr, "pending", true},
        {"pending_send_null_time", LocalOpKind::Send, "NULL", "pending", true},
        {"pending_send_text_time", LocalOpKind::Send, "'9999999999'", "pending", true},
        {"pending_flags_with_future_time", LocalOpKind::SetFlags, "unixepoch()+3600", "pending", true},
        {"done_flags", LocalOpKind::SetFlags, nullptr, "done", false},
        {"failed_send", LocalOpKind::Send, nullptr, "failed", false},
    };
    std::int64_t op = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue(op, imap, c.kind, "{}", c.state);
        if (c.not_before)
            exec(fmt::format(
                "UPDATE local_ops SET payload_json=json_set(payload_json,'$.not_before',{}) WHERE id={}",
                c.not_before, op));
        EXPECT_EQ(query(fmt::format("SELECT count(*) FROM local_ops WHERE id={} AND account_id=1 AND {}", op,
                                    outbound::outbound_ready_sql)),
                  c.ready ? "1" : "0");
        ++op;
    }
}

TEST_F(OutboundLeaseTest, OneHolderPerAccount) {
    auto first = lease(imap);
    ASSERT_TRUE(first);
    EXPECT_EQ(outcome(outbound::try_outbound_lease(store(), id(imap))), "Busy");
    EXPECT_EQ(outcome(outbound::try_outbound_lease(store(), id(ews))), "ok");
    first.reset();
    EXPECT_EQ(outcome(outbound::try_outbound_lease(store(), id(imap))), "ok");
}

TEST_F(OutboundLeaseTest, ClaimsInIdOrderWithAttemptsAndAGuardedSettle) {
    queue_flags(5);
    queue_flags(3);
    queue_flags(7, ews);
    auto holder = lease();
    ASSERT_TRUE(holder);
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    const auto* change = std::get_if<outbound::FlagChange>(&**claimed);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->messages, std::vector{ref(imap, "m3", "rev")});
    EXPECT_EQ(change->created_at.unix_seconds(), 1700000000);
    EXPECT_EQ(op_row(3), "inflight|1|NULL");
    EXPECT_EQ(outcome(holder->claim_next_operation()), "Conflict(\"A replay operation is still active\")");

    // The holder vanishes: the in-flight row is offered again with one more attempt.
    exec("UPDATE local_ops SET last_error='old' WHERE id=3");
    holder.reset();
    holder = lease();
    claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ(op_row(3), "inflight|2|NULL");
    EXPECT_EQ(holder->active()->attempts, 2u);

    // Another writer moved the row on: the settle of the older claim changes nothing.
    exec("UPDATE local_ops SET attempts=9 WHERE id=3");
    EXPECT_EQ(outcome(holder->finish_flag_change(outbound::FlagChangeOutcome::Applied)),
              "Conflict(\"Replay attempt changed\")");
    EXPECT_EQ(op_row(3), "inflight|9|NULL");
    exec("UPDATE local_ops SET attempts=2 WHERE id=3");
    EXPECT_EQ(outcome(holder->finish_flag_change(outbound::FlagChangeOutcome::Applied)), "ok");
    EXPECT_EQ(op_row(3), "done|2|NULL");
    EXPECT_EQ(query("SELECT count(*) FROM folders WHERE account_id=1 AND sync_token IS NULL"), "0");
    EXPECT_EQ(outcome(holder->finish_flag_change(outbound::FlagChangeOutcome::Applied)),
              "Conflict(\"No active replay operation\")");

    claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ(std::get<outbound::FlagChange>(**claimed).messages, std::vector{ref(imap, "m5", "rev")});
    EXPECT_EQ(outcome(holder->finish_flag_change(outbound::FlagChangeOutcome::MessagesMissing)), "ok");
    EXPECT_EQ(
        op_row(5),
        "failed|1|Some mail changes could not be applied because messages no longer exist on the server.");
    EXPECT_EQ(query("SELECT count(*) FROM folders WHERE account_id=1 AND sync_token IS NOT NULL"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM folders WHERE account_id=2 AND sync_token IS NOT NULL"), "2");
    claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(*claimed);
}

TEST_F(OutboundLeaseTest, FlagChangeOutcomesStoreTheirTexts) {
    const struct {
        outbound::FlagChangeOutcome outcome;
        const char* row;
    } cases[] = {
        {outbound::FlagChangeOutcome::ServerConflict,
         "failed|1|An older mail change conflicted with the server. Server flags were restored."},
        {outbound::FlagChangeOutcome::NotPermitted,
         "failed|1|The server did not permit a mail change. Server flags were restored."},
        {outbound::FlagChangeOutcome::NotSupported,
         "failed|1|The server does not support a requested mail change. Server flags were restored."},
    };
    std::int64_t op = 1;
    auto holder = lease();
    for (const auto& c : cases) {
        queue_flags(op);
        ASSERT_TRUE(holder->claim_next_operation());
        EXPECT_EQ(outcome(holder->finish_flag_change(c.outcome)), "ok");
        EXPECT_EQ(op_row(op), c.row);
        ++op;
    }
}

TEST_F(OutboundLeaseTest, ExchangeFlagReferencesCarryNoRevision) {
    add_draft({.id = 200, .account = ews, .folder = 22, .remote_id = "ews-draft"});
    exec("UPDATE messages SET remote_rev='ck' WHERE id=200");
    records::FlagPayload payload{.version = 2, .messages = {ref(ews, "m1", "ck1")}, .drafts = {id(200)}};
    payload.patch.flagged = true;
    queue(1, ews, LocalOpKind::SetFlags, records::to_json(payload));
    auto holder = lease(ews);
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    EXPECT_EQ(std::get<outbound::FlagChange>(**claimed).messages,
              (std::vector{ref(ews, "m1"), ref(ews, "ews-draft")}));
}

TEST_F(OutboundLeaseTest, DraftFlagsOnImapKeepTheStoredRevision) {
    add_draft({.id = 200, .remote_id = "d1"});
    exec("UPDATE messages SET remote_rev='r7' WHERE id=200");
    records::FlagPayload payload{.version = 2, .messages = {}, .drafts = {id(200)}};
    payload.patch.seen = true;
    queue(1, imap, LocalOpKind::SetFlags, records::to_json(payload));
    auto holder = lease();
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    EXPECT_EQ(std::get<outbound::FlagChange>(**claimed).messages, std::vector{ref(imap, "d1", "r7")});
}

// Every refusal text of the claim. Refusals for good (Invalid, Json) settle the row as failed with the
// text and the claim goes on; the others leave the row as it was and are returned.
TEST_F(OutboundLeaseTest, ClaimRefusals) {
    const auto flags = [](std::uint8_t version, std::vector<contracts::RemoteRef> messages,
                          std::vector<contracts::LocalId> drafts, records::FlagsPatch patch) {
        return records::to_json(records::FlagPayload{.version = version,
                                                     .messages = std::move(messages),
                                                     .drafts = std::move(drafts),
                                                     .patch = patch});
    };
    const auto many = [](std::size_t n) {
        std::vector<contracts::RemoteRef> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(ref(1, "m" + std::to_string(i)));
        return out;
    };
    const auto drafts_of = [](std::size_t n) {
        std::vector<contracts::LocalId> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(id(200));
        return out;
    };
    const auto trash_op = [](std::uint8_t version, std::int64_t root, std::string remote, bool delete_root,
                             bool move, std::optional<std::string> rename) {
        return records::to_json(records::TrashOperation{.version = version,
                                                        .root = id(root),
                                                        .folder = ref(1, std::move(remote)),
                                                        .delete_root = delete_root,
                                                        .move_to_trash = move,
                                                        .rename_to = std::move(rename)});
    };
    const records::FlagsPatch seen{.seen = true};
    const records::FlagsPatch undraft{.draft = false};
    const records::FlagsPatch delete_patch{.deleted = true};
    const std::string collaboration =
        R"({"blob":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
        R"("collection":{"account_id":"1","remote_id":"cal","remote_rev":null},"delete":false,"events":true,)"
        R"("existing":null,"item":"5","send_scheduling_messages":false,"tasks":false,"version":1})";

    const struct Case {
        const char* name;
        LocalOpKind kind;
        std::string payload;
        std::function<void(OutboundLeaseTest&)> setup;
        std::string error;
        bool settled;  // the row was failed with the error's text and the claim went on
    } cases[] = {
        {"unsupported_keywords",
         LocalOpKind::SetKeywords,
         "{}",
         {},
         "Invalid(\"Outbound operation is not supported yet\")",
         true},
        {"unsupported_move",
         LocalOpKind::Move,
         "{}",
         {},
         "Invalid(\"Outbound operation is not supported yet\")",
         true},
        {"unsupported_copy",
         LocalOpKind::Copy,
         "{}",
         {},
         "Invalid(\"Outbound operation is not supported yet\")",
         true},
        {"unsupported_create_folder",
         LocalOpKind::CreateFolder,
         "{}",
         {},
         "Invalid(\"Outbound operation is not supported yet\")",
         true},
        {"unsupported_oof",
         LocalOpKind::SetOof,
         "{}",
         {},
         "Invalid(\"Outbound operation is not supported yet\")",
         true},
        {"flag_payload_not_json",
         LocalOpKind::SetFlags,
         "{not json",
         {},
         "Json(key must be a string at line 1 column 2)",
         true},
        {"flag_version_3",
         LocalOpKind::SetFlags,
         flags(3, many(1), {}, seen),
         {},
         "Invalid(\"Invalid outbound flag operation\")",
         true},
        {"flag_v1_without_messages",
         LocalOpKind::SetFlags,
         flags(1, {}, {}, seen),
         {},
         "Invalid(\"Invalid outbound flag operation\")",
         true},
        {"flag_v1_257_messages",
         LocalOpKind::SetFlags,
         flags(1, many(257), {}, seen),
         {},
         "Invalid(\"Invalid outbound flag operation\")",
         true},
        {"flag_v2_clears_draft",
         LocalOpKind::SetFlags,
         flags(2, {}, drafts_of(1), undraft),
         {},
         "Invalid(\"Invalid outbound flag operation\")",
         true},
        {"flag_v2_sets_deleted",
         LocalOpKind::SetFlags,
         flags(2, {}, drafts_of(1), delete_patch),
         {},
         "Invalid(\"Invalid outbound flag operation\")",
         true},
        {"flag_v2_257_entries",
         LocalOpKind::SetFlags,
         flags(2, many(200), drafts_of(57), seen),
         {},
         "Invalid(\"Invalid outbound flag operation\")",
         true},
        {"flag_foreign_message",
         LocalOpKind::SetFlags,
         flags(1, {ref(2, "m")}, {}, seen),
         {},
         "Invalid(\"Invalid outbound flag operation\")",
         true},
        {"flag_empty_remote_id",
         LocalOpKind::SetFlags,
         flags(1, {ref(1, "")}, {}, seen),
         {},
         "Invalid(\"Invalid outbound flag operation\")",
         true},
        {"flag_foreign_draft", LocalOpKind::SetFlags, flags(2, {}, drafts_of(1), seen),
         [](OutboundLeaseTest& t) {
             t.add_draft({.id = 200, .account = ews, .folder = 22, .remote_id = "x"});
         },
         "Invalid(\"Foreign draft flag target\")", true},
        {"flag_draft_not_uploaded", LocalOpKind::SetFlags, flags(2, {}, drafts_of(1), seen),
         [](OutboundLeaseTest& t) { t.add_draft({.id = 200}); },
         "Conflict(\"Draft upload must precede its flag changes\")", false},
        {"flag_draft_missing",
         LocalOpKind::SetFlags,
         flags(2, {}, drafts_of(1), seen),
         {},
         "NotFound",
         false},
        {"flag_draft_not_managed", LocalOpKind::SetFlags, flags(2, {}, drafts_of(1), seen),
         [](OutboundLeaseTest& t) {
             t.add_draft({.id = 200, .remote_id = "x"});
             t.exec("UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.draft') WHERE id=200");
         },
         "Conflict(\"Message is not a managed draft\")", false},
        {"flag_draft_not_editable", LocalOpKind::SetFlags, flags(2, {}, drafts_of(1), seen),
         [](OutboundLeaseTest& t) { t.add_draft({.id = 200, .remote_id = "x", .draft_flag = false}); },
         "Conflict(\"Draft is not editable\")", false},
        {"deletion_empty", LocalOpKind::Delete, "[]", {}, "Invalid(\"Invalid deletion replay\")", true},
        {"deletion_foreign",
         LocalOpKind::Delete,
         records::to_json(std::vector{ref(2, "m")}),
         {},
         "Invalid(\"Invalid deletion replay\")",
         true},
        {"deletion_257",
         LocalOpKind::Delete,
         records::to_json(many(257)),
         {},
         "Invalid(\"Invalid deletion replay\")",
         true},
        {"discard_version_1",
         LocalOpKind::Delete,
         R"({"version":1,"draft_id":"200"})",
         {},
         "Invalid(\"Invalid queued draft discard\")",
         true},
        {"discard_not_marked", LocalOpKind::Delete, R"({"version":2,"draft_id":"200"})",
         [](OutboundLeaseTest& t) { t.add_draft({.id = 200, .remote_id = "x"}); },
         "Conflict(\"Discarded draft changed before deletion\")", false},
        {"discard_not_uploaded", LocalOpKind::Delete, R"({"version":2,"draft_id":"200"})",
         [](OutboundLeaseTest& t) {
             const auto blob = t.add_draft({.id = 200});
             t.exec("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE id=200");
             // Its first upload still waits.
             t.queue(3, imap, LocalOpKind::CreateDraft,
                     records::to_json(records::DraftPayload{.version = 1,
                                                            .draft_id = id(200),
                                                            .revision = 1,
                                                            .blob_ref = blob,
                                                            .folder = ref(imap, "drafts")}));
         },
         "Conflict(\"Draft upload must precede discard\")", false},
        {"trash_v1_with_move",
         LocalOpKind::EmptyTrash,
         trash_op(1, trash, "trash", false, true, std::nullopt),
         {},
         "Invalid(\"Invalid trash emptying operation\")",
         true},
        {"trash_not_the_trash_folder",
         LocalOpKind::EmptyTrash,
         trash_op(1, inbox, "inbox", false, false, {}),
         {},
         "Invalid(\"Invalid trash emptying operation\")",
         true},
        {"trash_delete_root_on_empty",
         LocalOpKind::EmptyTrash,
         trash_op(1, trash, "trash", true, false, {}),
         {},
         "Invalid(\"Invalid trash emptying operation\")",
         true},
        {"trash_rename_without_name", LocalOpKind::RenameFolder, trash_op(1, 15, "work", true, false, {}),
         [](OutboundLeaseTest& t) {
             t.exec(
                 "INSERT INTO folders(id,account_id,name,full_path,remote_id,pending_purge) "
                 "VALUES(15,1,'Work',"
                 "'Work','work',NULL)");
         },
         "Invalid(\"Invalid trash emptying operation\")", true},
        {"trash_rename_not_marked", LocalOpKind::RenameFolder, trash_op(3, 15, "work", true, false, "New"),
         [](OutboundLeaseTest& t) {
             t.exec(
                 "INSERT INTO folders(id,account_id,name,full_path,remote_id) "
                 "VALUES(15,1,'Work','Work','work')");
         },
         "Invalid(\"Invalid trash emptying operation\")", true},
        {"collaboration_kind_mismatch",
         LocalOpKind::UpsertContact,
         collaboration,
         {},
         "Invalid(\"Collaboration kind mismatch\")",
         true},
        {"send_version_3",
         LocalOpKind::Send,
         R"({"version":3,"draft_id":"200","revision":1,"blob_ref":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
         R"("envelope":{"from":"me@example.org","to":[]},"not_before":0,"save_to_sent":true})",
         {},
         "Invalid(\"Invalid queued submission version\")",
         true},
        {"attempts_exhausted", LocalOpKind::SetFlags, flags(1, many(1), {}, seen),
         [](OutboundLeaseTest& t) { t.exec("UPDATE local_ops SET attempts=4294967295 WHERE id=1"); },
         "Invalid(\"Replay attempts exhausted\")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "DELETE FROM local_ops; DELETE FROM messages_fts_map; DELETE FROM messages; DELETE FROM threads; "
            "DELETE FROM folders WHERE id=15; UPDATE blobs SET refcount=0;");
        queue(1, imap, c.kind, c.payload);
        queue_flags(2);
        if (c.setup) c.setup(*this);
        const auto before = op_row(1);
        auto changes = store().subscribe_changes();
        auto holder = lease();
        auto claimed = holder->claim_next_operation();
        if (c.settled) {
            ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
            EXPECT_EQ(std::get<outbound::FlagChange>(**claimed).messages.front().remote_id, "m2");
            auto text = c.error.substr(c.error.find('(') + 1);
            text = text.substr(0, text.size() - 1);
            if (text.starts_with('"')) text = text.substr(1, text.size() - 2);
            EXPECT_EQ(op_row(1), "failed|" + query("SELECT attempts FROM local_ops WHERE id=1") + "|" + text);
            auto notice = changes.try_recv();
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->area, ChangeArea::Outbound);
            EXPECT_EQ(notice->ids, std::vector{id(1)});
        } else {
            EXPECT_EQ(outcome(claimed), c.error);
            EXPECT_EQ(op_row(1), before);
            EXPECT_EQ(op_row(2), "pending|0|NULL");
        }
    }
}

TEST_F(OutboundLeaseTest, DelayedSendDoesNotHoldANewerFlagChange) {
    const auto blob = add_draft({.id = 100, .remote_id = "d1"});
    auto payload = send_payload(100, blob);
    payload.not_before = 4102444800;  // 2100-01-01
    queue_send(1, payload);
    queue_flags(2);
    auto holder = lease();
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    EXPECT_TRUE(std::holds_alternative<outbound::FlagChange>(**claimed));
    ASSERT_TRUE(holder->finish_flag_change(outbound::FlagChangeOutcome::Applied));
    claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(*claimed);
    EXPECT_EQ(op_row(1), "pending|0|NULL");
}

}  // namespace
}  // namespace quorvane::store
