/*
 * Holds the journal's run view and its list of failed items to what plain SQL and hand-worked
 * numbers give. The tests put rows into the database with exec or through the journal's own calls,
 * read a view with run_view, and compare it with fixed values or with reference_view, which runs
 * inside with_connection on the journal's own connection and clock. Several statements name runs
 * by the literal ids 1 and 2, so the order of the start calls matters. Some tests poll more than
 * once because plans and counts are kept between views and must not go stale.
 */
#include "quorvane/migration/journal.hpp"

#include <random>

#include "journal_fixture.hpp"

namespace quorvane::migration::journal::testing {
namespace {

using JournalView = JournalTest;

// The view as the plain statements compute it: the run row with its plan decoded, one count query
// per kind and the collections query. The journal computes it another way; both must agree.
model::RunView reference_view(sqlite::Connection& connection, const std::string& run, std::int64_t now) {
    // The getters below read columns by position, from plan at 0 to retry_info at 9, so a column
    // added or moved here needs the same change in the indexes.
    auto row = connection.prepare(
        "SELECT "
        "plan,state,phase,created_at,finished_at,retry_at,detail,current_collection,inventory_complete,"
        "retry_info FROM runs WHERE id=?1");
    // EXPECT and not ASSERT, since the ASSERT macros can't be used in a function that returns a
    // value. The && chain stops at the first failed call, so a statement that was not prepared is
    // neither bound nor stepped.
    EXPECT_TRUE(row && row->bind(1, run) && *row->step());
    auto plan = json::from_text<Plan>(*row->text(0));
    EXPECT_TRUE(plan);
    model::RunView view{.id = run, .source = plan->source, .target = plan->target};
    view.state = *row->text(1);
    view.phase = *row->text(2);
    view.source_email = plan->source_email;
    view.target_email = plan->target_email;
    view.created_at = *row->int64(3);
    view.finished_at = *row->get<std::optional<std::int64_t>>(4);
    view.retry_at = *row->get<std::optional<std::int64_t>>(5);
    view.detail = *row->get<std::optional<std::string>>(6);
    view.current_collection = *row->get<std::optional<std::string>>(7);
    view.inventory_complete = *row->int64(8) != 0;
    // The column holds JSON text. NULL leaves the member empty, and text that is there is decoded
    // as RetryInfo.
    if (auto info = *row->get<std::optional<std::string>>(9))
        view.retry_info = *json::from_text<model::RetryInfo>(*info);
    // Walking the list of kinds gives a kind without items its own entry of zeros, which grouping
    // the rows would not. Items whose stored kind is no wire name, such as 'Mail' or 'notes',
    // match no query and so stay out of the totals as well.
    for (auto kind : model::all_data_kinds) {
        // SQLite gives a comparison the value 0 or 1, so SUM counts the rows where it holds. SUM
        // over no rows is NULL, which COALESCE turns into 0. Size and attachments are added for
        // verified items alone; a failed item of size 999 adds no bytes.
        auto counts = connection.prepare(
            "SELECT COUNT(*), COALESCE(SUM(state='verified'),0), COALESCE(SUM(state='verified' AND "
            "present=1),0), "
            "COALESCE(SUM(state='failed'),0), COALESCE(SUM(CASE WHEN state='verified' THEN size ELSE 0 "
            "END),0), "
            "COALESCE(SUM(CASE WHEN state='verified' THEN attachments ELSE 0 END),0) FROM items WHERE run=?1 "
            "AND "
            "kind=?2");
        EXPECT_TRUE(counts && counts->bind(1, run) && counts->bind(2, model::wire_name(kind)) &&
                    *counts->step());
        // Filled by position, so the order of the query's columns must stay that of the members:
        // total, verified, already_present, failed, bytes, attachments.
        model::Counts c{
            static_cast<std::uint64_t>(*counts->int64(0)), static_cast<std::uint64_t>(*counts->int64(1)),
            static_cast<std::uint64_t>(*counts->int64(2)), static_cast<std::uint64_t>(*counts->int64(3)),
            static_cast<std::uint64_t>(*counts->int64(4)), static_cast<std::uint64_t>(*counts->int64(5))};
        view.kinds.push_back({kind, c});
        view.counts.total += c.total;
        view.counts.verified += c.verified;
        view.counts.already_present += c.already_present;
        view.counts.failed += c.failed;
        view.counts.bytes += c.bytes;
        view.counts.attachments += c.attachments;
    }
    // With done at 1, 1 and 0 the sum is 2 and the count 3. A run without collections gives 0 and
    // 0.
    auto collections =
        connection.prepare("SELECT COALESCE(SUM(done),0),COUNT(*) FROM collections WHERE run=?1");
    EXPECT_TRUE(collections && collections->bind(1, run) && *collections->step());
    view.collections_done = static_cast<std::uint64_t>(*collections->int64(0));
    view.collections_total = static_cast<std::uint64_t>(*collections->int64(1));
    // The waiting state is worked out here and not read from the row: a running run whose retry
    // time lies strictly after now is shown as waiting. When the two times are equal it is still
    // running.
    if (view.state == "running" && view.retry_at && *view.retry_at > now) view.state = "waiting";
    return view;
}

// Three runs with 500 random items each are viewed twice and compared with the plain statements.
// The mix of kinds, states, sizes and flags reaches combinations that the small hand-written cases
// below leave out.
TEST_F(JournalView, AgreesWithPlainStatementsOnSeededJournal) {
    std::mt19937 random(20240301);  // fixed seed: the same journal every time
    // "Mail" and "notes" are not wire names. Their items are in the table but belong in no count,
    // so a view that matched kinds loosely would differ from the reference.
    const char* kinds[] = {"mail", "calendar", "contacts", "tasks", "Mail", "notes"};
    const char* states[] = {"pending", "verified", "failed"};
    std::vector<std::string> runs;
    for (int r = 0; r < 3; ++r) {
        auto run =
            start(plan({collection(DataKind::Mail, "inbox"), collection(DataKind::Calendar, "cal", "dcal"),
                        collection(DataKind::Tasks, "todo", "dtodo")}));
        runs.push_back(run);
        std::string insert = "INSERT INTO items(run,key,kind,source,state,present,size,attachments) VALUES";
        for (int i = 0; i < 500; ++i) {
            if (i > 0) insert += ',';
            // The keys k0 to k499 come back in each run, so counts that mixed up runs with equal
            // keys would show.
            insert += "(" + run + ",'k" + std::to_string(i) + "','" + kinds[random() % 6] + "','{}','" +
                      states[random() % 3] + "'," + std::to_string(random() % 2) + "," +
                      std::to_string(random() % 100000) + "," + std::to_string(random() % 4) + ")";
        }
        exec(insert);
        // Leaves one of the three collections open, which gives the 2 of 3 expected below.
        exec("UPDATE collections SET done=1 WHERE run=" + run + " AND key<>'tasks:todo'");
        // Ends this run before the loop starts the next one, so no two runs started here are
        // unfinished together.
        exec("UPDATE runs SET state='cancelled' WHERE id=" + run);
    }
    // Gives the second run a retry time and a full retry_info, so the comparison also takes in a
    // run shown as waiting and a decoded retry record. The other two runs stay cancelled.
    exec(
        "UPDATE runs SET state='running',retry_at=1700000060,detail='wait',"
        "retry_info='{\"side\":\"source\",\"operation\":\"inventory\",\"reason\":\"connection\",\"delay_"
        "seconds\":60,"
        "\"server_delay\":false}' WHERE id=2");
    for (int poll = 0; poll < 2; ++poll) {  // the second poll reads the cached plans
        for (const auto& run : runs) {
            SCOPED_TRACE("run " + run + " poll " + std::to_string(poll));
            auto got = await(run_view(journal_, run));
            ASSERT_TRUE(got) << got.error().message();
            // The reference takes its time from the same journal, so both sides decide between
            // running and waiting by one clock.
            auto body = [&](Locked& locked) -> Result<model::RunView> {
                return reference_view(locked.connection, run, locked.now());
            };
            auto want = journal_->with_connection(body);
            ASSERT_TRUE(want);
            // Comparing the JSON text covers the whole view in one step, the order of the kinds
            // included, and a failure prints both sides.
            EXPECT_EQ(json::to_text(*got), json::to_text(*want));
            // Fixed numbers next to the comparison, so that a mistake shared by both ways of
            // counting collections does not pass.
            EXPECT_EQ(got->collections_done, 2U);
            EXPECT_EQ(got->collections_total, 3U);
        }
    }
}

TEST_F(JournalView, CountsFollowEveryChangeAfterTheFirstView) {
    // An older run (counted on its first view) and a new one (counted from its start), each changed
    // by the journal's own operations and by plain statements after it was first viewed, inside
    // committed and rolled-back transactions. Each view must equal the plain count.
    const std::string older =
        start(plan({collection(DataKind::Mail, "inbox"), collection(DataKind::Contacts, "book", "dbook")}));
    // These rows exist before the run is first viewed. That view should show three mail items, one
    // each verified, already present and failed, with 100 bytes and 1 attachment. Item x counts
    // nowhere until its kind is changed below.
    exec(
        "INSERT INTO items(run,key,kind,source,state,present,size,attachments) VALUES"
        "(1,'mail:a','mail','{}','verified',1,100,1),(1,'mail:b','mail','{}','pending',0,0,0),"
        "(1,'mail:c','mail','{}','failed',0,50,2),(1,'x','notes','{}','verified',0,5,5)");
    // The memberships give the later delete of mail:a a row that depends on it, and put mail:b in
    // the collection that is reset near the end.
    exec(
        "INSERT INTO memberships(run,item,collection) "
        "VALUES(1,'mail:a','mail:inbox'),(1,'mail:b','mail:inbox')");
    exec("UPDATE runs SET state='cancelled' WHERE id=1");
    const std::string newer = start(plan({collection(DataKind::Mail, "inbox")}));
    // Views both runs after each step, so a change to one run that leaked into the counts of the
    // other would show too. Just the counts are compared here; the test above compares whole
    // views.
    auto check = [&](const std::string& where) {
        for (const auto& run : {older, newer}) {
            SCOPED_TRACE(where + ", run " + run);
            auto got = await(run_view(journal_, run));
            ASSERT_TRUE(got) << got.error().message();
            auto body = [&](Locked& locked) -> Result<model::RunView> {
                return reference_view(locked.connection, run, locked.now());
            };
            auto want = journal_->with_connection(body);
            ASSERT_TRUE(want);
            EXPECT_EQ(json::to_text(got->kinds), json::to_text(want->kinds));
            EXPECT_EQ(got->counts, want->counts);
        }
    };
    // Has to come before the changes, since the test is about counts that were already taken once
    // and must then follow the rows.
    check("first views");
    // The entries run in order and build on each other. Item mail:d is inserted in both runs,
    // grows to 4096 bytes and is then verified; x becomes a contact in run 1 and then moves to run
    // 2. Writing back equal values and rolling back a transaction must leave the counts as they
    // were. After the last entry run 1 has 3 items, 2 of them verified, with 4096 bytes, and run 2
    // has 2 verified items with 4096 + 5 = 4101 bytes.
    const struct {
        const char* name;
        const char* sql;
    } changes[] = {
        {"insert",
         "INSERT INTO items(run,key,kind,source,size) "
         "VALUES(1,'mail:d','mail','{}',7),(2,'mail:d','mail','{}',9)"},
        {"stage", "UPDATE items SET size=4096,attachments=3 WHERE key='mail:d'"},
        {"verify", "UPDATE items SET state='verified',payload=NULL WHERE key IN ('mail:d','mail:b')"},
        {"present", "UPDATE items SET present=1 WHERE key='mail:d'"},
        {"unchanged columns", "UPDATE items SET state=state,size=size WHERE run=2"},
        {"fail", "UPDATE items SET state='failed',error='e' WHERE key='mail:a'"},
        {"kind", "UPDATE items SET kind='contacts' WHERE key='x'"},
        {"move", "UPDATE items SET run=2 WHERE key='x'"},
        {"rolled back",
         "BEGIN; UPDATE items SET state='verified' WHERE run=1; DELETE FROM items WHERE run=2; ROLLBACK"},
        {"delete cascading memberships", "DELETE FROM items WHERE key='mail:a'"},
        {"retry failed", "UPDATE items SET state='pending',error=NULL WHERE state='failed'"},
    };
    for (const auto& c : changes) {
        exec(c.sql);
        check(c.name);
    }
    // The journal's own operations.
    ASSERT_TRUE(await(finish_item(journal_, newer, "mail:d", std::nullopt)));
    // mail:b is already verified at this point, so staging and finishing it again works on a row
    // that is part of the totals.
    ASSERT_TRUE(await(
        stage_item(journal_, older, "mail:b", shared(std::string("12345")), std::nullopt, std::nullopt, 2)));
    ASSERT_TRUE(await(finish_item(journal_, older, "mail:b", std::string("broken"))));
    check("finish and stage");
    // mail:b was entered in this collection above, so the reset meets an item that has been
    // counted.
    ASSERT_TRUE(await(reset_collection(journal_, older, "mail:inbox")));
    check("reset");
    // A journal opened again counts the older runs afresh on their first view.
    journal_.reset();
    // Opens the same database file with the same clock: the rows are still there, but nothing the
    // first journal object held can help the counts.
    auto reopened = Journal::open(database().string(), clock_);
    ASSERT_TRUE(reopened);
    journal_ = std::move(*reopened);
    check("reopened");
}

TEST_F(JournalView, CountsOfOneKind) {
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    exec(
        "INSERT INTO items(run,key,kind,source,state,present,size,attachments) VALUES"
        "(1,'a','mail','{}','verified',0,100,1),(1,'b','mail','{}','verified',1,200,0),"
        "(1,'c','mail','{}','verified',0,300,2),(1,'d','mail','{}','failed',0,999,5),"
        "(1,'e','mail','{}','pending',0,50,1)");
    auto view = await(run_view(journal_, run));
    ASSERT_TRUE(view);
    // Worked by hand from the five rows: a, b and c are verified, so bytes are 100 + 200 + 300 =
    // 600 and attachments 1 + 0 + 2 = 3. The failed d and the pending e count in the total but add
    // no bytes or attachments.
    const model::Counts mail{
        .total = 5, .verified = 3, .already_present = 1, .failed = 1, .bytes = 600, .attachments = 3};
    // The kinds without items are listed too, with zeros and in a fixed order.
    EXPECT_EQ(view->kinds, (std::vector<model::KindCounts>{{DataKind::Mail, mail},
                                                           {DataKind::Calendar, {}},
                                                           {DataKind::Contacts, {}},
                                                           {DataKind::Tasks, {}}}));
    EXPECT_EQ(view->counts, mail);
    EXPECT_EQ(view->id, "1");
    EXPECT_EQ(view->source, id(1));
    EXPECT_EQ(view->target_email, "target@example.org");
    EXPECT_EQ(view->created_at, test_now);
    EXPECT_EQ(view->collections_done, 0U);
    EXPECT_EQ(view->collections_total, 1U);
}

// The view shows waiting for a running run whose retry time is still to come. Reaching the retry
// time exactly ends the wait, and a missing time means no wait. Other stored states pass through
// as they are, even a stored waiting whose time has gone by.
TEST_F(JournalView, WaitingRule) {
    const struct {
        const char* stored;
        const char* retry_at;
        const char* want;
    } cases[] = {
        {"running", "1700000060", "waiting"},
        {"running", "1700000000", "running"},
        {"running", "1699999999", "running"},
        {"running", "NULL", "running"},
        {"paused", "1700000060", "paused"},
        {"waiting", "1699999000", "waiting"},
        {"auth_required", "1700000060", "auth_required"},
    };
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " " + c.retry_at);
        // retry_at is pasted in without quotes, so "NULL" becomes SQL NULL and the rest are
        // numbers. No WHERE is needed, as the journal holds a single run.
        exec("UPDATE runs SET state='" + std::string(c.stored) + "',retry_at=" + c.retry_at);
        auto view = await(run_view(journal_, run));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->state, c.want);
    }
}

// The retry record is decoded when the view is made. server and http_status may be left out, an
// unknown member is ignored, and an array gives the members in their declared order. A record
// without its reason or with a negative delay fails the whole view and is not passed over.
TEST_F(JournalView, RetryInfoForms) {
    const struct {
        const char* name;
        const char* stored;
        std::optional<model::RetryInfo> want;  // none with `error`: the view fails
        const char* error;
    } cases[] = {
        {"without_server_and_status",
         R"({"side":"source","operation":"read","reason":"connection","delay_seconds":15,"server_delay":false})",
         model::RetryInfo{.side = "source", .operation = "read", .reason = "connection", .delay_seconds = 15},
         ""},
        {"full_with_unknown_member",
         R"({"side":"destination","operation":"import","server":"h","http_status":429,"reason":"rate_limit",)"
         R"("delay_seconds":7,"server_delay":true,"later":[1]})",
         model::RetryInfo{"destination", "import", "h", 429, "rate_limit", 7, true}, ""},
        {"array_form", R"(["source","inventory",null,503,"unavailable",60,false])",
         model::RetryInfo{"source", "inventory", std::nullopt, 503, "unavailable", 60, false}, ""},
        {"without_reason", R"({"side":"source","operation":"read","delay_seconds":15,"server_delay":false})",
         std::nullopt, "Invalid migration record"},
        {"negative_delay",
         R"({"side":"source","operation":"read","reason":"x","delay_seconds":-1,"server_delay":false})",
         std::nullopt, "Invalid migration record"},
    };
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored texts contain no single quote, so they can stand between SQL quotes
        // unescaped. A new case with an apostrophe would have to double it.
        exec("UPDATE runs SET retry_info='" + std::string(c.stored) + "'");
        auto view = await(run_view(journal_, run));
        if (c.want) {
            ASSERT_TRUE(view) << view.error().message();
            EXPECT_EQ(view->retry_info, c.want);
        } else {
            ASSERT_FALSE(view);
            EXPECT_EQ(view.error().message(), c.error);
        }
    }
}

// The row is written directly so that its plan can lack required members. The second poll checks
// that a plan that failed to decode is not taken for a decoded one afterwards.
TEST_F(JournalView, BrokenPlanFailsEveryPoll) {
    exec(
        "INSERT INTO runs(id,plan,state,phase,created_at) VALUES(1,'{\"source\":\"1\"}','running','copy',1)");
    for (int poll = 0; poll < 2; ++poll) {
        auto view = await(run_view(journal_, "1"));
        ASSERT_FALSE(view);
        EXPECT_EQ(view.error().message(), "Invalid migration record");
    }
}

TEST_F(JournalView, DecodedPlansAreBoundedToTheUnfinishedRunAndTheLastViewed) {
    // Many finished runs, each with its own addresses, then one unfinished run.
    std::vector<std::string> runs;
    for (int r = 0; r < 6; ++r) {
        Plan p = plan({collection(DataKind::Mail, "inbox")});
        // A different address per run lets the loop below notice a plan that was kept for one run
        // and handed out for another.
        p.source_email = "source" + std::to_string(r) + "@example.org";
        runs.push_back(start(std::move(p)));
        // Finishes each run but the sixth, before the next one starts.
        if (r < 5) set_state(runs.back(), "completed");
    }
    // Asks the journal for the number of plans it holds, inside with_connection, where the body is
    // given access to the journal itself.
    auto cached = [&] {
        auto body = [&](Locked& locked) -> Result<std::size_t> { return locked.journal.cached_plans(); };
        return journal_->with_connection(body).value();
    };
    // The window lists every run, then keeps polling the unfinished one; the list is read again.
    for (int round = 0; round < 3; ++round) {
        for (const auto& run : runs) {
            SCOPED_TRACE("round " + std::to_string(round) + " run " + run);
            auto view = await(run_view(journal_, run));
            ASSERT_TRUE(view) << view.error().message();
            EXPECT_EQ(view->source_email, "source" + std::to_string(std::stoi(run) - 1) + "@example.org");
            // Two places are enough: one for the unfinished run and one for the run viewed last.
            EXPECT_LE(cached(), 2U);
        }
    }
    // The unfinished run's plan stays decoded while other runs are viewed.
    auto body = [&](Locked& locked) -> Result<bool> {
        return locked.journal.cached_plan(std::stoll(runs.back())) != nullptr;
    };
    EXPECT_TRUE(journal_->with_connection(body).value());
    // Still two at most once that run has finished too.
    set_state(runs.back(), "completed");
    ASSERT_TRUE(await(run_view(journal_, runs.back())));
    ASSERT_TRUE(await(run_view(journal_, runs.front())));
    EXPECT_LE(cached(), 2U);
}

TEST_F(JournalView, FailedItems) {
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    // A run without failed items gives an empty list and no error.
    EXPECT_EQ(await(failed_items(journal_, run)).value(), std::vector<model::Failure>{});
    // mail:b goes in before calendar:a but is expected after it, so the answer does not follow the
    // order of insertion. The verified item must not appear, and the id shown is the remote_id
    // from the source JSON, not the item's key.
    exec(
        R"(INSERT INTO items(run,key,kind,source,state,error) VALUES)"
        R"((1,'mail:b','mail','{"account_id":"1","remote_id":"B","remote_rev":"r"}','failed','Too large'),)"
        R"((1,'calendar:a','calendar','{"account_id":"1","remote_id":"A","remote_rev":null}','failed','Bad data'),)"
        R"((1,'mail:c','mail','{"account_id":"1","remote_id":"C","remote_rev":null}','verified',NULL))");
    auto failures = await(failed_items(journal_, run));
    ASSERT_TRUE(failures);
    EXPECT_EQ(*failures,
              (std::vector<model::Failure>{{"calendar", "A", "Bad data"}, {"mail", "B", "Too large"}}));

    // This source has no account_id. One unreadable record fails the whole call, so callers never
    // get a list that silently lacks an item.
    exec(
        R"(INSERT INTO items(run,key,kind,source,state,error) VALUES(1,'mail:z','mail','{"remote_id":"Z"}','failed','x'))");
    EXPECT_EQ(await(failed_items(journal_, run)).error().message(), "Invalid migration record");
    // A failed item without an error text fails the call as well, with another message. mail:z is
    // still in the table, so the expected text also shows that the trouble with mail:b is the one
    // reported.
    exec("UPDATE items SET error=NULL WHERE key='mail:b'");
    EXPECT_EQ(await(failed_items(journal_, run)).error().message(),
              "Migration journal is unavailable: Could not commit or read local migration progress");
}

}  // namespace
}  // namespace quorvane::migration::journal::testing
