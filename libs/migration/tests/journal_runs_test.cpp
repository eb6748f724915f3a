/*
 * Checks how the migration journal opens its SQLite file, how a run moves between states, and how
 * operations share one connection. The table tests mostly force a row into a state with raw SQL,
 * call one journal function, then read the row back as text, with columns joined by '|' and NULL
 * spelled out. Their cases share one database, so each resets the rows it depends on; the schema
 * test takes a new file per case instead. The last tests cover a holder that throws, the order of
 * waiting threads, and blocking work that has been stopped.
 */
#include "quorvane/migration/journal.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "journal_fixture.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/sqlite/connection.hpp"

namespace quorvane::migration::journal::testing {
namespace {

// Expected text for several unrelated failures: an unreadable version, a missing run and a
// repeated collection key. It views a whole string literal, so data() is null-terminated and can
// fill a const char* field in the schema table.
constexpr std::string_view journal_text =
    "Migration journal is unavailable: Could not commit or read local migration progress";

using JournalRuns = JournalTest;

// Runs inside with_connection and turns a failed SQL batch into the journal's own error type,
// keeping the message. The update has no WHERE, so it touches all runs; its caller has just one.
Result<void> write_detail(Locked& locked) {
    auto done = locked.connection.execute_batch("UPDATE runs SET detail='written'");
    if (!done) return std::unexpected(invalid(done.error().message));
    return {};
}

// Opening must bring an absent or version 1 file to version 2, leave version 2 alone, and refuse a
// higher or non-integer version. A case's want is a version or an error text, depending on whether
// open succeeds.
TEST(JournalOpen, SchemaVersions) {
    const struct {
        const char* name;
        const char* before;  // run on a fresh file before the journal opens it; empty: no file
        const char* want;    // the recorded version afterwards, or the error text
    } cases[] = {
        {"new_file_is_upgraded_to_2", "", "2"},
        {"version_1_gains_retry_info",
         "CREATE TABLE migration_meta(version INTEGER NOT NULL); INSERT INTO migration_meta VALUES(1);"
         "CREATE TABLE runs(id INTEGER PRIMARY KEY, plan TEXT NOT NULL, state TEXT NOT NULL, phase TEXT NOT "
         "NULL, "
         "inventory_complete INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, finished_at INTEGER, "
         "retry_at INTEGER, detail TEXT, current_collection TEXT);",
         "2"},
        {"version_2_is_current",
         "CREATE TABLE migration_meta(version INTEGER NOT NULL); INSERT INTO migration_meta VALUES(2);"
         "CREATE TABLE runs(id INTEGER PRIMARY KEY, plan TEXT NOT NULL, state TEXT NOT NULL, phase TEXT NOT "
         "NULL, "
         "inventory_complete INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, finished_at INTEGER, "
         "retry_at INTEGER, detail TEXT, current_collection TEXT, retry_info TEXT);",
         "2"},
        {"version_3_is_refused",
         "CREATE TABLE migration_meta(version INTEGER NOT NULL); INSERT INTO migration_meta VALUES(3);",
         "Migration journal needs a newer application"},
        {"unreadable_version",
         "CREATE TABLE migration_meta(version INTEGER NOT NULL); INSERT INTO migration_meta VALUES('x');",
         journal_text.data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory per case keeps the tables made by one case out of the next, where CREATE
        // TABLE would fail on a name that exists.
        TempDir dir;
        const auto path = (dir.path() / "migration.db").string();
        if (std::string_view(c.before).size() > 0) {
            // The raw connection lives in this block alone, so it is gone before the journal opens
            // the same path.
            auto raw = sqlite::Connection::open(path);
            ASSERT_TRUE(raw);
            ASSERT_TRUE(raw->execute_batch(c.before));
        }
        auto journal = Journal::open(path);
        if (!journal) {
            // Refused cases end here. A case that should have opened also fails here, because its
            // error text is compared with "2".
            EXPECT_EQ(journal.error().message(), c.want);
            continue;
        }
        auto body = [](Locked& locked) -> Result<std::string> {
            auto statement = locked.connection.prepare("SELECT version FROM migration_meta");
            if (!statement || !*statement->step()) return std::unexpected(invalid("no version"));
            // Preparing is enough to prove the column exists: SQLite resolves column names at that
            // point, so no row in runs is needed. This is what shows that version 1 gained
            // retry_info and not just a new version number.
            auto with_column = locked.connection.prepare("SELECT retry_info FROM runs");
            if (!with_column) return std::unexpected(invalid("no retry_info column"));
            return std::to_string(*statement->int64(0));
        };
        auto version = (*journal)->with_connection(body);
        ASSERT_TRUE(version) << version.error().message();
        EXPECT_EQ(*version, c.want);
    }
}

// A plan is refused for equal accounts, for no collections, or while another run is running,
// waiting, paused or auth_required. Completed and cancelled runs don't block a new one. The case
// with accounts 3 and 3 plus a paused run meets two refusals at once, and its text pins which
// check comes first.
TEST_F(JournalRuns, StartRunRefusals) {
    const struct {
        const char* name;
        const char* other_state;  // state of an earlier run; empty: none
        Plan plan;
        const char* want;
    } cases[] = {
        {"same_accounts", "", plan({collection(DataKind::Mail, "inbox")}, 1, 1),
         "Choose different accounts and at least one collection"},
        {"no_collections", "", plan({}), "Choose different accounts and at least one collection"},
        {"same_accounts_checked_before_other_runs", "paused",
         plan({collection(DataKind::Mail, "inbox")}, 3, 3),
         "Choose different accounts and at least one collection"},
        {"running_run", "running", plan({collection(DataKind::Mail, "inbox")}),
         "Finish or cancel the current migration first"},
        {"waiting_run", "waiting", plan({collection(DataKind::Mail, "inbox")}),
         "Finish or cancel the current migration first"},
        {"paused_run", "paused", plan({collection(DataKind::Mail, "inbox")}),
         "Finish or cancel the current migration first"},
        {"auth_required_run", "auth_required", plan({collection(DataKind::Mail, "inbox")}),
         "Finish or cancel the current migration first"},
        {"completed_run", "completed", plan({collection(DataKind::Mail, "inbox")}), ""},
        {"completed_with_errors_run", "completed_with_errors", plan({collection(DataKind::Mail, "inbox")}),
         ""},
        {"cancelled_run", "cancelled", plan({collection(DataKind::Mail, "inbox")}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A successful case leaves a running run behind, which would make the next start be
        // refused.
        exec("DELETE FROM collections; DELETE FROM runs;");
        if (std::string_view(c.other_state).size() > 0) {
            // Inserted directly because start_run itself leaves a new run in state running, so the
            // other states need SQL.
            exec("INSERT INTO runs(plan,state,phase,created_at) VALUES('{}','" + std::string(c.other_state) +
                 "','copy',1)");
        }
        // Either "0" or "1", depending on whether the case has an earlier run. A refusal must
        // leave this count as it was.
        const std::string before = rows("SELECT COUNT(*) FROM runs");
        auto run = await(start_run(journal_, c.plan));
        if (std::string_view(c.want).empty()) {
            ASSERT_TRUE(run) << run.error().message();
            continue;
        }
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.want);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM runs"), before);
        // The inserted run has no collection rows, so anything found here would come from the
        // refused start.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM collections"), "0");
    }
}

// Pins the initial row and the exact stored plan, then reads the plan back. A new run begins in
// phase inventory with its creation time taken from the test clock and the optional columns NULL.
TEST_F(JournalRuns, StartRunStoresRunAndCollections) {
    auto p = plan({collection(DataKind::Mail, "inbox"), collection(DataKind::Contacts, "book", "dest-book")});
    auto run = await(start_run(journal_, p));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(*run, "1");
    EXPECT_EQ(
        rows(
            "SELECT state,phase,inventory_complete,created_at,finished_at,retry_at,detail,current_collection,"
            "retry_info FROM runs"),
        "running|inventory|0|1700000000|NULL|NULL|NULL|NULL|NULL");
    // The text is compared character by character, so member order matters, ids are strings, and
    // absent optionals are written as null instead of being left out.
    EXPECT_EQ(
        rows("SELECT plan FROM runs"),
        R"({"source":"1","target":"2","source_email":"source@example.org","target_email":"target@example.org",)"
        R"("collections":[{"key":"mail:inbox","kind":"mail","remote":{"account_id":"1","remote_id":"inbox",)"
        R"("remote_rev":null},"name":"Name of inbox","folder":null,"target":null},{"key":"contacts:book",)"
        R"("kind":"contacts","remote":{"account_id":"1","remote_id":"book","remote_rev":null},)"
        R"("name":"Name of book","folder":null,"target":{"account_id":"2","remote_id":"dest-book",)"
        R"("remote_rev":null}}]})");
    // Ordering by rowid shows that collections are inserted in plan order. Ordering by key would
    // put contacts:book first and hide a change.
    EXPECT_EQ(rows("SELECT run,key,cursor,done FROM collections ORDER BY rowid"),
              "1|mail:inbox|NULL|0\n1|contacts:book|NULL|0");
    auto loaded = await(load_plan(journal_, *run));
    ASSERT_TRUE(loaded);
    // The round trip covers both forms of a target: null for the inbox and a full reference for
    // the contacts book.
    EXPECT_EQ(*loaded, p);
}

// The second collection repeats the key mail:inbox, so the start fails after the plan itself was
// acceptable. Neither the run nor the first collection may remain, which means the writes stand or
// fall together.
TEST_F(JournalRuns, StartRunWithRepeatedCollectionKeyStoresNothing) {
    auto run = await(start_run(
        journal_, plan({collection(DataKind::Mail, "inbox"), collection(DataKind::Mail, "inbox")})));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), journal_text);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM runs"), "0");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM collections"), "0");
    // A run left over from the failure would block this start with the "Finish or cancel" refusal,
    // so success also shows that the journal is still usable.
    EXPECT_TRUE(await(start_run(journal_, plan({collection(DataKind::Mail, "inbox")}))));
}

// Stored plans may have their members in any order, carry unknown members, or be an array read by
// position: source, target, source_email, target_email, collections. A missing or repeated member,
// a numeric id, or text after the value gives a record error, not the general journal failure.
TEST_F(JournalRuns, LoadPlanReadsStoredForms) {
    const std::string collection_json =
        R"({"key":"mail:inbox","kind":"mail","remote":{"account_id":"1","remote_id":"inbox","remote_rev":null},)"
        R"("name":"Inbox","folder":null,"target":null})";
    const struct {
        const char* name;
        std::string plan_json;
        const char* want;  // the error text, or empty for a plan of accounts 1 and 2
    } cases[] = {
        {"object",
         R"({"source":"1","target":"2","source_email":"a","target_email":"b","collections":[)" +
             collection_json + "]}",
         ""},
        {"members_in_other_order_and_unknown_member",
         R"({"collections":[)" + collection_json +
             R"(],"extra":[1,{"x":2}],"target_email":"b","source_email":"a","target":"2","source":"1"})",
         ""},
        {"array_form", R"(["1","2","a","b",[)" + collection_json + "]]", ""},
        {"missing_target_email", R"({"source":"1","target":"2","source_email":"a","collections":[]})",
         "Invalid migration record"},
        {"repeated_member",
         R"({"source":"1","source":"1","target":"2","source_email":"a","target_email":"b","collections":[]})",
         "Invalid migration record"},
        {"id_as_number",
         R"({"source":1,"target":"2","source_email":"a","target_email":"b","collections":[]})",
         "Invalid migration record"},
        {"text_after_value",
         R"({"source":"1","target":"2","source_email":"a","target_email":"b","collections":[]} x)",
         "Invalid migration record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM runs");
        // The JSON is pasted between single quotes, so a case must not contain one. The fixed id 7
        // lets the load below name the row without a lookup.
        exec("INSERT INTO runs(id,plan,state,phase,created_at) VALUES(7,'" + c.plan_json +
             "','running','copy',1)");
        auto loaded = await(load_plan(journal_, "7"));
        if (std::string_view(c.want).empty()) {
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(loaded->source, id(1));
            EXPECT_EQ(loaded->target, id(2));
            EXPECT_EQ(loaded->target_email, "b");
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().message(), c.want);
        }
    }
}

// The database has no runs, so id 42 matches nothing. Reads fail on that, and so does control_run,
// although it is a request to change the run.
TEST_F(JournalRuns, MissingRunIsJournalFailure) {
    EXPECT_EQ(await(load_plan(journal_, "42")).error().message(), journal_text);
    EXPECT_EQ(await(run_state(journal_, "42")).error().message(), journal_text);
    EXPECT_EQ(await(is_running(journal_, "42")).error().message(), journal_text);
    EXPECT_EQ(await(run_view(journal_, "42")).error().message(), journal_text);
    EXPECT_EQ(await(control_run(journal_, "42", "pause")).error().message(), journal_text);
    // Writes to a run that does not exist change nothing and succeed.
    EXPECT_TRUE(await(end_wait(journal_, "42")));
    EXPECT_TRUE(await(finish_run(journal_, "42")));
    EXPECT_TRUE(await(record_retry(journal_, "42", 5, "x", std::nullopt, false)));
}

// Only the exact text "running" counts as running: "Running" with a capital does not, and neither
// does waiting. The retry_at strings are pasted into the SQL as they stand, so "NULL" becomes a
// real NULL.
TEST_F(JournalRuns, RunStateAndIsRunning) {
    const struct {
        const char* state;
        const char* retry_at;
        int inventory_complete;
        bool running;
    } cases[] = {
        {"running", "NULL", 0, true},    {"waiting", "1700000100", 1, false},
        {"paused", "NULL", 0, false},    {"auth_required", "NULL", 0, false},
        {"completed", "NULL", 1, false}, {"completed_with_errors", "NULL", 1, false},
        {"cancelled", "NULL", 0, false}, {"Running", "NULL", 0, false},
    };
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // No WHERE is needed because the test has a single run.
        exec("UPDATE runs SET state='" + std::string(c.state) + "',retry_at=" + c.retry_at +
             ",inventory_complete=" + std::to_string(c.inventory_complete));
        auto state = await(run_state(journal_, run));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->state, c.state);
        // A NULL column must come back as an empty optional, not as zero. Among the cases, waiting
        // alone has a time.
        EXPECT_EQ(state->retry_at.has_value(), std::string_view(c.retry_at) != "NULL");
        EXPECT_EQ(state->inventory_complete, c.inventory_complete != 0);
        auto running = await(is_running(journal_, run));
        ASSERT_TRUE(running);
        EXPECT_EQ(*running, c.running);
    }
    // The id is bound as text and still finds the row by its number.
    EXPECT_TRUE(await(run_state(journal_, "01")));
}

TEST_F(JournalRuns, ActiveAndRecentRuns) {
    // With no runs, both lists succeed and are empty; having nothing to list is not an error.
    EXPECT_EQ(await(recent_runs(journal_)).value(), std::vector<std::string>{});
    EXPECT_EQ(await(active_runs(journal_)).value(), std::vector<std::string>{});
    const char* states[] = {"running", "waiting", "paused", "auth_required", "completed", "cancelled"};
    for (int i = 1; i <= 150; ++i) {
        // The remainder picks the state: i = 1 gives waiting, i = 6 gives running, so the 150 rows
        // hold 25 of each. Ids follow insertion order from 1, which the expected lists rely on.
        exec("INSERT INTO runs(plan,state,phase,created_at) VALUES('{}','" + std::string(states[i % 6]) +
             "','copy',1)");
    }
    auto recent = await(recent_runs(journal_));
    ASSERT_TRUE(recent);
    // The recent list is capped at 100 and runs from newest to oldest, so 150 rows yield 150 down
    // to 51. All rows have created_at 1, so the time cannot decide the order here; the id must.
    ASSERT_EQ(recent->size(), 100U);
    EXPECT_EQ(recent->front(), "150");
    EXPECT_EQ(recent->back(), "51");
    auto active = await(active_runs(journal_));
    ASSERT_TRUE(active);
    std::vector<std::string> want;
    for (int i = 1; i <= 150; ++i) {
        // Remainder 1 is waiting and 0 is running, giving 1, 6, 7, 12 and so on up to 150. Paused
        // and auth_required runs are not active here, though they do block a new start. The list
        // ascends and is not cut to the newest 100 runs.
        if (i % 6 == 1 || i % 6 == 0) want.push_back(std::to_string(i));
    }
    EXPECT_EQ(*active, want);
}

// The outcome depends on the current state. Running, waiting and auth_required move to waiting, or
// a sign-in moves the run to auth_required. Paused keeps its state but still takes the detail,
// time and record. Completed and cancelled runs ignore the call, which succeeds all the same.
TEST_F(JournalRuns, RecordRetryByState) {
    const model::RetryInfo info{.side = "source",
                                .operation = "read",
                                .server = "imap.example.org",
                                .http_status = std::nullopt,
                                .reason = "connection",
                                .delay_seconds = 15,
                                .server_delay = false};
    const std::string info_json =
        R"({"side":"source","operation":"read","server":"imap.example.org","http_status":null,)"
        R"("reason":"connection","delay_seconds":15,"server_delay":false})";
    const struct {
        const char* state;
        bool sign_in;
        const char* want;  // state|detail|retry_at|retry_info
    } cases[] = {
        {"running", false, "waiting|Network down|1700000015|INFO"},
        {"waiting", false, "waiting|Network down|1700000015|INFO"},
        {"auth_required", false, "waiting|Network down|1700000015|INFO"},
        {"running", true, "auth_required|Network down|1700000015|INFO"},
        {"waiting", true, "auth_required|Network down|1700000015|INFO"},
        {"paused", false, "paused|Network down|1700000015|INFO"},
        {"paused", true, "paused|Network down|1700000015|INFO"},
        {"completed", false, "completed|old|NULL|NULL"},
        {"completed_with_errors", true, "completed_with_errors|old|NULL|NULL"},
        {"cancelled", false, "cancelled|old|NULL|NULL"},
    };
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.sign_in ? " sign-in" : ""));
        // Restores known old values, so "old|NULL|NULL" in a finished case proves the row was not
        // touched.
        exec("UPDATE runs SET state='" + std::string(c.state) +
             "',detail='old',retry_at=NULL,retry_info=NULL");
        ASSERT_TRUE(await(record_retry(journal_, run, test_now + 15, "Network down", info, c.sign_in)));
        std::string want = c.want;
        // INFO is a four-letter placeholder for the long JSON. The finished cases don't contain it
        // and are compared as written.
        if (auto at = want.find("INFO"); at != std::string::npos) want.replace(at, 4, info_json);
        EXPECT_EQ(rows("SELECT state,detail,retry_at,retry_info FROM runs"), want);
    }
    // A sign-in with no retry time and no record.
    set_state(run, "running");
    ASSERT_TRUE(await(record_retry(journal_, run, std::nullopt, "Sign in again", std::nullopt, true)));
    EXPECT_EQ(rows("SELECT state,detail,retry_at,retry_info FROM runs"),
              "auth_required|Sign in again|NULL|NULL");
}

// Ending a wait sets a waiting run to running and clears its retry time, detail and record. In
// other states the call succeeds without a change, so a late wake-up cannot resume a paused or
// cancelled run.
TEST_F(JournalRuns, EndWaitOnlyEndsAWait) {
    const struct {
        const char* state;
        const char* want;
    } cases[] = {
        {"waiting", "running|NULL|NULL|NULL"}, {"running", "running|5|d|{}"},
        {"paused", "paused|5|d|{}"},           {"auth_required", "auth_required|5|d|{}"},
        {"cancelled", "cancelled|5|d|{}"},
    };
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // All three columns get a value first, so "5|d|{}" shows an untouched row and three NULLs
        // show a cleared one.
        exec("UPDATE runs SET state='" + std::string(c.state) + "',retry_at=5,detail='d',retry_info='{}'");
        ASSERT_TRUE(await(end_wait(journal_, run)));
        EXPECT_EQ(rows("SELECT state,retry_at,detail,retry_info FROM runs"), c.want);
    }
}

// A run finishes when it is running, its inventory is complete and no item is pending. Failed
// items don't hold it back but turn the result into completed_with_errors: "vfv" finishes that
// way, while "vp" stays in copy. An empty inventory completes normally.
TEST_F(JournalRuns, FinishRunConditions) {
    const struct {
        const char* name;
        const char* state;
        int inventory_complete;
        const char* item_states;  // one letter per item: p pending, v verified, f failed
        const char* want;         // state|phase|finished_at|current_collection|detail|retry_at
    } cases[] = {
        {"all_verified", "running", 1, "vv", "completed|finished|1700000000|NULL|NULL|NULL"},
        {"no_items", "running", 1, "", "completed|finished|1700000000|NULL|NULL|NULL"},
        {"one_failed", "running", 1, "vfv", "completed_with_errors|finished|1700000000|NULL|NULL|NULL"},
        {"one_pending", "running", 1, "vp", "running|copy|NULL|Inbox|d|9"},
        {"inventory_incomplete", "running", 0, "v", "running|copy|NULL|Inbox|d|9"},
        {"paused", "paused", 1, "v", "paused|copy|NULL|Inbox|d|9"},
        {"waiting", "waiting", 1, "v", "waiting|copy|NULL|Inbox|d|9"},
        {"cancelled", "cancelled", 1, "v", "cancelled|copy|NULL|Inbox|d|9"},
    };
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM items");
        // An earlier case may have finished the run, so every column compared below is set again.
        // The values Inbox, d and 9 reveal whether the call cleared them.
        exec("UPDATE runs SET state='" + std::string(c.state) +
             "',phase='copy',inventory_complete=" + std::to_string(c.inventory_complete) +
             ",finished_at=NULL,current_collection='Inbox',detail='d',retry_at=9,retry_info='{}'");
        int n = 0;
        for (const char* s = c.item_states; *s != '\0'; ++s) {
            const std::string state = *s == 'p' ? "pending" : *s == 'v' ? "verified" : "failed";
            // Items are numbered from 1 within a case, so "vfv" makes mail:1, mail:2 and mail:3.
            // The literal run 1 matches the run started above, the first in a new database.
            exec("INSERT INTO items(run,key,kind,source,state) VALUES(1,'mail:" + std::to_string(++n) +
                 "','mail','{}','" + state + "')");
        }
        // Success means the call worked, not that the run finished; cases whose conditions aren't
        // met return success too.
        ASSERT_TRUE(await(finish_run(journal_, run)));
        EXPECT_EQ(rows("SELECT state,phase,finished_at,current_collection,detail,retry_at FROM runs"),
                  c.want);
    }
}

// Resetting one collection drops its memberships and the items that no other collection holds, and
// clears its progress. An item also listed elsewhere must survive, or that other collection would
// lose it.
TEST_F(JournalRuns, ResetCollectionKeepsSharedItems) {
    const std::string run =
        start(plan({collection(DataKind::Mail, "inbox"), collection(DataKind::Mail, "archive")}));
    auto inbox = collection(DataKind::Mail, "inbox");
    auto archive = collection(DataKind::Mail, "archive");
    auto item = [](std::string remote_id) {
        return PendingItem{.key = "mail:" + remote_id, .kind = DataKind::Mail, .source = ref(1, remote_id)};
    };
    // The cursor "next" leaves the inbox partly read, giving the reset something to clear. The
    // archive page has no cursor, which marks that collection done. Item "shared" is recorded
    // twice but stays one item with two memberships.
    ASSERT_TRUE(await(record_page(journal_, run, inbox, {item("a"), item("shared")}, "next")));
    ASSERT_TRUE(await(record_page(journal_, run, archive, {item("shared"), item("b")}, std::nullopt)));
    ASSERT_TRUE(await(finish_item(journal_, run, "mail:a", std::nullopt)));  // verified, still removed
    ASSERT_TRUE(await(reset_collection(journal_, run, inbox.key)));
    // Item a belonged to the inbox alone and goes, even though it was verified. Shared stays
    // through the archive, and b was never in the inbox.
    EXPECT_EQ(rows("SELECT key FROM items ORDER BY key"), "mail:b\nmail:shared");
    EXPECT_EQ(rows("SELECT item,collection FROM memberships ORDER BY item"),
              "mail:b|mail:archive\nmail:shared|mail:archive");
    EXPECT_EQ(rows("SELECT key,cursor,done FROM collections ORDER BY key"),
              "mail:archive|NULL|1\nmail:inbox|NULL|0");
}

// Once a holder has thrown, later operations report a stopped worker instead of using a connection
// whose state is unknown.
TEST_F(JournalRuns, BrokenLockStopsEveryLaterOperation) {
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    // An operation that ends abnormally while it holds the lock: the blocking task is lost.
    auto crash = [journal = journal_]() -> Result<void> {
        // The exception leaves the body while with_connection still holds the connection, and that
        // is what breaks the lock.
        auto body = [](Locked&) -> Result<void> { throw std::runtime_error("holder failed"); };
        return journal->with_connection(body);
    };
    // The exception does not reach the test thread; the blocking call reports it as a failed
    // result.
    auto lost = await(rt::blocking(std::move(crash)));
    EXPECT_FALSE(lost);
    EXPECT_EQ(await(run_state(journal_, run)).error(), worker_stopped());
    EXPECT_EQ(await(run_view(journal_, run)).error().message(), "Migration worker stopped");
    // The first run is still running, so a working journal would answer with the "Finish or
    // cancel" refusal. Getting worker_stopped shows that the broken lock is noticed first.
    EXPECT_EQ(await(start_run(journal_, plan({collection(DataKind::Mail, "x")}))).error(), worker_stopped());
    // Run 99 does not exist, yet the error is again about the worker and not about the missing
    // run.
    EXPECT_EQ(await(finish_item(journal_, "99", "k", std::nullopt)).error(), worker_stopped());
}

TEST_F(JournalRuns, AnOperationAskingAgainQueuesBehindOneAlreadyWaiting) {
    // A poller that asks for the connection again the moment it lets go (the window listing runs,
    // view after view) must let an engine write that was already waiting go first.
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    // The two promises fix the order of the threads: holding tells the test that the poller has
    // the connection, and release lets the poller give it up.
    std::promise<void> holding;
    std::promise<void> release;
    // Both flags are shared between threads, hence atomic. The second is the poller's snapshot of
    // the first, taken during its second turn.
    std::atomic<bool> written = false;
    std::atomic<bool> written_before_second_view = false;
    std::thread poller([&] {
        auto first = [&](Locked&) -> Result<void> {
            holding.set_value();
            release.get_future().wait();
            return {};
        };
        (void)journal_->with_connection(first);
        auto second = [&](Locked&) -> Result<void> {
            written_before_second_view = written.load();
            return {};
        };
        (void)journal_->with_connection(second);
    });
    // Without this wait the engine could take the connection first, and nothing would be queued
    // behind the poller.
    holding.get_future().wait();
    std::thread engine([&] {
        auto write = [&](Locked& locked) -> Result<void> {
            // Set while the connection is held, so the poller's second turn sees true only if the
            // engine's turn came before it.
            written = true;
            return write_detail(locked);
        };
        (void)journal_->with_connection(write);
    });
    // The engine must be in the queue before the poller lets go. Released earlier, the poller
    // could rightly get its second turn first and the test would fail by chance.
    while (journal_->queued() == 0)
        std::this_thread::yield();
    release.set_value();
    poller.join();
    engine.join();
    // Both threads are joined by now. Had the poller overtaken the engine, its snapshot would be
    // false and this would fail instead of hanging.
    EXPECT_TRUE(written_before_second_view);
    // The waiting count must return to zero once both threads have been served; the read below
    // then shows that the connection is free again.
    EXPECT_EQ(journal_->queued(), 0U);
    EXPECT_TRUE(await(run_state(journal_, run)));
}

// Here no holder fails; the blocking work itself is stopped. Callers get the same error as after a
// broken lock. The run is started first, while blocking work still runs.
TEST_F(JournalRuns, LostBlockingTaskIsWorkerStopped) {
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    runtime_.stop_blocking();
    EXPECT_EQ(await(run_state(journal_, run)).error(), worker_stopped());
    EXPECT_EQ(await(control_run(journal_, run, "pause")).error().message(), "Migration worker stopped");
}

}  // namespace
}  // namespace quorvane::migration::journal::testing
