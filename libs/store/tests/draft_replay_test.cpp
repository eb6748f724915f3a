// Draft uploads under the outbound lease: the claim's checks of a queued snapshot, the server mapping's
// rules, the acknowledgement, and the guard on drafts queued for sending or discard.

#include <quorvane/store/outbound_lease.hpp>

#include "outbound_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace quorvane::store {
namespace {

using records::LocalOpKind;
using testing::id;
using testing::outcome;
using testing::ref;

class DraftReplayTest : public testing::OutboundTest {
  public:
    // The queued upload of draft 100 (revision `revision`), holding its own reference of the bytes.
    void queue_upload(std::int64_t op, LocalOpKind kind, std::uint32_t revision,
                      const contracts::Fingerprint& blob, std::uint8_t version = 1) {
        records::DraftPayload payload{.version = version,
                                      .draft_id = id(100),
                                      .revision = revision,
                                      .blob_ref = blob_for_row_again(blob),
                                      .folder = ref(imap, "drafts")};
        if (version == 2) payload.flags = contracts::Flags{.draft = true};
        queue(op, imap, kind, records::to_json(payload));
    }
};

TEST_F(DraftReplayTest, FirstUploadTakesTheServerMappingAndGivesBackTheQueuedBytes) {
    const auto blob = add_draft({.id = 100});
    queue_upload(1, LocalOpKind::CreateDraft, 1, blob, 2);
    auto holder = lease();
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    const auto& upload = std::get<outbound::DraftOperation>(**claimed);
    EXPECT_FALSE(upload.existing);
    EXPECT_EQ(upload.folder, ref(imap, "drafts"));
    EXPECT_EQ(query("SELECT refcount FROM blobs"), "2");
    auto changes = store().subscribe_changes();
    ASSERT_EQ(outcome(holder->acknowledge_draft(ref(imap, "srv-1", "r1"))), "ok");
    EXPECT_EQ(query("SELECT remote_id,remote_rev FROM messages WHERE id=100"), "srv-1|r1");
    EXPECT_EQ(op_row(1), "done|1|NULL");
    EXPECT_EQ(query("SELECT refcount FROM blobs"), "1");
    EXPECT_EQ(query("SELECT count(*) FROM folders WHERE account_id=1 AND sync_token IS NOT NULL"), "0");
    EXPECT_EQ(changes.try_recv()->ids, std::vector{id(100)});
    EXPECT_EQ(outcome(holder->acknowledge_draft(ref(imap, "srv-1"))),
              "Conflict(\"No active replay operation\")");

    // The next revision replaces the server copy it names.
    exec("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft.revision',2) WHERE id=100");
    queue_upload(2, LocalOpKind::UpdateDraft, 2, blob);
    claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    EXPECT_EQ(std::get<outbound::DraftOperation>(**claimed).existing,
              (outbound::DraftMapping{.remote_id = "srv-1", .remote_rev = "r1"}));
    ASSERT_EQ(outcome(holder->acknowledge_draft(ref(imap, "srv-2"))), "ok");
    EXPECT_EQ(query("SELECT remote_id,remote_rev FROM messages WHERE id=100"), "srv-2|NULL");
}

TEST_F(DraftReplayTest, ServerMappingRules) {
    const outbound::DraftOperation upload{.folder = ref(imap, "drafts"),
                                          .account = id(imap),
                                          .draft_id = id(100),
                                          .blob_ref = {},
                                          .revision = 1};
    const struct {
        const char* name;
        contracts::RemoteRef target;
        bool valid;
    } cases[] = {
        {"longest_id", ref(imap, std::string(4096, 'a')), true},
        {"id_too_long", ref(imap, std::string(4097, 'a')), false},
        {"empty_id", ref(imap, ""), false},
        {"tab_in_id", ref(imap, "a\tb"), false},
        {"delete_in_id", ref(imap, "a\x7f"), false},
        {"c1_control_in_id", ref(imap, "a\xc2\x85"), false},
        {"accented_letter_in_id", ref(imap, "caf\xc3\xa9"), true},
        {"empty_revision", ref(imap, "a", ""), true},
        {"revision_too_long", ref(imap, "a", std::string(4097, 'r')), false},
        {"control_in_revision", ref(imap, "a", "\x01"), false},
        {"other_account", ref(ews, "a"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(upload.validate_target(c.target)),
                  c.valid ? "ok" : "Invalid(\"Invalid draft server mapping\")");
    }
}

TEST_F(DraftReplayTest, QueuedSnapshotRefusals) {
    const struct Case {
        const char* name;
        LocalOpKind kind;
        std::uint32_t revision;
        std::uint8_t version;
        std::function<void(DraftReplayTest&)> setup;
        const char* error;
    } cases[] = {
        {"update_with_revision_1",
         LocalOpKind::UpdateDraft,
         1,
         1,
         {},
         "Invalid(\"Invalid queued draft snapshot\")"},
        {"create_with_revision_2",
         LocalOpKind::CreateDraft,
         2,
         1,
         {},
         "Invalid(\"Invalid queued draft snapshot\")"},
        {"version_3", LocalOpKind::CreateDraft, 1, 3, {}, "Invalid(\"Invalid queued draft snapshot\")"},
        {"ahead_of_the_draft", LocalOpKind::UpdateDraft, 5, 1,
         [](DraftReplayTest& t) { t.exec("UPDATE messages SET remote_id='x' WHERE id=100"); },
         "Conflict(\"Draft no longer matches its queued operation\")"},
        {"moved_out_of_drafts", LocalOpKind::CreateDraft, 1, 1,
         [](DraftReplayTest& t) { t.exec("UPDATE messages SET folder_id=11 WHERE id=100"); },
         "Conflict(\"Queued draft folder changed\")"},
        {"create_of_a_mapped_draft", LocalOpKind::CreateDraft, 1, 1,
         [](DraftReplayTest& t) { t.exec("UPDATE messages SET remote_id='x' WHERE id=100"); },
         "Conflict(\"Queued draft has an unexpected server mapping\")"},
        {"bytes_not_retained", LocalOpKind::CreateDraft, 1, 1,
         [](DraftReplayTest& t) {
             t.exec("UPDATE blobs SET refcount=0; UPDATE messages SET blob_hash=NULL");
         },
         "Conflict(\"Queued draft bytes are not retained\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "DELETE FROM local_ops; DELETE FROM messages_fts_map; DELETE FROM messages; DELETE FROM threads; "
            "UPDATE blobs SET refcount=0;");
        const auto blob = add_draft({.id = 100});
        queue_upload(1, c.kind, c.revision, blob, c.version);
        if (c.setup) c.setup(*this);
        auto holder = lease();
        auto claimed = holder->claim_next_operation();
        if (std::string_view(c.error).starts_with("Invalid")) {
            ASSERT_TRUE(claimed);
            EXPECT_FALSE(*claimed);
            EXPECT_EQ(query("SELECT state FROM local_ops WHERE id=1"), "failed");
        } else {
            EXPECT_EQ(outcome(claimed), c.error);
            EXPECT_EQ(op_row(1), "pending|0|NULL");
        }
    }
    exec(
        "DELETE FROM local_ops; UPDATE blobs SET refcount=(SELECT count(*) FROM messages WHERE "
        "blob_hash=hash)");
}

// A draft whose server copy went with its Drafts folder (deleted, rebuilt or made anew on the server) has
// no server mapping any more: its next revision is uploaded afresh, replacing nothing.
TEST_F(DraftReplayTest, ALaterRevisionOfADraftWithoutServerCopyIsUploadedAfresh) {
    const auto blob = add_draft({.id = 100});
    exec("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft.revision',2) WHERE id=100");
    queue_upload(1, LocalOpKind::UpdateDraft, 2, blob);
    auto holder = lease();
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    EXPECT_FALSE(std::get<outbound::DraftOperation>(**claimed).existing);
    ASSERT_EQ(outcome(holder->acknowledge_draft(ref(imap, "srv-2", "r2"))), "ok");
    EXPECT_EQ(query("SELECT remote_id,remote_rev FROM messages WHERE id=100"), "srv-2|r2");
    EXPECT_EQ(op_row(1), "done|1|NULL");
}

// A draft whose reference a header run dropped keeps the copy its last upload left: its next revision
// replaces that copy (the draft mapping nothing meanwhile), and the new copy's mapping forgets it; a
// discard removes that copy with what the upload recorded of its bytes.
TEST_F(DraftReplayTest, ADraftWhoseReferenceWasDroppedReplacesTheCopyItsLastUploadLeft) {
    const auto blob = add_draft({.id = 100});
    exec(
        "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft.revision',2,'$.draft.earlier',"
        "json('{\"remote_id\":\"old\",\"remote_rev\":\"22:digest\"}')) WHERE id=100");
    queue_upload(1, LocalOpKind::UpdateDraft, 2, blob);
    auto holder = lease();
    auto claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    EXPECT_EQ(std::get<outbound::DraftOperation>(**claimed).existing,
              (outbound::DraftMapping{.remote_id = "old", .remote_rev = "22:digest", .earlier = true}));
    ASSERT_EQ(outcome(holder->acknowledge_draft(ref(imap, "srv-2", "r2"))), "ok");
    EXPECT_EQ(
        query("SELECT remote_id||' '||remote_rev||' '||coalesce(json_type(sidecar_json,'$.draft.earlier'),"
              "'-')||' '||json_extract(sidecar_json,'$.draft.revision') FROM messages WHERE id=100"),
        "srv-2 r2 - 2");

    exec(
        "UPDATE messages SET remote_id=NULL,remote_rev=NULL,sidecar_json=json_set(sidecar_json,"
        "'$.discarded',1,'$.draft.earlier',json('{\"remote_id\":\"older\"}')) WHERE id=100");
    queue(2, imap, LocalOpKind::Delete, R"({"version":2,"draft_id":"100"})");
    claimed = holder->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
    EXPECT_EQ(std::get<outbound::DiscardDraft>(**claimed).draft, ref(imap, "older"));
}

// A refusal for a Drafts folder gone settles only the row its attempt claimed. Claimed again by another
// holder, or settled elsewhere meanwhile, the row belongs to someone else: the refusal writes nothing and
// says so, so that no notice is shown for a row that goes on.
TEST_F(DraftReplayTest, ARefusalByAnAttemptThatLostItsRowWritesNothing) {
    const auto blob = add_draft({.id = 100});
    std::int64_t op = 0;
    for (const auto& change : testing::claimed_row_changes) {
        SCOPED_TRACE(change.name);
        exec("UPDATE local_ops SET state='failed'");
        queue_upload(++op, LocalOpKind::CreateDraft, 1, blob);
        auto holder = lease();
        ASSERT_TRUE(holder->claim_next_operation());
        exec(std::string(change.change) + " WHERE id=" + std::to_string(op));
        const auto row = "SELECT state,attempts,last_error FROM local_ops WHERE id=" + std::to_string(op);
        const auto before = query(row);
        EXPECT_EQ(outcome(holder->reject_draft_upload("Drafts gone")),
                  "Conflict(\"Replay attempt changed\")");
        EXPECT_EQ(query(row), before);
        EXPECT_TRUE(holder->active());
    }
    exec(
        "DELETE FROM local_ops; UPDATE blobs SET refcount=(SELECT count(*) FROM messages WHERE "
        "blob_hash=hash)");
}

TEST_F(DraftReplayTest, AcknowledgementRefusalsLeaveTheUploadActive) {
    const auto blob = add_draft({.id = 100});
    add_message({.id = 300});
    queue_upload(1, LocalOpKind::CreateDraft, 1, blob);
    auto holder = lease();
    ASSERT_TRUE(holder->claim_next_operation());
    EXPECT_EQ(outcome(holder->acknowledge_draft(ref(imap, "m300"))),
              "Conflict(\"Server draft already belongs to another cached message\")");
    exec("UPDATE messages SET remote_id='elsewhere' WHERE id=100");
    EXPECT_EQ(outcome(holder->acknowledge_draft(ref(imap, "srv"))),
              "Conflict(\"Draft mapping changed during upload\")");
    exec(
        "UPDATE messages SET remote_id=NULL WHERE id=100; UPDATE folders SET remote_id='renamed' WHERE "
        "id=12");
    EXPECT_EQ(outcome(holder->acknowledge_draft(ref(imap, "srv"))),
              "Conflict(\"Draft changed scope during upload\")");
    exec("UPDATE folders SET remote_id='drafts' WHERE id=12; UPDATE local_ops SET attempts=5 WHERE id=1");
    EXPECT_EQ(outcome(holder->acknowledge_draft(ref(imap, "srv"))), "Conflict(\"Replay attempt changed\")");
    exec("UPDATE local_ops SET attempts=1 WHERE id=1");
    EXPECT_EQ(op_row(1), "inflight|1|NULL");
    EXPECT_EQ(query("SELECT refcount FROM blobs"), "2");
    ASSERT_EQ(outcome(holder->acknowledge_draft(ref(imap, "srv"))), "ok");
}

TEST_F(DraftReplayTest, ADraftQueuedForSendingOrDiscardIsNotEditable) {
    add_draft({.id = 100});
    const struct {
        const char* name;
        const char* change;
        const char* result;
    } cases[] = {
        {"plain_draft", "", "ok"},
        {"linked_to_a_send", "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','7')",
         "Conflict(\"Draft is queued for sending or discard and cannot be edited\")"},
        {"discarded", "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1)",
         "Conflict(\"Draft is queued for sending or discard and cannot be edited\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.submission','$.discarded')");
        if (*c.change) exec(c.change);
        auto connection = store().read_connection();
        ASSERT_TRUE(connection);
        EXPECT_EQ(outcome(outbound::ensure_draft_editable(**connection, id(100))), c.result);
    }
}

}  // namespace
}  // namespace quorvane::store
