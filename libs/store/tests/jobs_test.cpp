/*
 * Checks reading, paging and updating of jobs, replacing their options, and recording a finished
 * import item. Rows are mostly seeded with raw SQL, so a test controls the exact column text,
 * including text the reader must refuse. Tests then compare what the store functions return with
 * what the tables hold, and use a change subscription to see what was announced. Each test opens
 * its own profile, and tables whose rows need a fresh job open one per row.
 */
#include <quorvane/store/jobs.hpp>

#include <quorvane/store/records/conventions.hpp>

#include <gtest/gtest.h>

#include "statements_fixture.hpp"

#include <string>

namespace quorvane::store::records::jobs_test {
namespace {

using store::testing::digest;
using store::testing::drain;
using store::testing::id;
using store::testing::ProfileStore;

// Ids are JSON strings here, not numbers. Source and target name different accounts, 2 and 4, so a
// test can tell which of them a change was announced for.
constexpr std::string_view source_2 =
    R"({"account_id":"2","folder_ids":["10"],"calendar_ids":[],"addressbook_ids":[],"recursive":false})";
constexpr std::string_view target_4 =
    R"({"account_id":"4","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":true})";

// A job row with every column given; `overrides` replaces whole column values (SQL expressions).
void add_job(const ProfileStore& profile, std::int64_t job, std::string kind = "'\"CopyMessages\"'",
             std::string state = "'running'", std::string total = "7", std::string created = "1700000000") {
    // The arguments are pasted in as SQL, so text needs its own SQL quotes. The kind also carries
    // JSON quotation marks inside those, while the state is a bare word. The options put b before
    // a on purpose: tests can then tell the untouched column text from JSON the store has written
    // again.
    profile.exec(
        "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,total,done,failed,skipped,"
        "error,created_at,updated_at) VALUES(" +
        std::to_string(job) + "," + kind + ",'" + std::string(source_2) + "','" + std::string(target_4) +
        "','{\"b\":1,\"a\":[true]}'," + state + "," + total + ",3,2,1,'late'," + created + ",1700000060)");
}

TEST(Jobs, ReadsEveryColumn) {
    ProfileStore profile;
    add_job(profile, 5);
    auto read = job(profile.store(), id(5));
    ASSERT_TRUE(read) << read.error().diagnostic();
    EXPECT_EQ(read->id, id(5));
    EXPECT_EQ(read->kind, JobKind::CopyMessages);
    EXPECT_EQ(read->source, (Scope{id(2), {id(10)}, {}, {}, false}));
    EXPECT_EQ(read->target, (Scope{id(4), {}, {}, {}, true}));
    // Written out again, the options have sorted keys and no longer match the seeded text, which
    // starts with b.
    EXPECT_EQ(to_json(read->options), R"({"a":[true],"b":1})");
    EXPECT_EQ(read->state, JobState::running);
    // 1700000000 seconds after the epoch is 22:13:20 UTC on that day. The update time is 60
    // seconds later, so swapping the two columns would show.
    EXPECT_EQ(text::format_rfc3339(read->created_at), "2023-11-14T22:13:20Z");
    EXPECT_EQ(text::format_rfc3339(read->updated_at), "2023-11-14T22:14:20Z");
    EXPECT_EQ(read->total, 7u);
    EXPECT_EQ(read->done, 3u);
    EXPECT_EQ(read->failed, 2u);
    EXPECT_EQ(read->skipped, 1u);
    EXPECT_EQ(read->error, "late");
    // A missing job is an error, unlike a page beyond the end, which is simply empty.
    EXPECT_EQ(job(profile.store(), id(6)).error(), StoreError::not_found());
}

TEST(Jobs, UnreadableColumnsFailTheRead) {
    // The defaults describe a readable job, so each row names just the column it spoils. Indexes
    // in the messages count selected columns from 0: kind is 1 and total is 6, while a bad time
    // reports 0. 4294967296 is 2^32, one more than 32 unsigned bits hold, and 253402300800 is the
    // first second of year 10000.
    const struct {
        const char* name;
        std::string kind = "'\"CopyMessages\"'";
        std::string state = "'running'";
        std::string total = "7";
        std::string created = "1700000000";
        std::string want;
    } cases[] = {
        {.name = "kind without quotation marks",
         .kind = "'CopyMessages'",
         .want = "Sql(Conversion error from type at index: 1, expected value at line 1 column 1)"},
        {.name = "unknown kind",
         .kind = "'\"Shred\"'",
         .want = "Sql(Conversion error from type at index: 1, unknown variant `Shred`, expected one of "
                 "`CopyMessages`, `MoveMessages`, `CopyFolder`, `MoveFolder`, `CopyEvents`, `MoveEvents`, "
                 "`CopyContacts`, `MoveContacts`, `Migrate`, `ImportFile`, `ExportFile` at line 1 column 7)"},
        {.name = "count above 32 bits",
         .total = "4294967296",
         .want = "Sql(Integer 4294967296 out of range at index 6)"},
        {.name = "negative count", .total = "-1", .want = "Sql(Integer -1 out of range at index 6)"},
        {.name = "time beyond year 9999",
         .created = "253402300800",
         .want = "Sql(Integer 253402300800 out of range at index 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileStore profile;
        add_job(profile, 5, c.kind, c.state, c.total, c.created);
        auto read = job(profile.store(), id(5));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().diagnostic(), c.want);
        // One unreadable row fails the whole page with the same message; it is not skipped.
        auto page = jobs(profile.store(), 0, 10);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().diagnostic(), c.want);
    }
}

TEST(Jobs, StateWordOutsideTheSixIsRefused) {
    ProfileStore profile;
    add_job(profile, 5);
    // The CHECK constraint guards the column; a database written by other means can still hold more.
    profile.exec(
        "PRAGMA ignore_check_constraints=1; UPDATE jobs SET state='stopped'; "
        "PRAGMA ignore_check_constraints=0;");
    auto read = job(profile.store(), id(5));
    ASSERT_FALSE(read);
    // The column holds the bare word, but the position counts it with quotation marks: 7 letters
    // and 2 marks end at column 9.
    EXPECT_EQ(
        read.error().diagnostic(),
        "Sql(Conversion error from type at index: 5, unknown variant `stopped`, expected one of `queued`, "
        "`running`, `paused`, `failed`, `done`, `cancelled` at line 1 column 9)");
}

TEST(Jobs, PagesAreNewestFirstAndCappedAt500) {
    ProfileStore profile;
    // All 1000 jobs share creation time 0, so the expected order rests on the id, highest first.
    // Columns left out here take their schema defaults.
    profile.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
        "INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) "
        "SELECT i,'\"Migrate\"','" +
        std::string(source_2) + "','" + std::string(target_4) + "',0,0 FROM n");
    // An offset counts jobs, not pages: offset 10 skips ids 1000 to 991, and a limit of 3 then
    // gives 990, 989 and 988. A limit above 500 is cut down without an error.
    const struct {
        const char* name;
        std::uint32_t offset;
        std::uint32_t limit;
        std::size_t count;
        std::int64_t first;
        std::int64_t last;
    } cases[] = {
        {"a limit above 500 gives 500", 0, 1000, 500, 1000, 501},
        {"second page", 500, 500, 500, 500, 1},
        {"small page", 10, 3, 3, 990, 988},
        {"limit 0", 0, 0, 0, 0, 0},
        {"beyond the end", 1000, 10, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = jobs(profile.store(), c.offset, c.limit);
        ASSERT_TRUE(page) << page.error().diagnostic();
        ASSERT_EQ(page->size(), c.count);
        // Calling front or back on an empty vector is undefined, so rows that expect no jobs stop
        // here.
        if (c.count == 0) continue;
        EXPECT_EQ(page->front().id, id(c.first));
        EXPECT_EQ(page->back().id, id(c.last));
    }
}

TEST(Jobs, UpdateRecordsStateAndNotifiesTheTargetAccount) {
    // The seeded job has counts 7, 3, 2 and 1 and the error late. Each of them must be replaced,
    // and an update without an error clears the old text to NULL.
    const struct {
        const char* name;
        JobState state;
        std::optional<std::string> error;
        std::string want_row;
    } cases[] = {
        {"cancelled with an error", JobState::cancelled, "stopped by user",
         "cancelled|10|9|1|0|stopped by user"},
        {"done without error", JobState::done, std::nullopt, "done|10|9|1|0|NULL"},
        {"back to queued", JobState::queued, std::nullopt, "queued|10|9|1|0|NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileStore profile;
        add_job(profile, 5);
        // Subscribing after the job is seeded keeps the setup out of the changes compared below.
        auto changes = profile.store().subscribe_changes();
        ASSERT_TRUE(update_job(profile.store(), id(5), c.state, 10, 9, 1, 0, c.error));
        EXPECT_EQ(profile.rows("SELECT state,total,done,failed,skipped,error FROM jobs"), c.want_row);
        // The seeded update time lies in the past, so a larger value shows that the update wrote a
        // new one.
        EXPECT_EQ(profile.rows("SELECT updated_at>1700000060 FROM jobs"), "1");
        EXPECT_EQ(job(profile.store(), id(5))->state, c.state);
        // Comparing the whole list also proves that one update announces exactly one change. It
        // carries account 4, the target, and not account 2, the source.
        EXPECT_EQ(drain(changes), (std::vector<StoreChange>{StoreChange{.folder_id = std::nullopt,
                                                                        .ids = {id(5)},
                                                                        .account_id = id(4),
                                                                        .action = ChangeAction::Changed,
                                                                        .area = ChangeArea::Jobs}}));
    }
}

TEST(Jobs, UpdateOfAnUnknownJobWritesAndAnnouncesNothing) {
    ProfileStore profile;
    add_job(profile, 5);
    auto changes = profile.store().subscribe_changes();
    EXPECT_EQ(update_job(profile.store(), id(6), JobState::done, 1, 1, 0, 0, std::nullopt).error(),
              StoreError::not_found());
    // Job 5 is there to catch an update that ignores the id: it would turn from running to done.
    EXPECT_EQ(profile.rows("SELECT state FROM jobs"), "running");
    EXPECT_TRUE(drain(changes).empty());
}

TEST(Jobs, SetOptionsReplacesTheTextQuietly) {
    ProfileStore profile;
    add_job(profile, 5);
    auto changes = profile.store().subscribe_changes();
    auto options = from_json<json::Value>(R"({"plan": {"z": 1, "a": null}})");
    ASSERT_TRUE(options);
    ASSERT_TRUE(set_job_options(profile.store(), id(5), *options));
    // The text is stored compact and with sorted keys, whatever the spacing and order of the
    // input. The update time moves too, although no change is announced.
    EXPECT_EQ(profile.rows("SELECT options_json,updated_at>1700000060 FROM jobs"),
              R"({"plan":{"a":null,"z":1}}|1)");
    // An unknown id changes nothing and is no failure.
    EXPECT_TRUE(set_job_options(profile.store(), id(6), *options));
    EXPECT_TRUE(drain(changes).empty());
}

TEST(Jobs, FinishImportItemKeepsTheFirstItemAndGivesBackOneReferencePerCall) {
    ProfileStore profile;
    add_job(profile, 5);
    // The blob starts with a single reference, which the first finished item gives back.
    profile.add_blob(7, 1);
    const ImportedMessage message{
        .id = id(300), .blob_hash = digest(7), .folder_id = id(20), .remote_id = "srv-1"};
    // Differs from the first message in id, folder and remote id but names the same blob. It is
    // finished under the same job and sequence number, 4, so it collides with the item already
    // recorded.
    const ImportedMessage other{
        .id = id(301), .blob_hash = digest(7), .folder_id = id(21), .remote_id = "srv-2"};
    auto first = from_json<json::Value>(R"({"step":1})");
    auto second = from_json<json::Value>(R"({"step":2})");
    ASSERT_TRUE(finish_import_item(profile.store(), id(5), 4, message, *first));
    EXPECT_EQ(profile.rows("SELECT options_json FROM jobs"), R"({"step":1})");
    EXPECT_EQ(profile.rows("SELECT refcount FROM blobs"), "0");
    ASSERT_TRUE(finish_import_item(profile.store(), id(5), 4, other, *second));
    // The single row still holds message 300, folder 20 and srv-1, so the second call neither
    // replaced the item nor raised its attempts.
    EXPECT_EQ(
        profile.rows("SELECT job_id,seq,kind,local_id,length(fingerprint),source_folder_id,target_folder_id,"
                     "state,target_remote_id,attempts,last_error,reason FROM job_items"),
        "5|4|message|300|32|NULL|20|done|srv-1|1|NULL|NULL");
    // The options do move on to the second call's value, even though its item was not kept.
    EXPECT_EQ(profile.rows("SELECT options_json FROM jobs"), R"({"step":2})");
    // The count was already 0 before the second call and stays there instead of going negative.
    EXPECT_EQ(profile.rows("SELECT refcount FROM blobs"), "0");
}

TEST(Jobs, FinishImportItemFailureLeavesNothing) {
    ProfileStore profile;
    add_job(profile, 5);
    // Two references are used so that a release that slipped through would show as 1.
    profile.add_blob(7, 2);
    // The last of the three statements fails, after the item and the options were written.
    profile.exec(
        "CREATE TRIGGER refuse_release BEFORE UPDATE ON blobs BEGIN SELECT RAISE(ABORT,'release refused'); "
        "END;");
    const ImportedMessage message{
        .id = id(300), .blob_hash = digest(7), .folder_id = id(20), .remote_id = "srv-1"};
    auto options = from_json<json::Value>(R"({"step":1})");
    auto failed = finish_import_item(profile.store(), id(5), 1, message, *options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().diagnostic(), "Sql(release refused)");
    EXPECT_EQ(profile.rows("SELECT count(*) FROM job_items"), "0");
    // The seeded text is back byte for byte, with b still before a, so the options write was
    // rolled back together with the item.
    EXPECT_EQ(profile.rows("SELECT options_json FROM jobs"), R"({"b":1,"a":[true]})");
    EXPECT_EQ(profile.rows("SELECT refcount FROM blobs"), "2");
}

}  // namespace
}  // namespace quorvane::store::records::jobs_test
