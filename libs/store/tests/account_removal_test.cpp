/*
 * Checks what removing an account does to a store, both in one call through remove_account and in
 * steps through remove_account_batch, with a settings row as the marker that joins the steps. Most
 * tests seed the same three-account profile, take its condition as one text with state_of, run the
 * removal, and compare that text and the drained change notifications. The show overloads turn
 * results and errors into strings, so a refusal is checked by its exact message. The batch test
 * opens a store on a folder of its own, because it has to reopen the same data halfway through.
 */
#include <quorvane/store/account_removal.hpp>

#include <quorvane/store/account_rows.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/store/records/collaboration.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/operations.hpp>

#include <gtest/gtest.h>

#include "statements_fixture.hpp"

#include <string>
#include <vector>

namespace quorvane::store::account_removal {
namespace {

using testing::digest;
using testing::digest_literal;
using testing::drain;
using testing::id;
using testing::ProfileStore;
using testing::show;

// Declared ahead because the tests call these overloads while their bodies stand at the end of the
// namespace. They join the testing::show brought in above, and the result type picks the overload.
std::string show(const std::expected<bool, StoreError>& value);
std::string show(const std::expected<std::vector<contracts::LocalId>, StoreError>& value);

// Shared by seed, which links this uuid to account 1, and state_of, which looks for the key
// "deleted/" plus the same uuid. The two must agree or the last count stays 0.
constexpr std::string_view account_uuid = "11111111-1111-4111-8111-111111111111";

// The blob number becomes the digest in the payload and so ties the operation to one seeded blob
// row. For example, draft_payload(5) makes the removal give back a reference of blob 5.
std::string draft_payload(std::uint8_t blob) {
    return records::to_json(records::DraftPayload{
        1, id(5), 1, digest(blob), contracts::RemoteRef{id(1), "Drafts", std::nullopt}, std::nullopt});
}
// A send that is still in the SendPreparing state. Its blob digest is the reference that the
// removal either returns or leaves, depending on the last_error stored with the operation.
std::string send_payload(std::uint8_t blob) {
    return records::to_json(records::SendPayload{
        2, id(5), 3, digest(blob), records::SmtpEnvelope{false, "a@example.test", {"b@example.test"}}, 0,
        true, records::SendPreparing{}});
}
// The digest comes last in this record, after the flags and the remote reference. It is how a
// contact change that has not finished holds on to its card's blob.
std::string contact_payload(std::uint8_t blob) {
    return records::to_json(records::CollaborationOperation{1, id(7), false, false, false, false,
                                                            contracts::RemoteRef{id(1), "book", std::nullopt},
                                                            std::nullopt, digest(blob)});
}

// Values are pasted into the SQL as they are. The kind gets JSON quotes inside the SQL quotes, the
// payload must not contain a single quote, and last_error is an SQL expression, so a text has to
// bring its own quotes while the default stays a real NULL.
void add_op(const ProfileStore& profile, std::int64_t op, std::int64_t account, std::string_view kind,
            const std::string& payload, std::string_view state = "pending",
            std::string_view last_error = "NULL") {
    profile.exec(
        "INSERT INTO local_ops(id,account_id,kind,payload_json,state,last_error,created_at) VALUES(" +
        std::to_string(op) + "," + std::to_string(account) + ",'\"" + std::string(kind) + "\"','" + payload +
        "','" + std::string(state) + "'," + std::string(last_error) + ",0)");
}

// A message of account `account` in folder `folder`, indexed for full-text search when `indexed`.
void add_message(const ProfileStore& profile, std::int64_t message, std::int64_t account, std::int64_t folder,
                 std::optional<std::uint8_t> blob, bool indexed) {
    const std::string id_text = std::to_string(message);
    // The sidecar repeats the very terms that go into the full-text row below. Removal depends on
    // them: an indexed message whose sidecar has a null index is refused with "Search terms
    // missing during account cleanup", so the two texts must be changed together.
    const std::string sidecar =
        indexed
            ? R"({"received_at":null,"index":{"subject":"hello","from_text":"ann","to_text":"bob","body":"text )" +
                  id_text + R"(","attachment_names":""}})"
            : R"({"received_at":null,"index":null})";
    profile.exec(
        "INSERT INTO messages(id,account_id,folder_id,remote_id,blob_hash,received_at,from_json,"
        "sidecar_json) VALUES(" +
        id_text + "," + std::to_string(account) + "," + std::to_string(folder) + ",'m" + id_text + "'," +
        (blob ? digest_literal(*blob) : std::string("NULL")) + ",0,'[]','" + sidecar + "')");
    // The full-text row takes the message id as its rowid, and the map row links the two. state_of
    // reads both tables, so an index entry left behind shows up in either count.
    if (indexed) {
        profile.exec(
            "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) VALUES(" +
            id_text + ",'hello','ann','bob','text " + id_text +
            "','');"
            "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(" +
            id_text + "," + id_text + ")");
    }
}

// Account 1 (IMAP) with everything the store keeps for an account; account 2 (IMAP) beside it with
// rows that must stay; account 3 is the Local Folders account.
void seed(const ProfileStore& profile) {
    profile.add_account(1, "imap");
    profile.add_account(2, "imap");
    profile.add_account(3, "local");
    // Each blob starts with five references, more than the seeded rows use, so returned references
    // show as a lower number and no count reaches 0. Blobs 8 and 9 are named by no seeded row and
    // must stay at 5.
    for (std::uint8_t blob = 1; blob <= 9; ++blob)
        profile.add_blob(blob, 5);
    // Calendar ids 40 and 400 are chosen because one is a textual prefix of the other. Settings
    // keys carry these ids, so a removal that matched "40" without the separator after it would
    // also take the key of account 2's calendar 400.
    profile.exec(
        "INSERT INTO folders(id,account_id,name,full_path,remote_id) VALUES(10,1,'Inbox','Inbox','in'),"
        "(20,2,'Inbox','Inbox','in');"
        "INSERT INTO calendars(id,account_id,name,colour,remote_id) "
        "VALUES(40,1,'C','#1','c'),(400,2,'C','#1','c');"
        "INSERT INTO events(id,calendar_id,uid,ical_blob_hash,start_utc,end_utc) VALUES(60,40,'u'," +
        digest_literal(2) +
        ",0,0);"
        "INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(50,1,'B','b');"
        "INSERT INTO contacts(id,addressbook_id,uid,vcard_blob_hash,photo_blob_hash) VALUES(70,50,'c'," +
        digest_literal(3) + "," + digest_literal(4) +
        ");"
        "INSERT INTO task_lists(id,account_id,remote_id,name) VALUES(80,1,'t','T');");
    // Shares blob 1 with message 200 of account 2, which stays. Removing account 1 must therefore
    // lower blob 1 from 5 to 4 and keep the row.
    add_message(profile, 100, 1, 10, 1, true);
    // A message with neither content nor index entry, so the removal also has to pass rows that
    // have no reference to return and no search terms to delete.
    add_message(profile, 101, 1, 10, std::nullopt, false);
    add_message(profile, 200, 2, 20, 1, true);
    add_op(profile, 1, 1, "CreateDraft", draft_payload(5));
    // Operations 2 and 3 are both failed sends of blob 6 and differ only in last_error. The
    // cancelled one returns no reference on removal, so blob 6 goes from 5 to 4 and not to 3.
    add_op(profile, 2, 1, "Send", send_payload(6), "failed", "'Send cancelled before submission'");
    add_op(profile, 3, 1, "Send", send_payload(6), "failed", "'Server said no'");
    add_op(profile, 4, 1, "UpsertContact", contact_payload(7), "inflight");
    // This payload and the next are not valid JSON. The removal still succeeds, which shows that
    // it parses neither the payload of a SetFlags operation nor that of one in state done.
    add_op(profile, 5, 1, "SetFlags", "not read");
    add_op(profile, 6, 1, "UpdateDraft", "done operations are not read", "done");
    // Pairs of keys where one goes and one stays. With addressbook 50, "50:x" is deleted but
    // "50.x" is kept, while for calendars the dot form "40.x" is the one deleted. The reminder
    // owner is found by its value, so r1 with value 1 goes along with reminder state r1. Job 90 is
    // finished and has account 1 as its source, so it is deleted; job 91 concerns account 2 alone.
    profile.exec(
        "INSERT INTO settings(key,value_json) VALUES"
        " ('internal.mail_download.v1.1','{}'),('internal.all_headers.v1.1','true'),"
        " ('internal.mail_download.v1.2','{}'),"
        " ('internal.reminder_owner.r1','1'),('internal.reminder_owner.r2','2'),"
        " ('internal.event_creation.40.x','1'),('internal.event_creation.400.x','1'),"
        " ('internal.contact_creation.50:x','1'),('internal.contact_creation.50.x','1'),"
        " ('internal.task_creation.80:y','1');"
        "INSERT INTO reminder_states(key,updated_at) VALUES('r1','t'),('r2','t');"
        "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES"
        " (90,'\"CopyMessages\"','{\"account_id\":\"1\"}','{\"account_id\":\"2\"}','done',0,0),"
        " (91,'\"CopyMessages\"','{\"account_id\":\"2\"}','{\"account_id\":\"2\"}','queued',0,0);"
        "INSERT INTO configuration_accounts(uuid,account_id) VALUES('" +
        std::string(account_uuid) + "',1);");
}

// What removal must change, as one text: counts, references and the rows that stay.
std::string state_of(const ProfileStore& profile) {
    // Refcounts are read in hash order, so the n-th number belongs to seeded blob n. The sequence
    // counters are left out of the settings list because a removal writes them, and the pinning
    // test checks them separately. Group_concat over no rows gives NULL, not an empty text.
    return profile.rows(
        "SELECT (SELECT group_concat(id) FROM accounts),"
        " (SELECT group_concat(refcount) FROM (SELECT refcount FROM blobs ORDER BY hash)),"
        " (SELECT group_concat(message_id) FROM messages_fts_map),"
        " (SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'hello'),"
        " (SELECT group_concat(key,' ') FROM (SELECT key FROM settings WHERE key NOT LIKE "
        "'internal.%sequence'"
        "  ORDER BY key)),"
        " (SELECT group_concat(key) FROM reminder_states),"
        " (SELECT group_concat(id) FROM jobs),"
        " (SELECT group_concat(coalesce(account_id,'NULL')) FROM configuration_accounts),"
        " (SELECT count(*) FROM configuration_records WHERE key='deleted/" +
        std::string(account_uuid) + "')");
}

// The text state_of gives right after seed, so any change to seed has to be carried over here. The
// keys are sorted bytewise, which puts "50.x" before "50:x".
constexpr std::string_view seeded_state =
    "1,2,3|5,5,5,5,5,5,5,5,5|100,200|2|internal.all_headers.v1.1 internal.contact_creation.50.x "
    "internal.contact_creation.50:x internal.event_creation.40.x internal.event_creation.400.x "
    "internal.mail_download.v1.1 internal.mail_download.v1.2 internal.reminder_owner.r1 "
    "internal.reminder_owner.r2 internal.task_creation.80:y|r1,r2|90,91|1|0";

TEST(AccountRemoval, RemovesEverythingOfTheAccountInOneTransaction) {
    ProfileStore profile;
    seed(profile);
    // Guards the comparison below: if the seed drifted, the expected text after removal would no
    // longer prove what the removal changed.
    ASSERT_EQ(state_of(profile), seeded_state);
    // Subscribed after seeding, so whatever is drained later comes from the removal itself.
    auto changes = profile.store().subscribe_changes();

    ASSERT_EQ(show(remove_account(profile.store(), id(1), std::nullopt)), "ok");

    // Blob 1: the message; 2: the event; 3, 4: the contact's card and photo; 5: the draft; 6: only the
    // send that was not cancelled; 7: the contact change. Each gives back exactly one reference.
    EXPECT_EQ(
        state_of(profile),
        "2,3|4,4,4,4,4,4,4,5,5|200|1|internal.account_removal.1 internal.contact_creation.50.x "
        "internal.event_creation.400.x internal.mail_download.v1.2 internal.reminder_owner.r2|r2|91|NULL|1");
    // The marker outlives remove_account. The stepwise test shows that finish_account_removal is
    // what takes it away.
    EXPECT_EQ(profile.rows("SELECT value_json FROM settings WHERE key='internal.account_removal.1'"), "true");
    // Events and contacts are counted without an account filter, because the seed gives them to
    // account 1 only. Zero there means that the rows below its calendar and addressbook went too.
    EXPECT_EQ(profile.rows("SELECT (SELECT count(*) FROM folders WHERE account_id=1),(SELECT count(*) FROM "
                           "messages WHERE account_id=1),(SELECT count(*) FROM local_ops WHERE account_id=1),"
                           "(SELECT count(*) FROM events),(SELECT count(*) FROM contacts)"),
              "0|0|0|0|0");
    // One change for the whole account, without separate ones for its folders, messages or events.
    EXPECT_EQ(drain(changes), (std::vector<StoreChange>{StoreChange{.folder_id = std::nullopt,
                                                                    .ids = {id(1)},
                                                                    .account_id = id(1),
                                                                    .action = ChangeAction::Removed,
                                                                    .area = ChangeArea::Accounts}}));
}

TEST(AccountRemoval, PinsTheSequencesOfTheRowsItDeletes) {
    ProfileStore profile;
    seed(profile);
    ASSERT_TRUE(remove_account(profile.store(), id(1), std::nullopt));
    auto connection = profile.store().write_connection();
    ASSERT_TRUE(connection);
    // The wanted values equal the highest ids seeded for any account, not just for the one
    // removed. Draft is 200 from account 2's message although account 1 reaches only 101, and
    // Calendar is 400 although account 1 has only 40. Task is 0 because no task is seeded.
    const struct {
        ids::LocalIdSequence sequence;
        std::int64_t want;  // the highest id the deleted rows had
    } cases[] = {
        {ids::LocalIdSequence::Draft, 200},  {ids::LocalIdSequence::Operation, 6},
        {ids::LocalIdSequence::Event, 60},   {ids::LocalIdSequence::Calendar, 400},
        {ids::LocalIdSequence::Contact, 70}, {ids::LocalIdSequence::Addressbook, 50},
        {ids::LocalIdSequence::Task, 0},     {ids::LocalIdSequence::Tasklist, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ids::counter_key_of(c.sequence));
        // A counter is read by its settings key, after the removal has committed. It keeps the
        // highest id on record although the rows that carried it may be gone.
        auto counter = ids::read_counter(**connection, ids::counter_key_of(c.sequence));
        ASSERT_TRUE(counter) << counter.error().diagnostic();
        EXPECT_EQ(*counter, c.want);
    }
}

TEST(AccountRemoval, RefusalsChangeNothing) {
    // Each row damages or blocks one thing in an otherwise removable profile, so the message names
    // the check that refused. The unknown kind is put on operation 5, whose payload is not parsed;
    // the kind is decoded all the same.
    const struct {
        const char* name;
        std::int64_t account;
        std::string prepare;  // SQL run after seeding
        // Left empty in the rows that do not concern synchronization. Only the last row passes a
        // number, and the seeded profile has no configuration generation 7 to match it.
        std::optional<std::int64_t> generation;
        std::string want;
    } cases[] = {
        {"account that never existed", 9, "", std::nullopt, "error: NotFound"},
        {"Local Folders", 3, "", std::nullopt, "error: Conflict(\"Local Folders cannot be removed\")"},
        {"a queued job names the account as target", 1,
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
         "VALUES(92,'\"Migrate\"',"
         "'{\"account_id\":\"2\"}','{\"account_id\":\"1\"}','queued',0,0)",
         std::nullopt, "error: Conflict(\"Finish or cancel this account's transfers before removing it\")"},
        {"a done job still holds staged content", 1,
         "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) VALUES(90,1,'message',100," +
             digest_literal(8) + ")",
         std::nullopt, "error: Conflict(\"Finish or cancel this account's transfers before removing it\")"},
        {"a blob reference already at 0", 1, "UPDATE blobs SET refcount=0 WHERE hash=" + digest_literal(4),
         std::nullopt, "error: Conflict(\"Account cache reference is missing\")"},
        {"a blob without row", 1,
         "PRAGMA foreign_keys=0; DELETE FROM blobs WHERE hash=" + digest_literal(7) +
             "; PRAGMA foreign_keys=1",
         std::nullopt, "error: Conflict(\"Account cache reference is missing\")"},
        {"indexed message whose sidecar lost its terms", 1,
         "UPDATE messages SET sidecar_json='{\"received_at\":null,\"index\":null}' WHERE id=100",
         std::nullopt, "error: Conflict(\"Search terms missing during account cleanup\")"},
        {"unreadable payload", 1, "UPDATE local_ops SET payload_json='{}' WHERE id=1", std::nullopt,
         "error: Json(missing field `version` at line 1 column 2)"},
        {"unknown operation kind", 1, "UPDATE local_ops SET kind='\"Shred\"' WHERE id=5", std::nullopt,
         "error: Sql(Conversion error from type at index: 0, unknown variant `Shred`, expected one of "
         "`SetFlags`, "
         "`SetKeywords`, `Move`, `Copy`, `Delete`, `CreateDraft`, `UpdateDraft`, `Send`, `CreateFolder`, "
         "`RenameFolder`, `DeleteFolder`, `EmptyTrash`, `UpsertEvent`, `DeleteEvent`, `UpsertContact`, "
         "`DeleteContact`, `UpsertTask`, `DeleteTask`, `SetOof` at line 1 column 7)"},
        {"a removal from another device under a generation no longer current", 1, "", 7,
         "error: Conflict(\"Configuration synchronization was stopped or reconfigured\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileStore profile;
        seed(profile);
        if (!c.prepare.empty()) profile.exec(c.prepare);
        // Taken after prepare, so the damage done by the case itself is part of the baseline and
        // only what the removal does can make a difference.
        const std::string before = state_of(profile);
        auto changes = profile.store().subscribe_changes();
        EXPECT_EQ(show(remove_account(profile.store(), id(c.account), c.generation)), c.want);
        EXPECT_EQ(state_of(profile), before);
        // A refused removal must also stay silent, since listeners would otherwise drop an account
        // that still exists.
        EXPECT_TRUE(drain(changes).empty());
    }
}

TEST(AccountRemoval, FinishedJobsWithoutStagedContentDoNotBlock) {
    for (const char* state : {"done", "cancelled"}) {
        SCOPED_TRACE(state);
        ProfileStore profile;
        seed(profile);
        // The same job item as in the refusal case above, but without a fingerprint. That column
        // alone decides here: with a digest in it the removal is refused, without one a done or
        // cancelled job lets it pass.
        profile.exec(std::string("UPDATE jobs SET state='") + state +
                     "' WHERE id=90;"
                     "INSERT INTO job_items(job_id,seq,kind,local_id) VALUES(90,1,'message',100)");
        EXPECT_EQ(show(remove_account(profile.store(), id(1), std::nullopt)), "ok");
    }
}

TEST(AccountRemoval, RemovingTwiceSucceedsQuietly) {
    ProfileStore profile;
    seed(profile);
    ASSERT_TRUE(remove_account(profile.store(), id(1), std::nullopt));
    const std::string after = state_of(profile);
    auto changes = profile.store().subscribe_changes();
    // The account row is gone by now, yet the answer is "ok" and not NotFound, because the first
    // call left its marker. Account 9 in the refusal table has neither row nor marker and gets
    // NotFound.
    EXPECT_EQ(show(remove_account(profile.store(), id(1), std::nullopt)), "ok");
    EXPECT_EQ(state_of(profile), after);
    EXPECT_TRUE(drain(changes).empty());
}

TEST(AccountRemoval, WaitsForNoOneWhileTheOutboundLeaseIsHeld) {
    ProfileStore profile;
    seed(profile);
    {
        auto lease = outbound::try_outbound_lease(profile.store(), id(1));
        ASSERT_TRUE(lease);
        // The lock file carries the account id in its name, which is why account 2 can be leased
        // at the same time.
        EXPECT_TRUE(std::filesystem::exists(profile.profile_dir() / "outbound-1.lock"));
        EXPECT_EQ(show(remove_account(profile.store(), id(1), std::nullopt)), "error: Busy");
        // No marker has been written for this account, and still the answer is Busy and not
        // "Account removal was not queued". The lease is thus tried before the marker is looked
        // at.
        EXPECT_EQ(show(remove_account_batch(profile.store(), id(1))), "error: Busy");
        // Another account's lease is another file.
        EXPECT_TRUE(outbound::try_outbound_lease(profile.store(), id(2)));
    }
    EXPECT_EQ(show(remove_account(profile.store(), id(1), std::nullopt)), "ok");
}

TEST(AccountRemoval, BatchesLeaveTheMarkerUntilFinishAcrossARestart) {
    testing::TempDir dir;
    const auto folder = dir.path() / "profile";
    auto store = Store::open(folder);
    ASSERT_TRUE(store);
    // Captures store by reference, so after the reopening below it works on the new store. A
    // failed ASSERT leaves only this lambda; the test itself goes on.
    auto exec = [&](const std::string& sql) {
        auto connection = store->write_connection();
        ASSERT_TRUE(connection);
        ASSERT_TRUE((*connection)->execute_batch(sql)) << sql;
    };
    // The recursive query yields 1 to 128 and so messages 1001 to 1128, each using the same blob.
    // The refcount of 129 is one more than that, so a correct batch leaves exactly 1.
    exec(
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
        " (1,'imap','A','a@example.test','#0','{}',0),(2,'imap','B','b@example.test','#0','{}',0);"
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(" +
        digest_literal(1) +
        ",1,1,129,0);"
        "INSERT INTO folders(id,account_id,name,full_path) VALUES(10,1,'Inbox','Inbox');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<128) "
        "INSERT INTO messages(id,account_id,folder_id,blob_hash,received_at,from_json) "
        "SELECT 1000+i,1,10," +
        digest_literal(1) + ",0,'[]' FROM n;");

    // The account row exists, but a batch works only for an account that carries the marker.
    EXPECT_EQ(show(remove_account_batch(*store, id(1))),
              "error: Conflict(\"Account removal was not queued\")");
    // A marked account whose row still exists, as the core leaves it before the first batch.
    exec("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.1','true')");
    {
        auto connection = store->write_connection();
        ASSERT_TRUE(connection);
        // The guard goes by the marker and not by the row: account 1 still has its row and is
        // refused, while account 2 passes.
        EXPECT_EQ(show(ensure_not_removing(**connection, id(1))),
                  "error: Conflict(\"This account is being removed\")");
        EXPECT_EQ(show(ensure_not_removing(**connection, id(2))), "ok");
    }
    // Listing hides the marked account at once, although its row is deleted only by a later batch.
    auto listed = account_rows::list_accounts(*store);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, id(2));

    auto changes = store->subscribe_changes();
    // False means that another call is needed. All 128 messages are gone after this one, but the
    // account row is not, and nothing is announced until it goes.
    EXPECT_EQ(show(remove_account_batch(*store, id(1))), "false");  // exactly 128 messages
    EXPECT_TRUE(drain(changes).empty());
    // A failed connection becomes a text, so it shows up as a mismatch in the comparison and does
    // not end the test.
    auto rows = [&](std::string_view sql) {
        auto connection = store->read_connection();
        return connection ? testing::rows_of(**connection, sql) : std::string("no connection");
    };
    // 129 references less 128 messages leaves 1, and the account row still counts.
    EXPECT_EQ(
        rows("SELECT (SELECT count(*) FROM messages),(SELECT refcount FROM blobs),(SELECT count(*) FROM "
             "accounts WHERE id=1)"),
        "0|1|1");

    // The process ends here; the marker carries the removal into the next run.
    store = Store::open(folder);
    ASSERT_TRUE(store);
    EXPECT_EQ(show(pending_account_removals(*store)), "1");
    // The earlier subscription was made on the store that has just been replaced, so a new one is
    // needed to see the change of the final batch.
    changes = store->subscribe_changes();
    EXPECT_EQ(show(remove_account_batch(*store, id(1))), "true");
    EXPECT_EQ(drain(changes).size(), 1u);
    EXPECT_EQ(show(remove_account_batch(*store, id(1))), "true");  // already removed: answers at once
    // Completing the batches does not clear the marker, so a process that ends here would still
    // find the account pending.
    EXPECT_EQ(show(pending_account_removals(*store)), "1");

    // Drops the spare reference, which gives finish_account_removal an unreferenced blob to
    // delete; the blob table is empty afterwards.
    exec("UPDATE blobs SET refcount=0");
    EXPECT_EQ(show(finish_account_removal(*store, id(1))), "ok");
    EXPECT_EQ(show(pending_account_removals(*store)), "");
    EXPECT_EQ(rows("SELECT count(*) FROM blobs"), "0");
    // Row and marker are both gone now, so the account counts as unknown. While the marker stood,
    // a repeated removal answered "ok".
    EXPECT_EQ(show(remove_account(*store, id(1), std::nullopt)), "error: NotFound");
}

TEST(AccountRemoval, PendingRemovalsReadEveryMarkerOrFail) {
    // An id may have one leading plus and must lie between 1 and 9223372036854775807. One bad
    // marker fails the whole read: "4" beside "x" gives the error and not a list holding 4. Keys
    // that differ from the prefix in letter case or at an underscore, both of which SQL LIKE would
    // match, are reported as invalid and not skipped.
    const struct {
        const char* name;
        std::vector<std::string> suffixes_or_keys;  // a key when it starts with "!"
        std::string want;
    } cases[] = {
        {"none", {}, ""},
        {"several, in the order of the rows (no numeric sort)", {"4", "12"}, "12,4"},
        {"a plus sign", {"+7"}, "7"},
        {"largest id", {"9223372036854775807"}, "9223372036854775807"},
        {"a letter", {"4", "x"}, "error: Invalid(\"Invalid account removal receipt\")"},
        {"zero", {"0"}, "error: Invalid(\"Invalid account removal receipt\")"},
        {"minus", {"-7"}, "error: Invalid(\"Invalid account removal receipt\")"},
        {"two plus signs", {"++7"}, "error: Invalid(\"Invalid account removal receipt\")"},
        {"a blank", {" 7"}, "error: Invalid(\"Invalid account removal receipt\")"},
        {"nothing after the prefix", {""}, "error: Invalid(\"Invalid account removal receipt\")"},
        {"above the largest id",
         {"9223372036854775808"},
         "error: Invalid(\"Invalid account removal receipt\")"},
        {"other letter case",
         {"!INTERNAL.account_removal.3"},
         "error: Invalid(\"Invalid account removal receipt\")"},
        {"underscore matched by another character",
         {"!internal.account-removal.3"},
         "error: Invalid(\"Invalid account removal receipt\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileStore profile;
        for (const auto& entry : c.suffixes_or_keys) {
            // An entry with "!" is stored as the complete key without that sign, which lets a case
            // depart from the prefix itself. Any other entry is appended to the prefix, so even an
            // empty one yields a key.
            const std::string key =
                entry.starts_with('!') ? entry.substr(1) : std::string(marker_prefix) + entry;
            profile.exec("INSERT INTO settings(key,value_json) VALUES('" + key + "','true')");
        }
        EXPECT_EQ(show(pending_account_removals(profile.store())), c.want);
    }
}

std::string show(const std::expected<bool, StoreError>& value) {
    if (!value) return "error: " + value.error().diagnostic();
    return *value ? "true" : "false";
}

std::string show(const std::expected<std::vector<contracts::LocalId>, StoreError>& value) {
    if (!value) return "error: " + value.error().diagnostic();
    std::string out;
    // An empty list gives an empty text, which stays distinct from a failure because that begins
    // with "error: ".
    for (const auto account : *value)
        out += (out.empty() ? "" : ",") + std::to_string(account.value());
    return out;
}

}  // namespace
}  // namespace quorvane::store::account_removal
