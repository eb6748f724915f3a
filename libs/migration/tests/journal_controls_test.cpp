/*
 * Drives control_run through its actions and checks the run and item rows it leaves behind. The
 * tests start a run through the fixture, bring it into a state with direct SQL or record_retry,
 * call the action and read the rows back. Whether an action is accepted depends on the run's
 * state, for some actions on its retry time against the fixture's clock, and for those that set a
 * run going again on other unfinished runs. A refused action returns an error text and leaves the
 * rows compared here as they were.
 */
#include "quorvane/migration/journal.hpp"

#include "journal_fixture.hpp"

namespace quorvane::migration::journal::testing {
namespace {

using JournalControls = JournalTest;

// Neither this text nor the next one contains '|', which StateTable relies on to tell an expected
// error from an expected row.
constexpr const char* not_available = "This migration action is not available in its current state";
constexpr const char* other_unfinished =
    "Finish or cancel the current migration before retrying an earlier one";

// Resuming depends on the retry time: while it is still ahead the run goes back to waiting and
// keeps its detail and retry_info; once it is reached, "+0" included, or when there is none, the
// run becomes running and both are cleared, though retry_at itself stays.
TEST_F(JournalControls, StateTable) {
    // retry_at: "NULL", or a time relative to now. The run starts with detail 'd', retry_info '{}',
    // phase 'inventory', finished_at 5 and a complete inventory, so every column an action changes
    // shows.
    const struct {
        const char* state;
        const char* retry_at;
        // Names must match exactly: "Pause", "stop" and the empty string are refused even in
        // states where a real action would be accepted. retry_now is taken from a waiting run
        // whatever its time, but from a running one only if retry_at lies strictly ahead.
        const char* action;
        // Cancelling writes the clock's time into finished_at, while an accepted retry_failed
        // clears it and, the inventory being complete here, moves the phase to copy. A paused or
        // waiting run stays so under retry_failed, and keeps its detail as long as its retry time
        // is ahead.
        const char* want;  // state|retry_at|detail|retry_info|phase|finished_at, or the error text
    } cases[] = {
        {"running", "NULL", "pause", "paused|NULL|d|{}|inventory|5"},
        {"waiting", "+60", "pause", "paused|+60|d|{}|inventory|5"},
        {"auth_required", "NULL", "pause", "paused|NULL|d|{}|inventory|5"},
        {"paused", "NULL", "pause", not_available},
        {"completed", "NULL", "pause", not_available},
        {"cancelled", "NULL", "pause", not_available},

        {"paused", "+60", "resume", "waiting|+60|d|{}|inventory|5"},
        {"paused", "-60", "resume", "running|-60|NULL|NULL|inventory|5"},
        {"paused", "+0", "resume", "running|+0|NULL|NULL|inventory|5"},
        {"paused", "NULL", "resume", "running|NULL|NULL|NULL|inventory|5"},
        {"waiting", "+60", "resume", "waiting|+60|d|{}|inventory|5"},
        {"auth_required", "NULL", "resume", "running|NULL|NULL|NULL|inventory|5"},
        {"running", "NULL", "resume", not_available},
        {"completed", "NULL", "resume", not_available},

        {"running", "NULL", "cancel", "cancelled|NULL|d|{}|inventory|1700000000"},
        {"waiting", "+60", "cancel", "cancelled|+60|d|{}|inventory|1700000000"},
        {"paused", "NULL", "cancel", "cancelled|NULL|d|{}|inventory|1700000000"},
        {"auth_required", "NULL", "cancel", "cancelled|NULL|d|{}|inventory|1700000000"},
        {"completed", "NULL", "cancel", not_available},
        {"completed_with_errors", "NULL", "cancel", not_available},
        {"cancelled", "NULL", "cancel", not_available},

        {"waiting", "+60", "retry_now", "running|NULL|NULL|NULL|inventory|5"},
        {"waiting", "-60", "retry_now", "running|NULL|NULL|NULL|inventory|5"},
        {"running", "+60", "retry_now", "running|NULL|NULL|NULL|inventory|5"},
        {"running", "NULL", "retry_now", not_available},
        {"running", "-60", "retry_now", not_available},
        {"running", "+0", "retry_now", not_available},
        {"paused", "+60", "retry_now", not_available},
        {"auth_required", "NULL", "retry_now", not_available},

        {"completed_with_errors", "NULL", "retry_failed", "running|NULL|NULL|NULL|copy|NULL"},
        {"paused", "-60", "retry_failed", "paused|-60|NULL|NULL|copy|NULL"},
        {"paused", "+60", "retry_failed", "paused|+60|d|{}|copy|NULL"},
        {"waiting", "+60", "retry_failed", "waiting|+60|d|{}|copy|NULL"},
        {"running", "NULL", "retry_failed", "running|NULL|NULL|NULL|copy|NULL"},
        {"completed", "NULL", "retry_failed", not_available},
        {"auth_required", "NULL", "retry_failed", not_available},
        {"cancelled", "NULL", "retry_failed", not_available},

        {"running", "NULL", "Pause", not_available},
        {"running", "NULL", "stop", not_available},
        {"paused", "NULL", "", not_available},
    };
    // One run serves the whole table, so the UPDATE in the loop can do without a WHERE and must
    // set every column that is compared; otherwise a case would see what the previous one left.
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    // Turns an offset into the SQL value and also into the expected text: "+60" gives 1700000060,
    // "-60" gives 1699999940, and "NULL" stays as it is.
    auto time_of = [](std::string_view relative) {
        if (relative == "NULL") return std::string("NULL");
        return std::to_string(test_now + std::stoll(std::string(relative)));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.retry_at + " " + c.action);
        exec("UPDATE runs SET state='" + std::string(c.state) + "',retry_at=" + time_of(c.retry_at) +
             ",detail='d',retry_info='{}',phase='inventory',finished_at=5,inventory_complete=1");
        // Taken before the action, to show that a refusal changes none of these columns.
        const std::string before =
            rows("SELECT state,retry_at,detail,retry_info,phase,finished_at FROM runs");
        auto done = await(control_run(journal_, run, c.action));
        std::string want = c.want;
        if (want.find('|') == std::string::npos) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), want);
            EXPECT_EQ(rows("SELECT state,retry_at,detail,retry_info,phase,finished_at FROM runs"), before);
            continue;
        }
        ASSERT_TRUE(done) << done.error().message();
        // Replaces the relative time in the second field by the absolute one. For
        // "paused|+60|d|{}|inventory|5" bar is 6 and end is 10, so the three characters "+60"
        // become 1700000060. A NULL there is already in its final form.
        if (auto bar = want.find('|'); want.compare(bar + 1, 4, "NULL") != 0) {
            auto end = want.find('|', bar + 1);
            want.replace(bar + 1, end - bar - 1, time_of(want.substr(bar + 1, end - bar - 1)));
        }
        EXPECT_EQ(rows("SELECT state,retry_at,detail,retry_info,phase,finished_at FROM runs"), want);
    }
}

TEST_F(JournalControls, RetryFailedReopensFailedItemsOnly) {
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    // Run 1 is the one just started in this test's fresh journal. The failed item has a payload
    // (x'41' is "A") and a target, so that losing either on reopening would show.
    exec(
        "INSERT INTO items(run,key,kind,source,payload,target,state,error) VALUES"
        "(1,'mail:a','mail','{}',x'41','t','failed','broken'),"
        "(1,'mail:b','mail','{}',NULL,NULL,'verified',NULL),"
        "(1,'mail:c','mail','{}',NULL,NULL,'pending',NULL)");
    set_state(run, "completed_with_errors");
    ASSERT_TRUE(await(control_run(journal_, run, "retry_failed")));
    // Only state and error of mail:a change; its payload and target survive, and the verified and
    // pending items are untouched.
    EXPECT_EQ(rows("SELECT key,state,error,payload,target FROM items ORDER BY key"),
              "mail:a|pending|NULL|blob:A|t\nmail:b|verified|NULL|NULL|NULL\nmail:c|pending|NULL|NULL|NULL");
}

TEST_F(JournalControls, RetryFailedWhileInventoryIsIncompleteKeepsPhaseInventory) {
    // A run whose collections are not all listed must not look like one that only copies: it would
    // otherwise be treated as complete with collections never listed.
    const struct {
        const char* state;
        const char* retry_at;
        const char* want;  // state|phase|inventory_complete|finished_at
    } cases[] = {
        {"running", "NULL", "running|inventory|0|NULL"},
        {"waiting", "1700000060", "waiting|inventory|0|NULL"},
        {"paused", "NULL", "paused|inventory|0|NULL"},
    };
    const std::string run =
        start(plan({collection(DataKind::Mail, "inbox"), collection(DataKind::Mail, "sent")}));
    // One of the two collections is done and the other is not, which leaves the inventory half
    // finished.
    exec("UPDATE collections SET done=1 WHERE key='mail:inbox'");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Puts back phase and inventory_complete for each case, so that no case depends on the one
        // before it.
        exec("UPDATE runs SET state='" + std::string(c.state) + "',retry_at=" + c.retry_at +
             ",phase='inventory',inventory_complete=0");
        ASSERT_TRUE(await(control_run(journal_, run, "retry_failed")));
        EXPECT_EQ(rows("SELECT state,phase,inventory_complete,finished_at FROM runs"), c.want);
        // The view must report the same as the row, since it is read through run_view and not by
        // this test's SQL.
        auto view = await(run_view(journal_, run));
        ASSERT_TRUE(view) << view.error().message();
        EXPECT_EQ(view->phase, "inventory");
        EXPECT_FALSE(view->inventory_complete);
    }
    // The inventory then completes as usual and moves the run on to copying.
    exec("UPDATE runs SET state='running',retry_at=NULL");
    exec("UPDATE collections SET done=1");
    ASSERT_TRUE(await(complete_inventory(journal_, run)));
    EXPECT_EQ(rows("SELECT phase,inventory_complete FROM runs"), "copy|1");
}

// The check for another unfinished run guards the actions that can set a run going: retry_failed,
// resume and retry_now. Pause and cancel skip it and are judged by the run's own state alone.
TEST_F(JournalControls, OtherUnfinishedRunBlocksReopening) {
    const std::string earlier = start(plan({collection(DataKind::Mail, "inbox")}));
    exec(
        "INSERT INTO items(run,key,kind,source,state,error) "
        "VALUES(1,'mail:a','mail','{}','failed','broken')");
    // The earlier run is put into a finished state before the second one starts, so that the newer
    // run is the only unfinished one.
    set_state(earlier, "completed_with_errors");
    const std::string newer = start(plan({collection(DataKind::Mail, "inbox")}));
    // A paused run counts as unfinished and blocks the earlier one just as an active run would.
    set_state(newer, "paused");
    const struct {
        const char* earlier_state;
        const char* action;
        const char* want;  // error text, or empty for success
    } cases[] = {
        {"completed_with_errors", "retry_failed", other_unfinished},
        // The other run is tested before the state: even an action the state forbids says so.
        {"completed", "resume", other_unfinished},
        {"completed", "retry_now", other_unfinished},
        {"completed", "pause", not_available},
        {"completed_with_errors", "cancel", not_available},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.earlier_state) + " " + c.action);
        set_state(earlier, c.earlier_state);
        auto done = await(control_run(journal_, earlier, c.action));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.want);
        // The failed item must still be failed with its error: a refused retry_failed may not
        // reopen items before it finds the other run.
        EXPECT_EQ(rows("SELECT state,error FROM items WHERE run=1"), "failed|broken");
    }
    // Once the newer run is cancelled, the earlier one may be retried.
    ASSERT_TRUE(await(control_run(journal_, newer, "cancel")));
    set_state(earlier, "completed_with_errors");
    ASSERT_TRUE(await(control_run(journal_, earlier, "retry_failed")));
    EXPECT_EQ(rows("SELECT state FROM runs WHERE id=1"), "running");
}

// The clock stands at test_now until it is advanced, so the first resume finds the retry time 40
// seconds ahead and the second finds it one second past.
TEST_F(JournalControls, PauseThenResumeAroundRetryTime) {
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    const model::RetryInfo info{
        .side = "destination", .operation = "import", .reason = "server_busy", .delay_seconds = 30};
    ASSERT_TRUE(await(record_retry(journal_, run, test_now + 30, "Server busy", info, false)));
    ASSERT_TRUE(await(control_run(journal_, run, "pause")));
    // Failures recorded while paused keep the run paused.
    ASSERT_TRUE(await(record_retry(journal_, run, test_now + 40, "Server busy again", info, false)));
    // The later failure replaces both the time and the detail, while the state stays paused.
    EXPECT_EQ(rows("SELECT state,retry_at,detail FROM runs"), "paused|1700000040|Server busy again");
    ASSERT_TRUE(await(control_run(journal_, run, "resume")));
    auto view = await(run_view(journal_, run));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, "waiting");
    EXPECT_EQ(view->detail, "Server busy again");
    // The info comes back as it was recorded, with delay_seconds still 30 although the retry time
    // is now 40 seconds ahead.
    EXPECT_EQ(view->retry_info, info);
    ASSERT_TRUE(await(control_run(journal_, run, "pause")));
    // 41 seconds take the clock to 1700000041, just beyond the recorded 1700000040.
    clock_->advance(std::chrono::seconds(41));
    ASSERT_TRUE(await(control_run(journal_, run, "resume")));
    // With the time past, the run goes straight to running; the detail and retry_info are dropped
    // and the old retry_at remains.
    EXPECT_EQ(rows("SELECT state,retry_at,detail,retry_info FROM runs"), "running|1700000040|NULL|NULL");
}

}  // namespace
}  // namespace quorvane::migration::journal::testing
