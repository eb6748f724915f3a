#include <quorvane/store/event_transfers.hpp>

#include <quorvane/store/collaboration.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/store/records/collaboration.hpp>
#include <quorvane/store/records/conventions.hpp>

#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane::store::event_transfers {
namespace {

using contracts::EventTransferItem;
using contracts::EventTransferPlan;
using contracts::RemoteRef;
using S = contracts::TransferStep;
using testing::digest;
using testing::digest_literal;
using testing::drain;
using testing::id;
using testing::outcome;
using testing::ProfileStore;

constexpr std::int64_t job = 9;

std::string outcome(const std::expected<bool, StoreError>& value) {
    return value ? (*value ? "true" : "false") : outcome(value.error());
}
std::string outcome(const std::expected<EventTransferPlan, StoreError>& value) {
    return value ? std::to_string(value->sources.size()) + " items" : outcome(value.error());
}

// Source appointment `n`: event 300 + n of calendar 30 (account 1), server id "e<n>" at revision "r1",
// its text blob digest(5).
contracts::Event source_event(int n) {
    return contracts::Event{.id = id(300 + n),
                            .calendar_id = id(30),
                            .remote = RemoteRef{id(1), "e" + std::to_string(n), "r1"},
                            .uid = "u" + std::to_string(n),
                            .ical_blob_ref = digest(5)};
}

EventTransferPlan plan_of(int count) {
    EventTransferPlan plan{.version = 1,
                           .target = contracts::Calendar{.id = id(40),
                                                         .account_id = id(2),
                                                         .name = "Work",
                                                         .colour = "#fff",
                                                         .remote = {id(2), "cal-dest", std::nullopt}},
                           .sources = {}};
    for (int n = 0; n < count; ++n)
        plan.sources.push_back(EventTransferItem{.source = source_event(n)});
    return plan;
}

// What every journal write publishes: the job, then the events of accounts 1 and 2.
std::vector<StoreChange> journal_notices() {
    return {{std::nullopt, {id(job)}, id(2), ChangeAction::Changed, ChangeArea::Jobs},
            {std::nullopt, {}, id(1), ChangeAction::Stored, ChangeArea::Events},
            {std::nullopt, {}, id(2), ChangeAction::Stored, ChangeArea::Events}};
}

// Accounts 1 (source) and 2 (destination), calendars 30 and 40, the source events of `plan` with their
// blob, and job 9 of `kind` in `state` with `plan` and one row per item holding a staged blob digest(6).
class EventJournal : public ::testing::Test {
  protected:
    void seed(const EventTransferPlan& plan, std::string_view kind = "MoveEvents",
              std::string_view state = "running") {
        profile_.add_account(1, "gmail");
        profile_.add_account(2, "vantrel");
        profile_.add_blob(5, static_cast<int>(plan.sources.size()));
        // A done or skipped item has given its staged blob back already.
        auto holds_staging = [](const EventTransferItem& item) {
            return item.step != S::done && item.step != S::skipped;
        };
        profile_.add_blob(6, static_cast<int>(std::ranges::count_if(plan.sources, holds_staging)));
        std::string sql =
            "INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(30,1,'Home','#000','cal-src'),"
            "(40,2,'Work','#fff','cal-dest');"
            "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,created_at,updated_at) "
            "VALUES(9,'\"" +
            std::string(kind) + "\"','{}','{}','" + records::to_json(plan) + "','" + std::string(state) +
            "',0,0);";
        for (std::size_t i = 0; i < plan.sources.size(); ++i) {
            const auto& event = plan.sources[i].source;
            sql +=
                "INSERT INTO "
                "events(id,calendar_id,uid,remote_id,remote_rev,ical_blob_hash,start_utc,end_utc) "
                "VALUES(" +
                std::to_string(event.id.value()) + ",30,'" + event.uid + "','" + event.remote.remote_id +
                "','r1'," + digest_literal(5) + ",0,1);";
            sql += "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) VALUES(9," +
                   std::to_string(i) + ",'event'," + std::to_string(event.id.value()) + "," +
                   (holds_staging(plan.sources[i]) ? digest_literal(6) : std::string("NULL")) + ",'" +
                   std::string(records::job_item_state(plan.sources[i])) + "');";
        }
        profile_.exec(sql);
    }

    const Store& store() const { return profile_.store(); }

    // Back to an empty profile for the next case of a table.
    void reset() const {
        profile_.exec(
            "DELETE FROM job_items;DELETE FROM jobs;DELETE FROM events;DELETE FROM calendars;DELETE FROM "
            "blobs;"
            "DELETE FROM accounts");
    }

    // The plan as stored, item by item: "step|target remote id|revision|error|attempts".
    std::string items() const {
        auto plan = event_transfer_plan(store(), id(job));
        if (!plan) return outcome(plan.error());
        std::string out;
        for (const auto& item : plan->sources) {
            if (!out.empty()) out += "\n";
            out += std::string(records::bare_name(item.step)) + "|" +
                   (item.target ? item.target->remote_id : "-") + "|" +
                   (item.target && item.target->remote_rev ? *item.target->remote_rev : "-") + "|" +
                   item.error.value_or("-") + "|" + std::to_string(item.attempts);
        }
        return out;
    }
    // The mirrored rows: "seq|state|target_remote_id|attempts|last_error|fingerprint bytes".
    std::string rows() const {
        return profile_.rows(
            "SELECT seq,state,target_remote_id,attempts,last_error,length(fingerprint) FROM job_items ORDER "
            "BY seq");
    }

    ProfileStore profile_;
};

TEST_F(EventJournal, RefusesPlansItCannotRun) {
    auto version_two = plan_of(1);
    version_two.version = 2;
    const struct {
        const char* name;
        EventTransferPlan plan;
        std::string kind;
        std::string damage;
        std::string want;
    } cases[] = {
        {"256 items", plan_of(256), "CopyEvents", "", "256 items"},
        {"257 items", plan_of(257), "CopyEvents", "", "Invalid(\"Unsupported calendar transfer\")"},
        {"no item", plan_of(0), "CopyEvents", "", "Invalid(\"Unsupported calendar transfer\")"},
        {"version 2", version_two, "MoveEvents", "", "Invalid(\"Unsupported calendar transfer\")"},
        {"mail transfer", plan_of(1), "CopyMessages", "", "Invalid(\"Not a calendar transfer\")"},
        {"plan that does not read", plan_of(1), "MoveEvents",
         "UPDATE jobs SET options_json='{\"version\":1}'", "Json"},
        {"plan with text after it", plan_of(1), "MoveEvents",
         "UPDATE jobs SET options_json=options_json||'x'", "Json"},
        {"kind that does not read", plan_of(1), "MoveEvents", "UPDATE jobs SET kind='MoveEvents'", "Json"},
        {"no job", plan_of(1), "MoveEvents", "DELETE FROM jobs", "NotFound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        seed(c.plan, c.kind);
        if (!c.damage.empty()) profile_.exec(c.damage);
        EXPECT_EQ(outcome(event_transfer_plan(store(), id(job))), c.want);
        if (c.want != "256 items") {
            // Every write refuses the same way, and writes nothing.
            const std::string before = rows();
            EXPECT_EQ(outcome(fail_event_transfer(store(), id(job), 0, "x")), c.want);
            EXPECT_EQ(outcome(settle_event_transfer(store(), id(job))), c.want);
            EXPECT_EQ(rows(), before);
        }
    }
}

TEST_F(EventJournal, CheckpointsFollowTheTransitionTable) {
    const RemoteRef receipt{id(2), "d1", "v1"};
    auto with_id = [](std::string remote_id) {
        return std::optional<RemoteRef>(RemoteRef{id(2), remote_id, "v1"});
    };
    const std::string invalid_receipt_text = "Invalid(\"Invalid calendar destination receipt\")";
    const struct {
        const char* name;
        const char* kind;
        S step;
        std::optional<RemoteRef> target;
        bool failed;
        std::size_t index;
        S from;
        S to;
        std::optional<RemoteRef> receipt;
        std::string want;
        std::string after;  // the item: step|target|revision|error|attempts
    } cases[] = {
        {"import",
         "CopyEvents",
         S::staged,
         {},
         false,
         0,
         S::staged,
         S::imported,
         receipt,
         "ok",
         "imported|d1|v1|-|0"},
        {"import without a receipt",
         "CopyEvents",
         S::staged,
         {},
         false,
         0,
         S::staged,
         S::imported,
         std::nullopt,
         invalid_receipt_text,
         "staged|-|-|-|0"},
        {"receipt of the source account",
         "CopyEvents",
         S::staged,
         {},
         false,
         0,
         S::staged,
         S::imported,
         RemoteRef{id(1), "d1", std::nullopt},
         invalid_receipt_text,
         "staged|-|-|-|0"},
        {"receipt of 4096 bytes",
         "CopyEvents",
         S::staged,
         {},
         false,
         0,
         S::staged,
         S::imported,
         with_id(std::string(4096, 'd')),
         "ok",
         "imported|" + std::string(4096, 'd') + "|v1|-|0"},
        {"receipt of 4097 bytes",
         "CopyEvents",
         S::staged,
         {},
         false,
         0,
         S::staged,
         S::imported,
         with_id(std::string(4097, 'd')),
         invalid_receipt_text,
         "staged|-|-|-|0"},
        {"receipt with a tab",
         "CopyEvents",
         S::staged,
         {},
         false,
         0,
         S::staged,
         S::imported,
         with_id("d\t1"),
         invalid_receipt_text,
         "staged|-|-|-|0"},
        {"receipt with DEL",
         "CopyEvents",
         S::staged,
         {},
         false,
         0,
         S::staged,
         S::imported,
         with_id("d\x7f"),
         invalid_receipt_text,
         "staged|-|-|-|0"},
        {"receipt with U+0085",
         "CopyEvents",
         S::staged,
         {},
         false,
         0,
         S::staged,
         S::imported,
         with_id("d\u0085"),
         invalid_receipt_text,
         "staged|-|-|-|0"},
        {"repair with a new revision", "CopyEvents", S::imported, receipt, false, 0, S::imported, S::imported,
         RemoteRef{id(2), "d1", "v2"}, "ok", "imported|d1|v2|-|0"},
        {"repair naming another destination", "CopyEvents", S::imported, receipt, false, 0, S::imported,
         S::imported, RemoteRef{id(2), "d2", "v2"},
         "Invalid(\"Calendar repair cannot change destination identity\")", "imported|d1|v1|-|0"},
        {"repair without a destination",
         "CopyEvents",
         S::imported,
         {},
         false,
         0,
         S::imported,
         S::imported,
         receipt,
         "Invalid(\"Calendar repair cannot change destination identity\")",
         "imported|-|-|-|0"},
        {"verify", "CopyEvents", S::imported, receipt, false, 0, S::imported, S::verified, std::nullopt, "ok",
         "verified|d1|v1|-|0"},
        {"verify with a receipt", "CopyEvents", S::imported, receipt, false, 0, S::imported, S::verified,
         receipt, "Invalid(\"Calendar receipt is immutable\")", "imported|d1|v1|-|0"},
        {"copy verified to done", "CopyEvents", S::verified, receipt, false, 0, S::verified, S::done,
         std::nullopt, "ok", "done|d1|v1|-|0"},
        {"move verified to done", "MoveEvents", S::verified, receipt, false, 0, S::verified, S::done,
         std::nullopt, "Invalid(\"Invalid calendar transfer checkpoint\")", "verified|d1|v1|-|0"},
        {"move verified to source_deleted", "MoveEvents", S::verified, receipt, false, 0, S::verified,
         S::source_deleted, std::nullopt, "ok", "source_deleted|d1|v1|-|0"},
        {"copy verified to source_deleted", "CopyEvents", S::verified, receipt, false, 0, S::verified,
         S::source_deleted, std::nullopt, "Invalid(\"Invalid calendar transfer checkpoint\")",
         "verified|d1|v1|-|0"},
        {"done takes no step", "CopyEvents", S::done, receipt, false, 0, S::done, S::skipped, std::nullopt,
         "Invalid(\"Invalid calendar transfer checkpoint\")", "done|d1|v1|-|0"},
        {"skipped takes no step",
         "CopyEvents",
         S::skipped,
         {},
         false,
         0,
         S::skipped,
         S::done,
         std::nullopt,
         "Invalid(\"Invalid calendar transfer checkpoint\")",
         "skipped|-|-|-|0"},
        {"stale step", "CopyEvents", S::verified, receipt, false, 0, S::imported, S::verified, std::nullopt,
         "Conflict(\"Calendar transfer changed\")", "verified|d1|v1|-|0"},
        {"failed item", "CopyEvents", S::imported, receipt, true, 0, S::imported, S::verified, std::nullopt,
         "Conflict(\"Calendar transfer changed\")", "imported|d1|v1|refused|1"},
        {"item outside the plan", "CopyEvents", S::imported, receipt, false, 1, S::imported, S::verified,
         std::nullopt, "NotFound", "imported|d1|v1|-|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto plan = plan_of(1);
        plan.sources[0].step = c.step;
        plan.sources[0].target = c.target;
        if (c.failed) {
            plan.sources[0].error = "refused";
            plan.sources[0].attempts = 1;
        }
        seed(plan, c.kind, "paused");
        EXPECT_EQ(outcome(checkpoint_event_transfer(store(), id(job), c.index, c.from, c.to, c.receipt)),
                  c.want);
        EXPECT_EQ(items(), c.after);
    }
}

TEST_F(EventJournal, StepsMirrorIntoTheRowsAndDoneGivesBackTheStagedBlob) {
    seed(plan_of(2), "CopyEvents");
    auto changes = store().subscribe_changes();
    ASSERT_EQ(outcome(checkpoint_event_transfer(store(), id(job), 0, S::staged, S::imported,
                                                RemoteRef{id(2), "d0", "v"})),
              "ok");
    EXPECT_EQ(drain(changes), journal_notices());
    ASSERT_EQ(outcome(checkpoint_event_transfer(store(), id(job), 0, S::imported, S::verified, std::nullopt)),
              "ok");
    ASSERT_EQ(outcome(checkpoint_event_transfer(store(), id(job), 0, S::verified, S::done, std::nullopt)),
              "ok");
    EXPECT_EQ(rows(), "0|done|d0|0|NULL|NULL\n1|staged|NULL|0|NULL|32");
    EXPECT_EQ(profile_.rows("SELECT refcount FROM blobs WHERE hash=" + digest_literal(6)), "1");
    EXPECT_EQ(profile_.rows("SELECT done,failed,skipped FROM jobs"), "1|0|0");
    // A copy leaves its source alone.
    EXPECT_EQ(profile_.rows("SELECT count(*) FROM events"), "2");
}

TEST_F(EventJournal, TheEndOfAMoveDeletesTheLocalSourceOnlyWhileItIsThePlannedOne) {
    const struct {
        const char* name;
        std::string sql;
        std::string want;
        std::string events;     // source events left
        std::string refcounts;  // of digest(5) and digest(6)
    } cases[] = {
        {"planned source", "", "ok", "", "0|0"},
        {"source already gone", "DELETE FROM events", "ok", "", "1|0"},
        {"source with other text", "UPDATE events SET ical_blob_hash=" + digest_literal(6),
         "Conflict(\"Source appointment changed; refresh before cleanup\")", "300", "1|1"},
        {"source with another server id", "UPDATE events SET remote_id='e9'",
         "Conflict(\"Source appointment changed; refresh before cleanup\")", "300", "1|1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto plan = plan_of(1);
        plan.sources[0].step = S::source_deleted;
        plan.sources[0].target = RemoteRef{id(2), "d0", std::nullopt};
        seed(plan);
        if (!c.sql.empty()) profile_.exec(c.sql);
        EXPECT_EQ(
            outcome(checkpoint_event_transfer(store(), id(job), 0, S::source_deleted, S::done, std::nullopt)),
            c.want);
        EXPECT_EQ(profile_.rows("SELECT group_concat(id) FROM events"), c.events.empty() ? "NULL" : c.events);
        EXPECT_EQ(profile_.rows(
                      "SELECT group_concat(refcount,'|') FROM (SELECT refcount FROM blobs ORDER BY hash)"),
                  c.refcounts);
    }
}

TEST_F(EventJournal, FailingKeepsTheFirst512CharactersAndCountsEachAttempt) {
    seed(plan_of(1));
    std::string long_text;
    for (int i = 0; i < 600; ++i)
        long_text += "\u00e9";  // two bytes each: the limit counts characters
    ASSERT_EQ(outcome(fail_event_transfer(store(), id(job), 0, long_text)), "ok");
    auto plan = event_transfer_plan(store(), id(job));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sources[0].error, long_text.substr(0, 1024));
    ASSERT_EQ(outcome(fail_event_transfer(store(), id(job), 0, "Server refused the event")), "ok");
    EXPECT_EQ(items(), "staged|-|-|Server refused the event|2");
    EXPECT_EQ(rows(), "0|failed|NULL|2|Server refused the event|32");
    EXPECT_EQ(profile_.rows("SELECT done,failed,skipped FROM jobs"), "0|1|0");
    EXPECT_EQ(outcome(fail_event_transfer(store(), id(job), 1, "x")), "NotFound");
}

TEST_F(EventJournal, TheSourceCheckComparesTheStoredAppointmentWithThePlan) {
    const struct {
        const char* name;
        std::string sql;
        std::string want;
    } cases[] = {
        {"unchanged", "", "ok"},
        {"another revision", "UPDATE events SET remote_rev='r2'",
         "Conflict(\"Source appointment changed during transfer\")"},
        {"revision gone", "UPDATE events SET remote_rev=NULL",
         "Conflict(\"Source appointment changed during transfer\")"},
        {"other text", "UPDATE events SET ical_blob_hash=" + digest_literal(6),
         "Conflict(\"Source appointment changed during transfer\")"},
        {"another calendar",
         "INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(31,1,'Other','#000','cal-other');"
         "UPDATE events SET calendar_id=31",
         "Conflict(\"Source appointment changed during transfer\")"},
        {"gone", "DELETE FROM events", "NotFound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        seed(plan_of(1));
        if (!c.sql.empty()) profile_.exec(c.sql);
        EXPECT_EQ(outcome(check_event_transfer_source(store(), id(job), 0)), c.want);
    }
    // A revision that appears is a change as well.
    auto plan = plan_of(1);
    plan.sources[0].source.remote.remote_rev.reset();
    reset();
    seed(plan);
    EXPECT_EQ(outcome(check_event_transfer_source(store(), id(job), 0)),
              "Conflict(\"Source appointment changed during transfer\")");
    EXPECT_EQ(outcome(check_event_transfer_source(store(), id(job), 1)), "NotFound");
}

TEST_F(EventJournal, SettlingARunningJobClosesItOnceEveryItemIsFinished) {
    auto plan = plan_of(3);
    plan.sources[0].step = S::done;
    plan.sources[1].error = "refused";
    plan.sources[2].step = S::imported;
    seed(plan);
    const std::string before = rows();
    EXPECT_EQ(outcome(settle_event_transfer(store(), id(job))), "false");
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(profile_.rows("SELECT state FROM jobs"), "running");
    profile_.exec("DELETE FROM job_items WHERE seq=2");
    plan.sources.pop_back();
    profile_.exec("UPDATE jobs SET options_json='" + records::to_json(plan) + "',failed=1");
    EXPECT_EQ(outcome(settle_event_transfer(store(), id(job))), "true");
    EXPECT_EQ(profile_.rows("SELECT state,error FROM jobs"),
              "done|Some appointments were not transferred. Review the details.");
}

TEST_F(EventJournal, SettlingACancelledJobSkipsWhatIsLeftAndKeepsTheFailedItemsReasons) {
    auto plan = plan_of(4);
    plan.sources[0].step = S::done;
    plan.sources[1].step = S::imported;
    plan.sources[1].error = "Destination refused the event";
    plan.sources[1].attempts = 2;
    plan.sources[2].step = S::verified;
    plan.sources[3].step = S::source_deleted;
    seed(plan, "MoveEvents", "cancelled");
    EXPECT_EQ(outcome(settle_event_transfer(store(), id(job))),
              "Conflict(\"Finish confirmed deletion before cancellation\")");
    ASSERT_EQ(
        outcome(checkpoint_event_transfer(store(), id(job), 3, S::source_deleted, S::done, std::nullopt)),
        "ok");
    auto changes = store().subscribe_changes();
    EXPECT_EQ(outcome(settle_event_transfer(store(), id(job))), "true");
    EXPECT_EQ(items(),
              "done|-|-|-|0\nimported|-|-|Destination refused the event|2\nskipped|-|-|-|0\ndone|-|-|-|0");
    EXPECT_EQ(rows(),
              "0|done|NULL|0|NULL|NULL\n1|failed|NULL|2|Destination refused the event|NULL\n"
              "2|skipped|NULL|0|NULL|NULL\n3|done|NULL|0|NULL|NULL");
    EXPECT_EQ(profile_.rows("SELECT state,done,failed,skipped FROM jobs"), "cancelled|2|1|1");
    EXPECT_EQ(profile_.rows("SELECT refcount FROM blobs WHERE hash=" + digest_literal(6)), "0");
    EXPECT_EQ(drain(changes).size(), 3u);
}

TEST_F(EventJournal, APausedJobIsLeftAsItIs) {
    auto plan = plan_of(1);
    plan.sources[0].step = S::imported;
    seed(plan, "CopyEvents", "paused");
    const std::string before = rows();
    EXPECT_EQ(outcome(start_event_transfer(store(), id(job))), "ok");
    EXPECT_EQ(outcome(settle_event_transfer(store(), id(job))), "true");
    EXPECT_EQ(profile_.rows("SELECT state FROM jobs"), "paused");
    EXPECT_EQ(rows(), before);
    profile_.exec("UPDATE jobs SET state='queued'");
    EXPECT_EQ(outcome(start_event_transfer(store(), id(job))), "ok");
    EXPECT_EQ(profile_.rows("SELECT state FROM jobs"), "running");
}

// The destination appointment as the calendar transfer engine parsed it; its start has a fraction of a
// second that the row drops.
collections::EventInput destination_input(std::string uid = "u0") {
    return collections::EventInput{.uid = std::move(uid),
                                   .recurrence_id = "20270115T090000Z",
                                   .title = "Review",
                                   .description = "Quarter figures",
                                   .location = "Room 4",
                                   .tz = "Europe/Paris",
                                   .start = *text::Instant::from_unix(1'800'000'000, 900'000'000),
                                   .end = *text::Instant::from_unix(1'800'003'600)};
}

std::string destination_ical(std::string_view summary) {
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u0\r\nSUMMARY:" + std::string(summary) +
           "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string literal_of(const contracts::Fingerprint& fingerprint) {
    return "x'" + fingerprint.hex() + "'";
}

// Item 0 imported into "d0" at revision "v3".
EventTransferPlan imported_plan() {
    auto plan = plan_of(1);
    plan.sources[0].step = S::imported;
    plan.sources[0].target = RemoteRef{id(2), "d0", "v3"};
    return plan;
}

constexpr std::string_view destination_row =
    "SELECT id,calendar_id,uid,recurrence_id,remote_id,remote_rev,title,description,location,tz,start_utc,"
    "end_utc,all_day FROM events WHERE calendar_id=40";
constexpr std::string_view live_blobs = "SELECT hex(hash),refcount FROM blobs WHERE refcount>0 ORDER BY hash";

TEST_F(EventJournal, AProjectionWritesTheDestinationAppointmentIntoTheDestinationCalendar) {
    seed(imported_plan(), "CopyEvents");
    const std::string first = destination_ical("Review");
    const std::string first_text = literal_of(contracts::Fingerprint::sha256(first));
    auto changes = store().subscribe_changes();
    ASSERT_EQ(outcome(project_event_transfer_target(store(), id(job), 0, first, destination_input())), "ok");
    // A new id from the event sequence, the source's UID, the destination's server id and revision.
    const std::string written =
        "301|40|u0|20270115T090000Z|d0|v3|Review|Quarter figures|Room 4|Europe/Paris|1800000000|1800003600|0";
    EXPECT_EQ(profile_.rows(destination_row), written);
    EXPECT_EQ(profile_.rows("SELECT refcount FROM blobs WHERE hash=" + first_text), "1");
    EXPECT_EQ(profile_.rows("SELECT ical_blob_hash=" + first_text + " FROM events WHERE id=301"), "1");
    EXPECT_EQ(drain(changes), journal_notices());
    // The journal is not the projection's to change.
    EXPECT_EQ(items(), "imported|d0|v3|-|0");

    // Projecting again, once verified, writes the same row and keeps one reference on the same text.
    ASSERT_EQ(outcome(checkpoint_event_transfer(store(), id(job), 0, S::imported, S::verified, std::nullopt)),
              "ok");
    ASSERT_EQ(outcome(project_event_transfer_target(store(), id(job), 0, first, destination_input())), "ok");
    EXPECT_EQ(profile_.rows(destination_row), written);
    EXPECT_EQ(profile_.rows("SELECT refcount FROM blobs WHERE hash=" + first_text), "1");

    // Another text moves the row's reference from the old text to the new one.
    const std::string second = destination_ical("Review, moved");
    ASSERT_EQ(outcome(project_event_transfer_target(store(), id(job), 0, second, destination_input())), "ok");
    EXPECT_EQ(profile_.rows("SELECT count(*) FROM events WHERE calendar_id=40"), "1");
    EXPECT_EQ(profile_.rows("SELECT refcount FROM blobs WHERE hash=" + first_text), "0");
    EXPECT_EQ(profile_.rows("SELECT ical_blob_hash=" + literal_of(contracts::Fingerprint::sha256(second)) +
                            " FROM events WHERE id=301"),
              "1");
}

TEST_F(EventJournal, AProjectionRefusesWhatItCannotWriteAndLeavesEverythingAsItWas) {
    const std::string not_positive =
        "INSERT INTO events(id,calendar_id,uid,remote_id,ical_blob_hash,start_utc,"
        "end_utc) VALUES(0,40,'u0','d0'," +
        digest_literal(7) + ",0,1)";
    const struct {
        const char* name;
        S step;
        bool has_target;
        std::size_t index;
        std::string uid;
        std::string sql;
        std::string want;
    } cases[] = {
        {"staged item", S::staged, true, 0, "u0", "", "Conflict(\"Destination has not been imported\")"},
        {"source deleted item", S::source_deleted, true, 0, "u0", "",
         "Conflict(\"Destination has not been imported\")"},
        {"done item", S::done, true, 0, "u0", "", "Conflict(\"Destination has not been imported\")"},
        {"item without a destination", S::imported, false, 0, "u0", "", "NotFound"},
        {"item outside the plan", S::imported, true, 1, "u0", "", "NotFound"},
        {"another UID", S::imported, true, 0, "u9", "", "Conflict(\"Destination UID changed\")"},
        {"destination row id not positive", S::verified, true, 0, "u0", not_positive,
         "Invalid(\"ID must be a positive SQLite row ID\")"},
        {"no job", S::imported, true, 0, "u0", "DELETE FROM job_items;DELETE FROM jobs", "NotFound"},
    };
    const std::string ical = destination_ical("Review");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto plan = imported_plan();
        plan.sources[0].step = c.step;
        if (!c.has_target) plan.sources[0].target.reset();
        seed(plan, "CopyEvents");
        profile_.add_blob(7, 1);
        if (!c.sql.empty()) profile_.exec(c.sql);
        const std::string events_before = profile_.rows("SELECT * FROM events ORDER BY id");
        const std::string blobs_before = profile_.rows(live_blobs);
        const std::string rows_before = rows();
        auto changes = store().subscribe_changes();
        EXPECT_EQ(
            outcome(project_event_transfer_target(store(), id(job), c.index, ical, destination_input(c.uid))),
            c.want);
        EXPECT_EQ(profile_.rows("SELECT * FROM events ORDER BY id"), events_before);
        // The text's reference was given back.
        EXPECT_EQ(profile_.rows(live_blobs), blobs_before);
        EXPECT_EQ(rows(), rows_before);
        EXPECT_TRUE(drain(changes).empty());
    }
}

TEST_F(EventJournal, AProjectionLeavesADestinationThatIsNotEditableUntouched) {
    const std::string pending_change =
        "INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) "
        "VALUES(1,2,'\"UpsertEvent\"',"
        "'{\"item\":\"500\",\"tasks\":false,\"events\":true}','";
    const struct {
        const char* name;
        std::string sql;
        std::string want;
    } cases[] = {
        {"held by another transfer",
         "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) VALUES(9,1,'event',500," +
             digest_literal(6) + ",'staged')",
         "Conflict(\"" + std::string(collaboration::appointment_in_transfer) + "\")"},
        {"server change waiting", pending_change + "pending',0)",
         "Conflict(\"" + std::string(collaboration::pending_server_change) + "\")"},
        {"server change failed", pending_change + "failed',0)",
         "Conflict(\"" + std::string(collaboration::pending_server_change) + "\")"},
        {"server change settled", pending_change + "done',0)", "ok"},
    };
    const std::string ical = destination_ical("Review");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        profile_.exec("DELETE FROM local_ops");
        seed(imported_plan(), "CopyEvents");
        // The destination appointment "d0" is already in the destination calendar.
        profile_.add_blob(7, 1);
        profile_.exec(
            "INSERT INTO "
            "events(id,calendar_id,uid,remote_id,remote_rev,title,ical_blob_hash,start_utc,end_utc) "
            "VALUES(500,40,'u0','d0','v1','Before'," +
            digest_literal(7) + ",0,1);" + c.sql);
        const std::string events_before = profile_.rows("SELECT * FROM events ORDER BY id");
        const std::string blobs_before = profile_.rows(live_blobs);
        auto changes = store().subscribe_changes();
        EXPECT_EQ(outcome(project_event_transfer_target(store(), id(job), 0, ical, destination_input())),
                  c.want);
        if (c.want == "ok") {
            EXPECT_EQ(profile_.rows("SELECT id,remote_rev,title FROM events WHERE calendar_id=40"),
                      "500|v3|Review");
            EXPECT_EQ(profile_.rows("SELECT refcount FROM blobs WHERE hash=" + digest_literal(7)), "0");
            continue;
        }
        EXPECT_EQ(profile_.rows("SELECT * FROM events ORDER BY id"), events_before);
        EXPECT_EQ(profile_.rows(live_blobs), blobs_before);
        EXPECT_TRUE(drain(changes).empty());
    }
}

}  // namespace
}  // namespace quorvane::store::event_transfers
