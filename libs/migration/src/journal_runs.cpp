// Runs: creating them, reading their state and plan, recording waits, finishing them, and the
// user's control actions.

#include "quorvane/migration/journal.hpp"

#include "journal_statements.hpp"

namespace quorvane::migration::journal {

namespace {

using detail::column;
using detail::execute;
using detail::first_row;
using detail::prepare;

// States are listed by exclusion, so a paused, waiting or auth_required run counts as unfinished
// and blocks a new start. EXISTS gives exactly one row, 0 or 1, even while the table is empty.
constexpr std::string_view unfinished_runs =
    "SELECT EXISTS(SELECT 1 FROM runs WHERE state NOT IN ('completed','completed_with_errors','cancelled'))";

// Steps the statement once and reads its first column as the answer. It suits the SELECT EXISTS
// queries here, which have a row to read whatever the tables hold.
Result<bool> query_flag(sqlite::Statement& statement) {
    if (auto row = first_row(statement); !row) return std::unexpected(row.error());
    return column<bool>(statement, 0);
}

// Writes the run's row, its empty tally and one row per collection in a single transaction, then
// returns the new id as text. A return before the commit reports the error and no run id.
Result<std::string> start_run_locked(Locked& locked, const Plan& plan) {
    // Checked before anything else, so the refusal does not depend on other runs.
    if (plan.source == plan.target || plan.collections.empty()) {
        // Covers two cases with one refusal: an account copied onto itself, and a plan that lists
        // no collections and would give the run nothing to do.
        return std::unexpected(invalid("Choose different accounts and at least one collection"));
    }
    auto& connection = locked.connection;
    auto transaction = detail::DeferredTransaction::begin(connection);
    if (!transaction) return std::unexpected(transaction.error());
    {
        // Tested inside the transaction under the lock, so two starts at once cannot both pass.
        auto check = prepare(connection, unfinished_runs);
        if (!check) return std::unexpected(check.error());
        auto busy = query_flag(*check);
        if (!busy) return std::unexpected(busy.error());
        if (*busy) return std::unexpected(invalid("Finish or cancel the current migration first"));
    }
    // The plan is stored whole in the run's row, where load_plan_locked and accounts_of read it
    // back. Its collections are also stored one by one below, because each needs its own cursor
    // and done mark.
    const std::string plan_json = detail::encode(plan);
    if (auto inserted = execute(
            connection, "INSERT INTO runs(plan,state,phase,created_at) VALUES(?1,'running','inventory',?2)",
            plan_json, locked.now());
        !inserted) {
        return std::unexpected(inserted.error());
    }
    // Read straight after the insert into runs: the inserts further down go through the same
    // connection and could replace the last rowid. Row 7 becomes "7", the form in which callers
    // name the run from here on.
    std::string run = std::to_string(connection.last_insert_rowid());
    // A new run has no items yet: its view's tally starts empty instead of counting them first.
    if (auto tallied = execute(connection, "DELETE FROM temp.item_tally WHERE run=?1", run); !tallied) {
        return std::unexpected(tallied.error());
    }
    // OR IGNORE lets a mark that already stands for this id pass instead of failing the start. The
    // delete above has already dropped any tally rows kept under the same id.
    if (auto tallied = execute(connection, "INSERT OR IGNORE INTO temp.tallied_runs(run) VALUES(?1)", run);
        !tallied) {
        return std::unexpected(tallied.error());
    }
    for (const auto& collection : plan.collections) {
        if (auto inserted = execute(connection, "INSERT INTO collections(run,key,data) VALUES(?1,?2,?3)", run,
                                    collection.key, detail::encode(collection));
            !inserted) {
            return std::unexpected(inserted.error());
        }
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return run;
}

// Returns the plan as it was stored at the start. A plan that does not decode is an error here,
// while accounts_of takes such a run to be between no two accounts.
Result<Plan> load_plan_locked(Locked& locked, const std::string& run) {
    auto statement = prepare(locked.connection, "SELECT plan FROM runs WHERE id=?1", run);
    if (!statement) return std::unexpected(statement.error());
    if (auto row = first_row(*statement); !row) return std::unexpected(row.error());
    auto text = column<std::string>(*statement, 0);
    if (!text) return std::unexpected(text.error());
    return detail::decode<Plan>(*text);
}

// Reads the three columns from one row in one statement, so the state, the retry time and the
// inventory mark belong to the same moment.
Result<RunState> run_state_locked(Locked& locked, const std::string& run) {
    auto statement =
        prepare(locked.connection, "SELECT state,retry_at,inventory_complete FROM runs WHERE id=?1", run);
    if (!statement) return std::unexpected(statement.error());
    if (auto row = first_row(*statement); !row) return std::unexpected(row.error());
    auto state = column<std::string>(*statement, 0);
    if (!state) return std::unexpected(state.error());
    // Null when no wait is recorded. A value does not mean that the run is waiting: a paused run
    // keeps its retry time, and a resume after that time sets the state to running without
    // clearing it.
    auto retry_at = column<std::optional<std::int64_t>>(*statement, 1);
    if (!retry_at) return std::unexpected(retry_at.error());
    auto complete = column<bool>(*statement, 2);
    if (!complete) return std::unexpected(complete.error());
    return RunState{std::move(*state), *retry_at, *complete};
}

// Forgets what was listed for one collection so that its listing can start over. The memberships
// go first, because the delete of items looks for items left without one. If X is listed by A and
// B, resetting A removes the pair A/X but keeps X through B/X. That delete covers the whole run,
// so an item with no membership at all goes too.
Result<void> reset_collection_locked(Locked& locked, const std::string& run, const std::string& key) {
    auto& connection = locked.connection;
    auto transaction = detail::DeferredTransaction::begin(connection);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto deleted =
            execute(connection, "DELETE FROM memberships WHERE run=?1 AND collection=?2", run, key);
        !deleted) {
        return deleted;
    }
    // Items that another collection of the run also lists stay, whatever their state.
    if (auto orphans =
            execute(connection,
                    "DELETE FROM items WHERE run=?1 AND NOT EXISTS(SELECT 1 FROM memberships WHERE "
                    "memberships.run=items.run AND memberships.item=items.key)",
                    run);
        !orphans) {
        return orphans;
    }
    // Without a cursor and with done=0 the collection counts as not yet listed. The run's own
    // inventory_complete and phase are not changed here.
    if (auto reopened = execute(
            connection, "UPDATE collections SET cursor=NULL,done=0 WHERE run=?1 AND key=?2", run, key);
        !reopened) {
        return reopened;
    }
    return transaction->commit();
}

// ---------------------------------------------------------------------------------------------
// Control actions

bool is_final(std::string_view state) {
    // The same three names stand in the SQL of unfinished_runs and of control_run_locked, so a new
    // final state has to be added in all three places. Final does not mean closed to every action:
    // completed_with_errors still accepts retry_failed.
    return state == "completed" || state == "completed_with_errors" || state == "cancelled";
}

bool one_of(std::string_view state, std::initializer_list<std::string_view> states) {
    for (auto s : states) {
        if (state == s) return true;
    }
    return false;
}

// Decides from the state read in the same transaction whether an action may run; apply_action does
// not check again. For retry_now, a running run qualifies only while its retry time lies ahead:
// with now=1000, a retry_at of 1500 is accepted and one of 1000 is not.
bool action_allowed(std::string_view action, std::string_view state, std::optional<std::int64_t> retry_at,
                    std::int64_t now) {
    if (action == "pause") return one_of(state, {"running", "waiting", "auth_required"});
    if (action == "resume") return one_of(state, {"paused", "waiting", "auth_required"});
    // Open to every state that is not final, so a run that is paused or needs a sign-in can be
    // given up without resuming it first.
    if (action == "cancel") return !is_final(state);
    if (action == "retry_now")
        return state == "waiting" || (state == "running" && retry_at && *retry_at > now);
    if (action == "retry_failed")
        return one_of(state, {"paused", "waiting", "running", "completed_with_errors"});
    // An unknown action is refused here. apply_action relies on that, since it treats whatever it
    // does not recognise as retry_failed.
    return false;
}

// Carries out an action that action_allowed has accepted. The first four actions are one update
// each and return at once; everything after them is retry_failed, whose steps depend on their
// order and on the caller's transaction.
Result<void> apply_action(sqlite::Connection& connection, std::string_view action, const std::string& run,
                          std::int64_t now) {
    // Only the state changes. The retry time, detail and retry_info stay, so a later resume can go
    // back to the same wait.
    if (action == "pause") return execute(connection, "UPDATE runs SET state='paused' WHERE id=?1", run);
    // A resume does not cut a wait short. With now=1000, a retry_at of 1500 gives waiting and
    // keeps the detail and retry_info; a retry_at of 900 gives running and clears both. A null
    // retry_at makes the comparison null, which CASE treats as not met, so the run is running.
    if (action == "resume") {
        return execute(connection,
                       "UPDATE runs SET state=CASE WHEN retry_at>?2 THEN 'waiting' ELSE 'running' END,"
                       "detail=CASE WHEN retry_at>?2 THEN detail ELSE NULL END,"
                       "retry_info=CASE WHEN retry_at>?2 THEN retry_info ELSE NULL END WHERE id=?1",
                       run, now);
    }
    // Items, collections and the plan stay in the journal; only the state and the finish time are
    // written.
    if (action == "cancel") {
        return execute(connection, "UPDATE runs SET state='cancelled',finished_at=?2 WHERE id=?1", run, now);
    }
    // Unlike resume, this drops the recorded wait altogether, so the run is running even when its
    // retry time has not come.
    if (action == "retry_now") {
        return execute(
            connection,
            "UPDATE runs SET state='running',retry_at=NULL,detail=NULL,retry_info=NULL WHERE id=?1", run);
    }
    // A collection that failed as a whole (its folder was gone) is inventoried again: the run goes
    // back to its inventory, and the row that stood for the collection goes.
    const std::string suffix(collection_failure_suffix);
    // The row that stands for a failed collection has the collection's key followed by the suffix
    // as its own key. This update and the next find failed collections through those rows, so both
    // must run before the deletes below. When no collection failed as a whole, nothing matches and
    // a complete inventory stays complete.
    if (auto inventory = execute(connection,
                                 "UPDATE runs SET inventory_complete=0,phase='inventory' WHERE id=?1 AND "
                                 "EXISTS(SELECT 1 FROM collections c JOIN items i ON i.run=c.run AND "
                                 "i.key=c.key||?2 WHERE c.run=?1 AND i.state='failed')",
                                 run, suffix);
        !inventory) {
        return inventory;
    }
    if (auto reopened = execute(connection,
                                "UPDATE collections SET cursor=NULL,done=0 WHERE run=?1 AND EXISTS(SELECT 1 "
                                "FROM items WHERE items.run=?1 AND items.key=collections.key||?2 AND "
                                "items.state='failed')",
                                run, suffix);
        !reopened) {
        return reopened;
    }
    if (auto dropped = execute(connection,
                               "DELETE FROM memberships WHERE run=?1 AND item IN(SELECT key||?2 FROM "
                               "collections WHERE run=?1)",
                               run, suffix);
        !dropped) {
        return dropped;
    }
    if (auto dropped = execute(connection,
                               "DELETE FROM items WHERE run=?1 AND key IN(SELECT key||?2 FROM collections "
                               "WHERE run=?1)",
                               run, suffix);
        !dropped) {
        return dropped;
    }
    // Only the state and the error are reset. A target already recorded for the item stays, as
    // does its staged content.
    if (auto reopened = execute(
            connection, "UPDATE items SET state='pending',error=NULL WHERE run=?1 AND state='failed'", run);
        !reopened) {
        return reopened;
    }
    // Phase "copy" promises a complete inventory: a run still listing its collections stays in
    // "inventory", so it cannot be taken for one that only has items left to copy.
    return execute(
        connection,
        "UPDATE runs SET state=CASE WHEN state='paused' THEN 'paused' WHEN retry_at>?2 THEN 'waiting' "
        "ELSE 'running' END,phase=CASE WHEN inventory_complete=1 THEN 'copy' ELSE phase END,"
        "finished_at=NULL,"
        "detail=CASE WHEN retry_at>?2 THEN detail ELSE NULL END,"
        "retry_info=CASE WHEN retry_at>?2 THEN retry_info ELSE NULL END WHERE id=?1",
        run, now);
}

// Reads the run's state, checks the action and applies it in one transaction, so the state that
// was checked is the one that gets changed. The test for other unfinished runs comes before the
// test of the state, so its message wins when both would refuse.
Result<void> control_run_locked(Locked& locked, const std::string& run, const std::string& action) {
    auto& connection = locked.connection;
    auto transaction = detail::DeferredTransaction::begin(connection);
    if (!transaction) return std::unexpected(transaction.error());
    std::string state;
    std::optional<std::int64_t> retry_at;
    {
        auto current = prepare(connection, "SELECT state,retry_at FROM runs WHERE id=?1", run);
        if (!current) return std::unexpected(current.error());
        if (auto row = first_row(*current); !row) return row;
        auto s = column<std::string>(*current, 0);
        if (!s) return std::unexpected(s.error());
        auto r = column<std::optional<std::int64_t>>(*current, 1);
        if (!r) return std::unexpected(r.error());
        state = std::move(*s);
        retry_at = *r;
    }
    // Pause and cancel skip this test because they never reopen a run. The run itself is left out
    // by its id, or a paused run could not be resumed. If run 3 completed with errors while run 5
    // is paused, retry_failed on run 3 is refused until run 5 is finished or cancelled.
    if (action == "resume" || action == "retry_now" || action == "retry_failed") {
        // One unfinished run at a time: reopening an earlier run must not create a second one.
        auto others = prepare(connection,
                              "SELECT EXISTS(SELECT 1 FROM runs WHERE id<>?1 AND state NOT IN "
                              "('completed','completed_with_errors','cancelled'))",
                              run);
        if (!others) return std::unexpected(others.error());
        auto busy = query_flag(*others);
        if (!busy) return std::unexpected(busy.error());
        if (*busy)
            return std::unexpected(
                invalid("Finish or cancel the current migration before retrying an earlier one"));
    }
    // Taken once and used for both the check and the update. With two readings, a retry time could
    // lie ahead in one and be past in the other.
    const std::int64_t now = locked.now();
    if (!action_allowed(action, state, retry_at, now)) {
        return std::unexpected(invalid("This migration action is not available in its current state"));
    }
    if (auto applied = apply_action(connection, action, run, now); !applied) return applied;
    return transaction->commit();
}

}  // namespace

// Moves the plan into the body, so the body owns what it uses for as long as the coroutine is
// suspended. The functions below pass their arguments on in the same way.
asio::awaitable<Result<std::string>> start_run(JournalHandle journal, Plan plan) {
    auto body = [plan = std::move(plan)](Locked& locked) { return start_run_locked(locked, plan); };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<Plan>> load_plan(JournalHandle journal, std::string run) {
    auto body = [run = std::move(run)](Locked& locked) { return load_plan_locked(locked, run); };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<RunState>> run_state(JournalHandle journal, std::string run) {
    auto body = [run = std::move(run)](Locked& locked) { return run_state_locked(locked, run); };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

// True for the state "running" alone; a waiting or paused run gives false. A failed read is
// returned as an error and not as false, and the state may change again once the answer is given.
asio::awaitable<Result<bool>> is_running(JournalHandle journal, std::string run) {
    auto state = co_await run_state(std::move(journal), std::move(run));
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return state->state == "running";
}

// Gives the runs that can go on without the user, oldest first. Paused runs and those that need a
// sign-in are left out. The order is by the numeric id and not by its text, so 9 comes before 10.
asio::awaitable<Result<std::vector<std::string>>> active_runs(JournalHandle journal) {
    auto body = [](Locked& locked) {
        return detail::first_column<std::string>(
            locked.connection,
            "SELECT CAST(id AS TEXT) FROM runs WHERE state IN ('running','waiting') ORDER BY id");
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

// The 100 newest runs in any state, newest first, finished and cancelled ones included.
asio::awaitable<Result<std::vector<std::string>>> recent_runs(JournalHandle journal) {
    auto body = [](Locked& locked) {
        return detail::first_column<std::string>(
            locked.connection, "SELECT CAST(id AS TEXT) FROM runs ORDER BY id DESC LIMIT 100");
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

// Records why and until when a run waits, replacing the earlier record even where the new values
// are null. A paused run stays paused but takes the new retry time, so a later resume leads into
// that wait. Runs in a final state do not match and keep their row, so a late report cannot reopen
// a cancelled run.
asio::awaitable<Result<void>> record_retry(JournalHandle journal, std::string run,
                                           std::optional<std::int64_t> retry_at, std::string detail_text,
                                           std::optional<model::RetryInfo> retry_info,
                                           bool sign_in_required) {
    // Encoded before the hand-off, so a record that cannot be written leaves the run untouched.
    std::optional<std::string> info_json;
    if (retry_info) info_json = detail::encode(*retry_info);
    auto body = [run = std::move(run), retry_at, text = std::move(detail_text),
                 info_json = std::move(info_json), sign_in_required](Locked& locked) {
        const std::string state = sign_in_required ? "auth_required" : "waiting";
        return execute(locked.connection,
                       "UPDATE runs SET state=CASE WHEN state='paused' THEN state ELSE ?2 END,detail=?3,"
                       "retry_at=?4,retry_info=?5 WHERE id=?1 AND state IN "
                       "('running','waiting','auth_required','paused')",
                       run, state, text, retry_at, info_json);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

// Applies only while the run is still waiting. If the user paused or cancelled it in the meantime,
// that decision stands and its row is left alone.
asio::awaitable<Result<void>> end_wait(JournalHandle journal, std::string run) {
    auto body = [run = std::move(run)](Locked& locked) {
        return execute(
            locked.connection,
            "UPDATE runs SET state='running',retry_at=NULL,detail=NULL,retry_info=NULL WHERE id=?1 AND "
            "state='waiting'",
            run);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

// Finishes the run only if it is running, its inventory is complete and no item is pending. With
// nine items done and one failed it becomes completed_with_errors; with one still pending nothing
// changes. The tests and the change are one statement, so nothing can come between them. The
// result does not tell whether the run was finished; the caller has to read the state for that.
asio::awaitable<Result<void>> finish_run(JournalHandle journal, std::string run) {
    auto body = [run = std::move(run)](Locked& locked) {
        return execute(
            locked.connection,
            "UPDATE runs SET state=CASE WHEN EXISTS(SELECT 1 FROM items WHERE run=?1 AND state='failed') "
            "THEN 'completed_with_errors' ELSE 'completed' END,phase='finished',finished_at=?2,"
            "current_collection=NULL,detail=NULL,retry_at=NULL,retry_info=NULL WHERE id=?1 AND "
            "state='running' AND inventory_complete=1 AND NOT EXISTS(SELECT 1 FROM items WHERE run=?1 "
            "AND state='pending')",
            run, locked.now());
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> reset_collection(JournalHandle journal, std::string run,
                                               std::string collection_key) {
    auto body = [run = std::move(run), key = std::move(collection_key)](Locked& locked) {
        return reset_collection_locked(locked, run, key);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

// Takes the action as one of the words pause, resume, cancel, retry_now and retry_failed, compared
// exactly. Any other word is refused with the same message as an action that does not fit the
// state.
asio::awaitable<Result<void>> control_run(JournalHandle journal, std::string run, std::string action) {
    auto body = [run = std::move(run), action = std::move(action)](Locked& locked) {
        return control_run_locked(locked, run, action);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

}  // namespace quorvane::migration::journal
