// Sends under the outbound lease: the submission's progress through preparing, submitting and confirmed,
// the interrupted submission that is never sent again, the sent copy, and the collected recipients.

#include <quorvane/store/collected_contacts.hpp>
#include <quorvane/store/outbound_lease.hpp>

#include <quorvane/text/ascii.hpp>

#include "outbound_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace quorvane::store {
namespace {

using testing::claimed_row_changes;
using testing::id;
using testing::outcome;
using testing::ref;

// The helpers split a send into the calls a replay makes, in order: claimed_send queues and
// claims, submit runs begin_submission and record_submission_receipt, and the three sent_
// functions build the arguments of finish_submission. A test can stop between two of these calls
// and look at the stored row.
class SendReplayTest : public testing::OutboundTest {
  public:
    // sent_copy and sent_envelope take the bytes, the fingerprint and the size (22) from this one
    // string, so the three agree. finish_submission refuses the projection once a byte is added to
    // the copy alone.
    static constexpr std::string_view bytes = "Subject: Hello\r\n\r\nbody";

    // A draft uploaded as "d1" and its queued send, claimed on a lease of its own.
    // `recipients` replaces the envelope's default recipients when given.
    outbound::OutboundLease claimed_send(bool save_to_sent = true, std::string to_json = default_to,
                                         std::int64_t draft = 100, std::int64_t op = 1,
                                         std::vector<std::string> recipients = {}) {
        // The server id follows from the draft id (100 gives d100), so a test that queues several
        // sends gets a distinct mapping for each draft.
        const auto blob =
            add_draft({.id = draft, .remote_id = "d" + std::to_string(draft), .to_json = std::move(to_json)});
        auto payload = send_payload(draft, blob);
        payload.save_to_sent = save_to_sent;
        if (!recipients.empty()) payload.envelope.to = std::move(recipients);
        queue_send(op, payload);
        auto holder = lease();
        if (!holder) std::abort();  // the test holds no other lease of the account
        auto claimed = holder->claim_next_operation();
        // claim_next_operation answers on three levels: an error, success with nothing to claim,
        // or an operation. EXPECT is used because ASSERT returns void and cannot stand in a
        // function that returns a value.
        EXPECT_TRUE(claimed && *claimed && std::holds_alternative<outbound::SendOperation>(**claimed))
            << outcome(claimed);
        // Moving the lease out carries the claim with it: the caller finds the send in active()
        // and can go straight on to begin_submission.
        return std::move(*holder);
    }

    static outbound::SentMessage sent_copy() {
        return {.bytes = std::string(bytes),
                .fingerprint = contracts::Fingerprint::sha256(bytes),
                .received_at = *text::Instant::from_unix(1700000100),
                .flags = {.seen = true}};
    }
    // The subject differs from the Hello in the raw bytes, so a stored Hello Again shows that the
    // message row took it from the envelope.
    static contracts::RemoteEnvelope sent_envelope() {
        contracts::RemoteEnvelope envelope{.remote = ref(imap, "sent-1"), .folder = ref(imap, "sent")};
        envelope.message_id = "<x@example.org>";
        envelope.size = bytes.size();
        envelope.received_at = *text::Instant::from_unix(1700000100);
        envelope.from = {{std::nullopt, "me@example.org"}};
        envelope.to = {{"Ann", "ann@example.org"}};
        envelope.subject = "Hello Again";
        return envelope;
    }
    // sentword occurs in neither the bytes nor the envelope, so finding it shows that
    // finish_submission indexed this document and not text parsed from the message.
    static records::SearchDocument sent_index() {
        return {.subject = "Hello Again",
                .from_text = " me@example.org",
                .to_text = "Ann ann@example.org",
                .body = "sentword",
                .attachment_names = ""};
    }
    static constexpr const char* default_to = R"([{"name":" Ann ","email":"ANN@example.org"}])";

    // Takes a claimed send from preparing to confirmed and leaves finish_submission to the caller.
    // The prepared id is built from the sent id (sent-1 gives prep-sent-1), so a second send in
    // the same store needs a sent_id of its own.
    std::expected<void, StoreError> submit(outbound::OutboundLease& holder, std::string sent_id = "sent-1") {
        // The first failure is returned as it is; going on would hide it behind the result of the
        // receipt step.
        if (auto begun = holder.begin_submission(ref(imap, "prep-" + sent_id)); !begun) return begun;
        return holder.record_submission_receipt(
            {.message_id = "<x@example.org>", .remote = ref(imap, sent_id)});
    }
};

TEST_F(SendReplayTest, ConfirmedSendBecomesTheSentCopyAndCollectsItsRecipients) {
    auto holder = claimed_send();
    // This refers into the lease's active operation, so it has to be read before
    // finish_submission, which empties active().
    const auto& send = std::get<outbound::SendOperation>(holder.active()->operation);
    EXPECT_EQ(send.drafts_folder_remote_id, "drafts");
    EXPECT_EQ(send.draft_remote_id, "d100");
    EXPECT_FALSE(send.receipt);
    ASSERT_EQ(outcome(holder.begin_submission(ref(imap, "prep-1"))), "ok");
    // begin_submission writes the prepared message's id over d100 and stores the submitting state
    // before there is a receipt, so a process that ends at this point leaves a record of the
    // attempt.
    EXPECT_EQ(query("SELECT remote_id FROM messages WHERE id=100"), "prep-1");
    EXPECT_EQ(query("SELECT json_extract(payload_json,'$.progress.state') FROM local_ops WHERE id=1"),
              "submitting");
    EXPECT_EQ(query("SELECT count(*) FROM folders WHERE account_id=1 AND sync_token IS NOT NULL"), "0");
    ASSERT_EQ(outcome(holder.record_submission_receipt(
                  {.message_id = "<x@example.org>", .remote = ref(imap, "sent-1")})),
              "ok");
    EXPECT_EQ(query("SELECT json_extract(payload_json,'$.progress.state') FROM local_ops WHERE id=1"),
              "confirmed");

    // Subscribing after the first two steps keeps their notices out of the queue, which then holds
    // just those of finish_submission.
    auto changes = store().subscribe_changes();
    ASSERT_EQ(outcome(holder.finish_submission(sent_copy(), sent_envelope(), sent_index())), "ok");
    EXPECT_FALSE(holder.active());
    // The columns are state, attempts and last_error: one claim was spent and no error is left.
    EXPECT_EQ(op_row(1), "done|1|NULL");
    // Row 100 itself turns into the sent copy: it moves to folder 13, takes the receipt's server
    // id, loses its draft flag and is seen as sent_copy says. json_type gives NULL for a path that
    // does not exist, so the last two columns show that the draft and submission entries were
    // removed.
    EXPECT_EQ(
        query("SELECT folder_id,remote_id,draft,seen,subject,json_extract(sidecar_json,'$.sent_submission'),"
              "json_type(sidecar_json,'$.draft'),json_type(sidecar_json,'$.submission') FROM messages WHERE "
              "id=100"),
        "13|sent-1|0|1|Hello Again|1|NULL|NULL");
    EXPECT_EQ(query("SELECT subject_norm,newest_at FROM threads WHERE id=100"), "hello again|1700000100");
    EXPECT_EQ(search("sentword"), "100");
    EXPECT_EQ(search("body"), "NULL");
    // Ann twice (case and spaces differ) gives one; the sender's own address none.
    EXPECT_EQ(query("SELECT email,name,uses FROM recent_recipients ORDER BY email"),
              "ann@example.org|Ann|1\nbob@example.org|bob@example.org|1");
    // bob comes from the envelope's default recipients and is not in the draft's To list, so there
    // is no name for him and his address takes its place. The book belongs to account 9, not to
    // the sending account 1.
    EXPECT_EQ(
        query(
            "SELECT b.account_id,b.name,c.display_name,c.emails_json FROM contacts c JOIN addressbooks b ON "
            "b.id=c.addressbook_id ORDER BY c.id"),
        "9|Collected contacts|Ann|[{\"label\":\"email\",\"value\":\"ann@example.org\"}]\n"
        "9|Collected contacts|bob@example.org|[{\"label\":\"email\",\"value\":\"bob@example.org\"}]");
    // The settled operation gave back its reference and the message keeps one; a send that is not
    // finished holds two.
    EXPECT_EQ(query("SELECT refcount FROM blobs WHERE hash=(SELECT blob_hash FROM messages WHERE id=100)"),
              "1");
    std::vector<ChangeArea> areas;
    // try_recv gives nothing once the queue is drained, so the comparison below pins the number
    // and the order of the notices as well as their areas.
    while (auto change = changes.try_recv())
        areas.push_back(change->area);
    EXPECT_EQ(areas, (std::vector{ChangeArea::Contacts, ChangeArea::Messages, ChangeArea::Outbound}));

    // A second send to the same addresses counts them again and adds no contact.
    { auto dropped = std::move(holder); }
    // The right side runs before the assignment, so the first lease must already be gone:
    // claimed_send would otherwise get no lease and abort. The ids 101 and 2 keep this send apart
    // from the first.
    holder = claimed_send(true, R"([{"name":"","email":"ann@example.org"}])", 101, 2);
    ASSERT_EQ(outcome(submit(holder, "sent-2")), "ok");
    // sent_envelope still names sent-1, which message 100 holds, and the step passes all the same:
    // the mapping checked for a clash is the receipt's, here sent-2.
    ASSERT_EQ(outcome(holder.finish_submission(sent_copy(), sent_envelope(), sent_index())), "ok");
    // The second draft gives Ann an empty name, and the stored name stays while the count goes
    // from 1 to 2.
    EXPECT_EQ(query("SELECT email,name,uses FROM recent_recipients ORDER BY email"),
              "ann@example.org|Ann|2\nbob@example.org|bob@example.org|2");
    EXPECT_EQ(query("SELECT count(*) FROM contacts"), "2");
}

TEST_F(SendReplayTest, WithoutSaveToSentTheDraftAndItsThreadGo) {
    // Account 9 is where the collected book is kept, so it has to go before the send is finished
    // for finish_submission to find no place for contacts.
    exec("DELETE FROM accounts WHERE id=9");
    auto holder = claimed_send(false);
    ASSERT_EQ(outcome(submit(holder)), "ok");
    ASSERT_EQ(outcome(holder.finish_submission(sent_copy(), sent_envelope(), sent_index())), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM threads"), "0");
    // Both references are given back, the draft's and the operation's. The blob row itself is
    // still there with a count of 0; a deleted row would make the query print NULL.
    EXPECT_EQ(query("SELECT refcount FROM blobs WHERE size=" + std::to_string(bytes.size())), "0");
    EXPECT_EQ(search("body"), "NULL");
    // Without Local Folders the recipients are counted, and no book or contact is made.
    EXPECT_EQ(query("SELECT count(*) FROM recent_recipients"), "2");
    EXPECT_EQ(query("SELECT count(*) FROM addressbooks"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM blobs WHERE refcount>0"), "0");
}

// The test walks one send through preparing, submitting and confirmed, and in each state tries
// steps that do not fit it. The refusals build on the state left by the calls before them, so
// their order matters.
TEST_F(SendReplayTest, StepsOutOfOrderOrWithBadReferencesChangeNothing) {
    add_message({.id = 300, .folder = inbox});  // holds the server id "m300"
    auto holder = claimed_send();
    // Reads the stored row anew at each call, so the comparisons see what was written to the
    // database and not what the lease remembers.
    const auto payload_now = [&] { return query("SELECT payload_json FROM local_ops WHERE id=1"); };
    const auto preparing = payload_now();
    // The send is still preparing. A receipt or an uncertain outcome needs the submitting state,
    // and finishing needs the confirmed one, so these three are refused for their order alone.
    EXPECT_EQ(outcome(holder.record_submission_receipt({})),
              "Conflict(\"Submission is not awaiting a receipt\")");
    EXPECT_EQ(outcome(holder.reject_uncertain_submission()),
              "Conflict(\"Submission is not awaiting a receipt\")");
    EXPECT_EQ(outcome(holder.finish_submission(sent_copy(), sent_envelope(), sent_index())),
              "Conflict(\"Submission has no confirmed receipt\")");
    // The draft belongs to the imap account, so a reference of the ews account cannot be its
    // server copy.
    EXPECT_EQ(outcome(holder.begin_submission(ref(ews, "prep"))),
              "Invalid(\"Invalid draft server mapping\")");
    // Message 300 already holds m300, and two local rows must not share one server id.
    EXPECT_EQ(outcome(holder.begin_submission(ref(imap, "m300"))),
              "Conflict(\"Prepared message belongs to another cached item\")");
    EXPECT_EQ(outcome(holder.finish_flag_change(outbound::FlagChangeOutcome::Applied)),
              "Conflict(\"Active operation is not a flag change\")");
    // Six refusals leave the payload text identical, and the begin_submission that follows still
    // succeeds from the preparing state.
    EXPECT_EQ(payload_now(), preparing);
    ASSERT_EQ(outcome(holder.begin_submission(ref(imap, "prep-1"))), "ok");
    const auto submitting = payload_now();
    // Even the same prepared id is refused the second time: submitting means that the message may
    // be on its way, and a new start could deliver it twice.
    EXPECT_EQ(outcome(holder.begin_submission(ref(imap, "prep-1"))),
              "Conflict(\"Submission attempt already began\")");
    EXPECT_EQ(outcome(holder.record_submission_receipt({.remote = ref(ews, "sent-1")})),
              "Invalid(\"Invalid draft server mapping\")");
    EXPECT_EQ(outcome(holder.record_submission_receipt({.message_id = "<a\nb>"})),
              "Invalid(\"Invalid submission receipt\")");
    EXPECT_EQ(payload_now(), submitting);
    // An empty message id is accepted, and the receipt is stored although m300 belongs to message
    // 300. The delivery has to be recorded first; the clash comes up when the sent copy is to be
    // mapped.
    ASSERT_EQ(outcome(holder.record_submission_receipt({.message_id = "", .remote = ref(imap, "m300")})),
              "ok");
    EXPECT_EQ(outcome(holder.finish_submission(sent_copy(), sent_envelope(), sent_index())),
              "Conflict(\"Sent message already has another local mapping\")");
    // The clash over m300 still stands, yet the answer changes: the Sent folder is looked up
    // before the mapping is compared.
    exec("UPDATE folders SET role=NULL WHERE id=13");
    EXPECT_EQ(outcome(holder.finish_submission(sent_copy(), sent_envelope(), sent_index())),
              "Conflict(\"Sent folder is not available yet\")");
    // The extra byte no longer matches the fingerprint. This refusal comes ahead of the two before
    // it, whose causes are both still in place.
    auto altered = sent_copy();
    altered.bytes += "x";
    EXPECT_EQ(outcome(holder.finish_submission(altered, sent_envelope(), sent_index())),
              "Invalid(\"Invalid sent message projection\")");
    // A refused finish keeps the claim, so the same holder could call finish_submission again
    // without spending another attempt.
    EXPECT_EQ(op_row(1), "inflight|1|NULL");
    EXPECT_TRUE(holder.active());
    // The cards of the failed attempts were given back; the draft's bytes keep both references.
    EXPECT_EQ(query("SELECT refcount FROM blobs WHERE refcount>0"), "2");
}

// Every step after the claim first makes sure that its row is still in flight with the claim's attempts.
// A row that a later claim took up again, or that was settled meanwhile, belongs to another replay: the
// step records nothing, whatever progress it was about to write.
TEST_F(SendReplayTest, AStepWhoseRowWasClaimedAgainOrSettledElsewhereChangesNothing) {
    using Step = std::function<std::expected<void, StoreError>(outbound::OutboundLease&)>;
    // Each step is paired with the progress in which it would normally succeed, so the refusal can
    // only come from the changed row.
    const struct {
        const char* name;
        int taken;  // steps taken before the row changes: 0 preparing, 1 submitting, 2 confirmed
        Step step;
    } steps[] = {
        {"begin", 0, [](outbound::OutboundLease& h) { return h.begin_submission(ref(imap, "prep")); }},
        {"receipt", 1,
         [](outbound::OutboundLease& h) {
             return h.record_submission_receipt(
                 {.message_id = "<x@example.org>", .remote = ref(imap, "sent")});
         }},
        {"uncertain", 1, [](outbound::OutboundLease& h) { return h.reject_uncertain_submission(); }},
        {"finish", 2,
         [](outbound::OutboundLease& h) {
             return h.finish_submission(sent_copy(), sent_envelope(), sent_index());
         }},
    };
    std::int64_t op = 0;
    // Each change is an SQL update without its WHERE, completed below with the operation's id.
    // Since op counts on through both loops, each combination has its own operation, draft and
    // server ids: op 3 works on draft 103.
    for (const auto& change : claimed_row_changes) {
        for (const auto& s : steps) {
            SCOPED_TRACE(std::string(change.name) + ", " + s.name);
            ++op;
            const std::int64_t draft = 100 + op;
            auto holder = claimed_send(true, default_to, draft, op);
            const auto number = std::to_string(op);
            // The two conditions add up: taken 2 runs both blocks and ends in confirmed, taken 1
            // runs the first, and taken 0 stays in preparing.
            if (s.taken >= 1) {
                ASSERT_EQ(outcome(holder.begin_submission(ref(imap, "prep-" + number))), "ok");
            }
            if (s.taken >= 2) {
                ASSERT_EQ(outcome(holder.record_submission_receipt(
                              {.message_id = "<x@example.org>", .remote = ref(imap, "sent-" + number)})),
                          "ok");
            }
            // The row is changed behind the lease, which still believes that its claim is good.
            exec(std::string(change.change) + " WHERE id=" + std::to_string(op));
            const auto row = [&] {
                return query("SELECT state,attempts,last_error,payload_json FROM local_ops WHERE id=" +
                             std::to_string(op));
            };
            const auto message = [&] {
                return query("SELECT folder_id,remote_id,draft,sidecar_json FROM messages WHERE id=" +
                             std::to_string(draft));
            };
            // Both snapshots are taken after the change, so a difference later on could only come
            // from the refused step.
            const auto row_before = row();
            const auto message_before = message();

            EXPECT_EQ(outcome(s.step(holder)), "Conflict(\"Submission attempt changed\")");
            EXPECT_EQ(row(), row_before);
            EXPECT_EQ(message(), message_before);
            EXPECT_EQ(query("SELECT count(*) FROM recent_recipients"), "0");
            EXPECT_TRUE(holder.active());
            // Failing the row takes it out of the queue, so that the next round claims its own
            // send. The lease ends with the loop body.
            exec("UPDATE local_ops SET state='failed' WHERE id=" + std::to_string(op));
        }
    }
}

TEST_F(SendReplayTest, AnUncertainSubmissionIsFailedAndNeverOfferedAgain) {
    auto holder = claimed_send();
    ASSERT_EQ(outcome(holder.begin_submission(ref(imap, "prep-1"))), "ok");
    // The notices of begin_submission are left out by subscribing after it.
    auto changes = store().subscribe_changes();
    ASSERT_EQ(outcome(holder.reject_uncertain_submission()), "ok");
    EXPECT_FALSE(holder.active());
    EXPECT_EQ(op_row(1), "failed|1|" + std::string(outbound::delivery_not_confirmed));
    EXPECT_EQ(changes.try_recv()->area, ChangeArea::Messages);
    EXPECT_EQ(changes.try_recv()->area, ChangeArea::Outbound);
    // The claim succeeds but holds no operation: a failed row is not an error for the queue, it is
    // simply passed over.
    auto claimed = holder.claim_next_operation();
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(*claimed);
    // The failed row keeps its bytes and the draft its server mapping, for the user to check Sent.
    EXPECT_EQ(query("SELECT remote_id FROM messages WHERE id=100"), "prep-1");
    // Unlike a finished send, a failed one keeps the operation's reference besides the draft's,
    // hence 2.
    EXPECT_EQ(query("SELECT refcount FROM blobs"), "2");
}

TEST_F(SendReplayTest, AClaimAfterAConfirmedReceiptFinishesWithoutSubmitting) {
    auto holder = claimed_send();
    ASSERT_EQ(outcome(submit(holder)), "ok");
    { auto dropped = std::move(holder); }  // the replayer's process ends
    auto again = lease();
    auto claimed = again->claim_next_operation();
    ASSERT_TRUE(claimed && *claimed);
    // The first lease is gone, so this receipt was read back from the stored payload. It tells the
    // replayer to skip begin_submission and go straight to finish_submission.
    const auto& send = std::get<outbound::SendOperation>(**claimed);
    ASSERT_TRUE(send.receipt);
    EXPECT_EQ(send.receipt->remote, ref(imap, "sent-1"));
    // Taking the row up again counts as a second attempt.
    EXPECT_EQ(op_row(1), "inflight|2|NULL");
    ASSERT_EQ(outcome(again->finish_submission(sent_copy(), sent_envelope(), sent_index())), "ok");
}

TEST_F(SendReplayTest, ClaimRefusalsOfASend) {
    // Each change makes the draft disagree with the send queued for it. The claim checks this
    // before it takes the row, so the operation stays pending with 0 attempts.
    const struct {
        const char* name;
        const char* change;  // SQL run after the send was queued
        const char* error;
    } cases[] = {
        {"draft_revised_since",
         "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft.revision',2)",
         "Conflict(\"Submission source changed\")"},
        {"draft_of_another_account", "UPDATE messages SET account_id=2,folder_id=22",
         "Conflict(\"Submission source changed\")"},
        {"link_to_another_send", "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','9')",
         "Conflict(\"Submission link changed\")"},
        {"bytes_released", "UPDATE blobs SET refcount=0", "Conflict(\"Submission requires retained bytes\")"},
        {"draft_outside_drafts", "UPDATE messages SET folder_id=11", "Sql(Query returned no rows)"},
        {"draft_deleted", "UPDATE messages SET deleted=1", "Conflict(\"Draft is not editable\")"},
    };
    std::int64_t op = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deleting rows with plain SQL gives back no blob references, so the counts are set to 0
        // by hand. The draft id 100 can then be used again, while the operation id moves on.
        exec(
            "DELETE FROM messages_fts_map; DELETE FROM messages; DELETE FROM threads; DELETE FROM local_ops; "
            "UPDATE blobs SET refcount=0");
        const auto blob = add_draft({.id = 100, .remote_id = "d100"});
        queue_send(op, send_payload(100, blob));
        exec(c.change);
        auto holder = lease();
        EXPECT_EQ(outcome(holder->claim_next_operation()), c.error);
        EXPECT_EQ(op_row(op), "pending|0|NULL");
        ++op;
    }
    // The cases wrote the counts directly. With the operations gone, the number of messages using
    // a blob is its true count again.
    exec(
        "DELETE FROM local_ops; UPDATE blobs SET refcount=(SELECT count(*) FROM messages WHERE "
        "blob_hash=hash)");
}

// A send of a draft whose reference a header run dropped (its copy went with a Drafts folder renamed,
// rebuilt or made anew) is claimed, never held: it replaces the copy the draft's last upload left, or
// uploads afresh when there is none; the upload's mapping then forgets that copy.
TEST_F(SendReplayTest, ASendOfADraftWithoutServerReferenceUploadsItAgain) {
    const struct {
        const char* name;
        const char* earlier;  // the draft's record of its last upload's copy, JSON, or none
        const char* replaced;
        std::optional<std::string> revision;
    } cases[] = {
        {"no copy left", nullptr, "", std::nullopt},
        {"copy left", R"({"remote_id":"old","remote_rev":"22:digest"})", "old", "22:digest"},
    };
    std::int64_t op = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++op;
        const std::int64_t draft = 100 + op;
        // No remote_id is given, so the draft starts without a server reference.
        const auto blob = add_draft({.id = draft});
        // json() stores the record as an object; without it json_set would store the text as one
        // string and the paths below it could not be read.
        if (c.earlier)
            exec(std::string(
                     "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft.earlier',json('") +
                 c.earlier + "')) WHERE id=" + std::to_string(draft));
        queue_send(op, send_payload(draft, blob));
        auto holder = lease();
        auto claimed = holder->claim_next_operation();
        ASSERT_TRUE(claimed && *claimed) << outcome(claimed);
        const auto& send = std::get<outbound::SendOperation>(**claimed);
        // Without an earlier copy the id is an empty string and the revision is unset; with one,
        // both come from the earlier record, old and 22:digest.
        EXPECT_EQ(send.draft_remote_id, c.replaced);
        EXPECT_EQ(send.draft_remote_rev, c.revision);
        ASSERT_EQ(outcome(holder->begin_submission(ref(imap, "prep-" + std::to_string(op)))), "ok");
        // In SQL a NULL operand makes the whole concatenation NULL, so coalesce turns the absent
        // record into a dash and the result reads prep-1 -.
        EXPECT_EQ(query("SELECT remote_id||' '||coalesce(json_type(sidecar_json,'$.draft.earlier'),'-') FROM "
                        "messages WHERE id=" +
                        std::to_string(draft)),
                  "prep-" + std::to_string(op) + " -");
        exec("UPDATE local_ops SET state='failed' WHERE id=" + std::to_string(op));
    }
}

// A send whose submission began (the message may have gone out) or was confirmed is never failed as
// "Drafts missing": failed, the user could send it again. The refusal changes nothing and the row goes on
// to its delivery notice or its sent copy.
TEST_F(SendReplayTest, ASendWhoseSubmissionBeganIsNotRefusedForADraftsFolderGone) {
    for (const bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "submitting");
        // The first round uses operation 1 and draft 101, the second operation 2 and draft 102, so
        // their server ids do not collide.
        const std::int64_t op = confirmed ? 2 : 1;
        auto holder = claimed_send(true, default_to, 100 + op, op);
        ASSERT_EQ(outcome(holder.begin_submission(ref(imap, "prep-" + std::to_string(op)))), "ok");
        if (confirmed) {
            ASSERT_EQ(
                outcome(holder.record_submission_receipt(
                    {.message_id = "<x@example.org>", .remote = ref(imap, "sent-" + std::to_string(op))})),
                "ok");
        }
        const auto row =
            "SELECT state,attempts,last_error,payload_json FROM local_ops WHERE id=" + std::to_string(op);
        const auto before = query(row);
        // reject_draft_upload applies to a send that is still preparing. Submitting and confirmed
        // both get the same answer here.
        EXPECT_EQ(outcome(holder.reject_draft_upload("Drafts gone")),
                  "Conflict(\"Submission attempt already began\")");
        EXPECT_EQ(query(row), before);
        EXPECT_TRUE(holder.active());
        exec("UPDATE local_ops SET state='failed' WHERE id=" + std::to_string(op));
    }
}

// A display name copied from a received message must stay one FN value of one card.
TEST_F(SendReplayTest, AHostileDisplayNameGivesOneCardWithOneAddress) {
    // The JSON escapes decode to a real line break and a single backslash, so the name holds a CR
    // LF, a semicolon, a comma and a backslash. Copied as it is, it would start a second EMAIL
    // line in the card.
    auto holder =
        claimed_send(true, R"([{"name":"Evil\r\nEMAIL:x@evil.example;a,b\\","email":"ann@example.org"}])");
    ASSERT_EQ(outcome(submit(holder)), "ok");
    ASSERT_EQ(outcome(holder.finish_submission(sent_copy(), sent_envelope(), sent_index())), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM contacts WHERE emails_json LIKE '%ann@example.org%'"), "1");
    const auto uid = collected_contacts::card_uid("ann@example.org");
    // The CR LF becomes the two characters \n, and the semicolon, comma and backslash each get a
    // backslash in front, so the FN value stays on one line.
    const std::string expected =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid +
        "\r\nFN:Evil\\nEMAIL:x@evil.example\\;a\\,b\\\\\r\nEMAIL:ann@example.org\r\nEND:VCARD\r\n";
    // SQLite's hex() writes upper-case digits, so the fingerprint is raised to match.
    EXPECT_EQ(query("SELECT hex(vcard_blob_hash) FROM contacts WHERE uid=" + testing::literal(uid)),
              text::ascii_upper(contracts::Fingerprint::sha256(expected).hex()));
    EXPECT_EQ(blobs::read_blob(store(), contracts::Fingerprint::sha256(expected)).value_or(""), expected);
}

// The message went out: whatever the draft's names and the envelope's addresses hold, the send settles
// and its draft becomes the sent copy. A TAB is kept in the card, a name the card cannot hold is left
// out of it (the card names the address), and an address it cannot hold is not collected.
TEST_F(SendReplayTest, ADeliveredSendSettlesWhateverItsRecipientsHold) {
    const struct {
        const char* name;
        std::string to_json;                  // the draft's To list
        std::vector<std::string> recipients;  // the submission's envelope
        std::string address;                  // the one address collected
        std::string fn;                       // its name, in recent_recipients, the contact and the card
    } cases[] = {
        {"tab in the name",
         R"([{"name":" Ann\tLee ","email":"ann1@example.org"}])",
         {"ann1@example.org"},
         "ann1@example.org",
         "Ann\tLee"},
        {"other control in the name",
         R"([{"name":"Ann\u0001Lee","email":"ann2@example.org"}])",
         {"ann2@example.org"},
         "ann2@example.org",
         "ann2@example.org"},
        {"addresses that cannot be written",
         R"([{"name":"Ann","email":"ann3@example.org"}])",
         {"bad\x01@example.org", "tab\t@example.org", "x@example.org\r\nEMAIL:y@evil.example",
          "ann3@example.org"},
         "ann3@example.org",
         "Ann"},
    };
    std::int64_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        {
            // The inner block ends the lease before the next round asks for one. The third case
            // passes four recipients, of which three hold control characters.
            auto holder = claimed_send(true, c.to_json, 100 + n, n, c.recipients);
            ASSERT_EQ(outcome(submit(holder, "sent-" + std::to_string(n))), "ok");
            ASSERT_EQ(outcome(holder.finish_submission(sent_copy(), sent_envelope(), sent_index())), "ok");
            EXPECT_FALSE(holder.active());
        }
        EXPECT_EQ(op_row(n), "done|1|NULL");
        EXPECT_EQ(query("SELECT folder_id,draft FROM messages WHERE id=" + std::to_string(100 + n)), "13|0");
        // One address of each case is collected.
        EXPECT_EQ(query("SELECT count(*) FROM recent_recipients"), std::to_string(n));
        // The store is kept between rounds, so the totals equal n as long as each case adds
        // exactly one address and one contact.
        EXPECT_EQ(query("SELECT count(*) FROM contacts"), std::to_string(n));
        EXPECT_EQ(query("SELECT name FROM recent_recipients WHERE email=" + testing::literal(c.address)),
                  c.fn);
        const auto uid = collected_contacts::card_uid(c.address);
        EXPECT_EQ(query("SELECT display_name,emails_json FROM contacts WHERE uid=" + testing::literal(uid)),
                  c.fn + R"(|[{"label":"email","value":")" + c.address + R"("}])");
        // Nothing is escaped here because these names and addresses contain no semicolon, comma,
        // backslash or line break; the TAB goes into the card as it is.
        const std::string card = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:" + c.fn +
                                 "\r\nEMAIL:" + c.address + "\r\nEND:VCARD\r\n";
        EXPECT_EQ(query("SELECT hex(vcard_blob_hash) FROM contacts WHERE uid=" + testing::literal(uid)),
                  text::ascii_upper(contracts::Fingerprint::sha256(card).hex()));
        // A blob that cannot be read gives an empty string and so a failed comparison with the
        // card.
        EXPECT_EQ(blobs::read_blob(store(), contracts::Fingerprint::sha256(card)).value_or(""), card);
    }
}

}  // namespace
}  // namespace quorvane::store
