// The calendar transfer job and its parts against the scripted fake provider (tests/support), which plays
// the source and the destination account: the plan's forms, what verification counts as the same
// appointment, and the job's outcomes and refusals as the journal records them.
#include "quorvane/core/calendar_transfers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <quorvane/testing/fake_provider.hpp>

#include "calendar_transfer_fixture.hpp"
#include "core_fixture.hpp"
#include "quorvane/core/job_runner.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/store/event_transfers.hpp"
#include "quorvane/store/outbound_lease.hpp"

namespace quorvane::core {
namespace {

namespace ct = calendar_transfers;
using contracts::AccountKind;
using quorvane::testing::FakeOptions;
using quorvane::testing::FakeProvider;
using quorvane::testing::Scripted;
using testing::CoreFixture;

// Flattens a result into one string, so that a table row can hold success, code and message in a
// single expected value. An error with code Protocol and message "x" becomes "Protocol: x".
std::string job_outcome(const std::expected<void, CoreError>& result) {
    return result ? "ok" : result.error().code + ": " + result.error().message;
}

// An appointment with `lines` inside its VEVENT.
std::string appointment(const std::string& uid, const std::string& lines) {
    // `lines` must be complete content lines, each ending in CRLF, because END:VEVENT follows them
    // directly. The stamps are fixed, so two calls with the same arguments give identical text;
    // the job tests rely on this when they compare source and copy.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260310T090000Z\r\nDTEND:20260310T100000Z\r\n" + lines +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string meeting(const std::string& uid) {
    // The default text of the job tests. The UID is repeated in the summary, so the two
    // appointments of a job differ in a visible property and not only in identity.
    return appointment(uid, "SUMMARY:Planning " + uid + "\r\nLOCATION:Room 4\r\n");
}

// ----- the plan -------------------------------------------------------------------------------------

TEST(CalendarTransferPlan, ReadsTheObjectAndTheArrayFormAndRefusesEverythingElse) {
    // Serves twice: encoded to JSON it is the raw material of the cases below, and its target and
    // sources are what a readable case must decode to.
    const contracts::EventTransferPlan written{
        .version = 1,
        .target = contracts::Calendar{.id = testing::id(40),
                                      .account_id = testing::id(2),
                                      .name = "Work",
                                      .colour = "#fff",
                                      .remote = {testing::id(2), "cal", std::nullopt}},
        .sources = {contracts::EventTransferItem{
            .source = contracts::Event{.id = testing::id(300),
                                       .calendar_id = testing::id(30),
                                       .remote = {testing::id(1), "e1", std::nullopt},
                                       .uid = "u1"}}}};
    // `members` refers into `value`, and the helpers below capture it by reference. They work on
    // copies, so no case changes the input of another.
    const json::Value value = json::to_value(written);
    const auto& members = *value.as_object();
    const auto with = [&](std::string_view name, json::Value member) {
        auto changed = members;
        changed.insert_or_assign(std::string(name), std::move(member));
        return json::Value(std::move(changed));
    };
    // Drops one member from a copy, which gives an object form that lacks a required part.
    const auto without = [&](std::string_view name) {
        auto changed = members;
        changed.erase(std::string(name));
        return json::Value(std::move(changed));
    };
    // Builds the positional form, where order carries the meaning: version, target, sources. With
    // no extras it has three elements, the one length the cases accept; four and two are both
    // refused.
    const auto array = [&](std::vector<json::Value> extra) {
        json::Value::Array elements{members.at("version"), members.at("target"), members.at("sources")};
        for (auto& e : extra)
            elements.push_back(std::move(e));
        return json::Value(std::move(elements));
    };
    // Changes one member inside the first source and puts that item back as the whole source list,
    // so the plan around it stays well formed and a refusal can come only from the item.
    const auto item_with = [&](std::string_view name, json::Value member) {
        auto item = members.at("sources").as_array()->front();
        item.as_object()->insert_or_assign(std::string(name), std::move(member));
        return with("sources", json::Value(json::Value::Array{std::move(item)}));
    };
    struct Case {
        std::string name;
        json::Value options;
        bool readable;
    };
    // The version is checked for range but not for a particular number: 2 is readable although the
    // plan was written as 1, while 256, one more than eight bits can hold, is refused. An unknown
    // member is tolerated, whereas an unknown step or a negative attempt count makes the whole
    // plan unreadable.
    const std::vector<Case> cases = {
        {"object", value, true},
        {"array", array({}), true},
        {"extra member", with("note", json::Value("x")), true},
        {"another version", with("version", json::Value(std::uint64_t{2})), true},
        {"array of four", array({json::Value(std::uint64_t{0})}), false},
        {"array of two", json::Value(json::Value::Array{members.at("version"), members.at("target")}), false},
        {"missing sources", without("sources"), false},
        {"version out of range", with("version", json::Value(std::uint64_t{256})), false},
        {"unknown step", item_with("step", json::Value("moved")), false},
        {"negative attempts", item_with("attempts", json::Value(std::int64_t{-1})), false},
        {"text", json::Value("plan"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything but the options is the same in each case, so the outcome depends on the
        // plan's JSON alone.
        const store::records::Job job{.id = testing::id(7),
                                      .kind = store::records::JobKind::CopyEvents,
                                      .source = {.account_id = testing::id(1)},
                                      .target = {.account_id = testing::id(2)},
                                      .options = c.options};
        auto decoded = ct::plan(job);
        if (c.readable) {
            ASSERT_TRUE(decoded) << decoded.error().message;
            // The version is left out of the comparison, because the "another version" case
            // decodes with 2 while `written` holds 1.
            EXPECT_EQ(decoded->sources, written.sources);
            EXPECT_EQ(decoded->target, written.target);
        } else {
            ASSERT_FALSE(decoded);
            // The cause is not told apart: a wrong length, a missing member and a bad value inside
            // an item end in the same error.
            EXPECT_EQ(decoded.error(), CoreError::invalid("Invalid calendar transfer plan"));
        }
    }
}

// ----- verification ----------------------------------------------------------------------------------

TEST(CalendarTransferVerification, CountsAsTheSameWhatMeansTheSameAndNothingElse) {
    // Kept apart from the events so that a case can put several VEVENTs into one calendar and
    // choose their order.
    const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n";
    const std::string tail = "END:VCALENDAR\r\n";
    const auto event = [](const std::string& lines) {
        return "BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20260310T090000Z\r\nDTEND:20260310T100000Z\r\n" + lines +
               "END:VEVENT\r\n";
    };
    const auto one = [&](const std::string& lines) { return head + event(lines) + tail; };
    // A series and one changed occurrence of it. The rule starts on Tuesday 10 March and recurs
    // weekly, so RECURRENCE-ID names its second occurrence, 17 March, which the override moves to
    // 18 March. Both parts share UID u1, so the UID alone cannot pair them between source and
    // destination.
    const std::string master = "RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=5\r\nSUMMARY:Series\r\n";
    const std::string moved =
        "BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20260317T090000Z\r\nDTSTART:20260318T090000Z\r\n"
        "DTEND:20260318T100000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n";
    const std::string people =
        "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
        "ATTENDEE;CN=Eve;RSVP=TRUE:mailto:eve@example.org\r\n";
    // Reverses the attendees and also swaps CN and PARTSTAT on Bob's line, so the case that uses
    // it covers the order of properties and the order of parameters at once.
    const std::string people_reversed =
        "ATTENDEE;CN=Eve;RSVP=TRUE:mailto:eve@example.org\r\n"
        "ATTENDEE;PARTSTAT=ACCEPTED;CN=Bob:mailto:bob@example.org\r\n";
    const std::string own_organizer = "ORGANIZER:mailto:Ann@Example.COM\r\n";
    const std::string ok = "ok";
    const std::string differs =
        "Protocol: The destination did not preserve all appointment details. The original was retained; "
        "review "
        "the destination copy before retrying.";
    // `addresses` are the ones verification takes as belonging to the destination account.
    // `expected` is in the form job_outcome gives.
    struct Case {
        std::string name;
        std::string source;
        std::string destination;
        std::vector<std::string> addresses;
        std::string expected;
    };
    // The matching address stands second, so a check that looked at the first entry alone would
    // fail the case "own organizer added".
    const std::vector<std::string> own = {"other@example.com", "ann@example.com"};
    // The comparison is one-sided. A property the destination adds is accepted, but one the source
    // had must survive, with its count: X-KEEP twice against once differs. An added appointment is
    // refused, and so is an added organizer, unless it is one of `addresses` and the source has no
    // attendees. The zone case is 09:00 UTC on both sides and still differs. In the last case both
    // texts are equal, yet the EXRULE is refused as unsupported.
    const std::vector<Case> cases = {
        {"identical", one("SUMMARY:A\r\n"), one("SUMMARY:A\r\n"), {}, ok},
        {"appointments in another order",
         head + event(master) + moved + tail,
         head + moved + event(master) + tail,
         {},
         ok},
        {"attendees in another order", one(people), one(people_reversed), {}, ok},
        {"rule parts in another order and INTERVAL=1 added",
         one("RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=5\r\n"),
         one("RRULE:COUNT=5;INTERVAL=1;BYDAY=TU;FREQ=WEEKLY\r\n"),
         {},
         ok},
        {"exception dates in another order",
         one("RRULE:FREQ=DAILY;COUNT=9\r\nEXDATE:20260311T090000Z,20260313T090000Z\r\n"),
         one("RRULE:FREQ=DAILY;COUNT=9\r\nEXDATE:20260313T090000Z\r\nEXDATE:20260311T090000Z\r\n"),
         {},
         ok},
        {"trailing line breaks of the description",
         one("DESCRIPTION:Notes\r\n"),
         one("DESCRIPTION:Notes\\n\\n\r\n"),
         {},
         ok},
        {"a trailing space of the description",
         one("DESCRIPTION:Notes\r\n"),
         one("DESCRIPTION:Notes \r\n"),
         {},
         differs},
        {"a line break inside the description",
         one("DESCRIPTION:No tes\r\n"),
         one("DESCRIPTION:No\\ntes\r\n"),
         {},
         differs},
        {"empty texts written out", one(""), one("SUMMARY:\r\nDESCRIPTION:\r\nLOCATION:\r\n"), {}, ok},
        {"default status and transparency written out",
         one(""),
         one("STATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\n"),
         {},
         ok},
        {"property names in another letter case",
         one("Location:Hall\r\nX-Colour:red\r\n"),
         one("LOCATION:Hall\r\nX-COLOUR:red\r\n"),
         {},
         ok},
        {"own organizer added", one("SUMMARY:A\r\n"), one("SUMMARY:A\r\n" + own_organizer), own, ok},
        {"organizer added who is not the account", one("SUMMARY:A\r\n"),
         one("SUMMARY:A\r\nORGANIZER:mailto:eve@example.org\r\n"), own, differs},
        {"own organizer added without known addresses",
         one("SUMMARY:A\r\n"),
         one("SUMMARY:A\r\n" + own_organizer),
         {},
         differs},
        {"own organizer added to a meeting with attendees", one(people), one(people + own_organizer), own,
         differs},
        {"an appointment only the destination has",
         one(master),
         head + event(master) + moved + tail,
         {},
         differs},
        {"a property only the destination has",
         one("SUMMARY:A\r\n"),
         one("SUMMARY:A\r\nX-SERVER:1\r\n"),
         {},
         ok},
        {"a property of the source lost", one("X-KEEP:1\r\n"), one(""), {}, differs},
        {"a property twice at the source, once at the destination",
         one("X-KEEP:1\r\nX-KEEP:1\r\n"),
         one("X-KEEP:1\r\n"),
         {},
         differs},
        {"an attendee's reply flag changed",
         one(people),
         one(people_reversed.substr(0, people_reversed.find("RSVP")) +
             "RSVP=FALSE:mailto:eve@example.org\r\n" +
             "ATTENDEE;PARTSTAT=ACCEPTED;CN=Bob:mailto:bob@example.org\r\n"),
         {},
         differs},
        {"an attendee address in another letter case",
         one(people),
         one("ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:BOB@example.org\r\n"
             "ATTENDEE;CN=Eve;RSVP=TRUE:mailto:eve@example.org\r\n"),
         {},
         differs},
        {"reminders in another order",
         one("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nDESCRIPTION:a\r\nEND:VALARM\r\n"
             "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nDESCRIPTION:b\r\nEND:VALARM\r\n"),
         one("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nDESCRIPTION:b\r\nEND:VALARM\r\n"
             "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nDESCRIPTION:a\r\nEND:VALARM\r\n"),
         {},
         differs},
        {"the same instant in another zone",
         head +
             "BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;TZID=Europe/Berlin:20260310T100000\r\nDTEND;TZID=Europe/"
             "Berlin:"
             "20260310T110000\r\nEND:VEVENT\r\n" +
             tail,
         head +
             "BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;TZID=Europe/Paris:20260310T100000\r\nDTEND;TZID=Europe/Paris:"
             "20260310T110000\r\nEND:VEVENT\r\n" +
             tail,
         {},
         differs},
        {"a rule the transfer cannot carry",
         one("RRULE:FREQ=DAILY;COUNT=3\r\nEXRULE:FREQ=DAILY;COUNT=1\r\n"),
         one("RRULE:FREQ=DAILY;COUNT=3\r\nEXRULE:FREQ=DAILY;COUNT=1\r\n"),
         {},
         "Unsupported: Not supported: Transferring this recurrence rule"},
    };
    // Both texts go through the parser first and a failure there ends the test, so a malformed
    // case cannot pass for a difference in details.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = ct::document(c.source);
        ASSERT_TRUE(source) << source.error().message;
        auto destination = ct::document(c.destination);
        ASSERT_TRUE(destination) << destination.error().message;
        EXPECT_EQ(job_outcome(ct::verified(*source, *destination, c.addresses)), c.expected);
    }
}

TEST(CalendarTransferDocument, BoundsTheTextAndChoosesTheMainAppointment) {
    const std::string empty_description = appointment("u1", "DESCRIPTION:\r\n");
    // Starts too long on purpose: the description alone fills the limit, and the lines around it
    // come on top.
    std::string largest =
        appointment("u1", "DESCRIPTION:" + std::string(ct::max_resource_bytes, 'x') + "\r\n");
    // Removes the surplus from the description, just behind the 12 characters of "DESCRIPTION:".
    // If the surrounding text takes 200 bytes, 200 of the x characters go and the total is exactly
    // the limit, with the calendar's structure intact.
    largest.erase(largest.find("DESCRIPTION:") + 12, largest.size() - ct::max_resource_bytes);
    ASSERT_EQ(largest.size(), ct::max_resource_bytes);
    EXPECT_TRUE(ct::document(largest));
    const std::string limit = "Protocol: Calendar resource exceeds the transfer limit";
    // Gives the parser's error as one string, or "ok" if the text was accepted after all, so that
    // a wrong acceptance shows up readably in the failed comparison.
    const auto refused = [](const std::string& text) {
        auto parsed = ct::document(text);
        return parsed ? std::string("ok") : parsed.error().code + ": " + parsed.error().message;
    };
    // An empty text is refused with the same message as one that is too long, so the message does
    // not tell a caller which end of the range was missed.
    EXPECT_EQ(refused(""), limit);
    // One byte above the size accepted just before, which pins the limit as inclusive.
    EXPECT_EQ(refused(largest + "x"), limit);

    // A calendar of overrides without their series: both events carry a RECURRENCE-ID, so there is
    // no master to choose and the first in the text has to stand for the document.
    const std::string overrides =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20260317T090000Z\r\n"
        "DTSTART:20260318T090000Z\r\nDTEND:20260318T100000Z\r\nSUMMARY:First\r\nEND:VEVENT\r\nBEGIN:"
        "VEVENT\r\n"
        "UID:s\r\nRECURRENCE-ID:20260324T090000Z\r\nDTSTART:20260324T090000Z\r\nDTEND:20260324T100000Z\r\n"
        "SUMMARY:Second\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto document = ct::document(overrides);
    ASSERT_TRUE(document);
    auto event = ct::input(*document);
    ASSERT_TRUE(event) << event.error().message;
    EXPECT_EQ(event->title, "First");
    // This is the slot the occurrence was taken from, 17 March, and not its new start on 18 March.
    // The basic form of iCalendar comes back as an extended timestamp with an explicit offset.
    EXPECT_EQ(event->recurrence_id, "2026-03-17T09:00:00+00:00");

    auto series = ct::document(appointment("m", "SUMMARY:Master\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"));
    ASSERT_TRUE(series);
    auto master = ct::input(*series);
    ASSERT_TRUE(master);
    EXPECT_EQ(master->title, "Master");
    // The rule is the bare value, without the property name in front. A master has no recurrence
    // id, which is what tells it from the overrides above.
    EXPECT_EQ(master->rrule, "FREQ=DAILY;COUNT=2");
    EXPECT_FALSE(master->recurrence_id);
}

// ----- the job -----------------------------------------------------------------------------------------

// Account `source_` (CalDAV unless said otherwise) with calendar 30 ("cal-src") holding events 300 and 301
// ("e1", "e2"), account `destination_` (a workspace) with calendar 40 ("cal-dest"), job 7 between them.
class CalendarTransferJob : public CoreFixture {
  public:
    // Only the core is opened here. Each test calls seed() itself, because the kinds of the
    // accounts, the kind of job and the texts have to be chosen before the rows are written.
    void SetUp() override { core_.emplace(open_core()); }

    // Writes the same appointments twice, into the scripted accounts and into the store, because
    // the job compares what the source account answers with what the plan recorded. It needs an
    // open core_, and it replaces both fakes, so answers have to be scripted after it and text_
    // has to be set before it.
    void seed(AccountKind source_kind = AccountKind::CalDav,
              AccountKind destination_kind = AccountKind::Vantrel, std::string_view kind = "MoveEvents",
              std::size_t events = 2) {
        const auto& store = core_->store;
        // The core already has its local account, so its id is used instead of inserting a second
        // one.
        if (source_kind == AccountKind::Local) {
            source_id_ = core_->local_folders->account_id();
        } else {
            auto account = store::accounts::insert_account(
                store, testing::settings_of(source_kind, "src@example.org"), {});
            ASSERT_TRUE(account) << account.error().diagnostic();
            source_id_ = account->id;
        }
        auto account = store::accounts::insert_account(
            store, testing::settings_of(destination_kind, "ann@example.com"), {});
        ASSERT_TRUE(account) << account.error().diagnostic();
        destination_id_ = account->id;
        // The fakes are made once the ids are known, since the references they give out name the
        // account.
        source_ = FakeProvider::make(FakeOptions{.kind = source_kind, .account = source_id_});
        destination_ = FakeProvider::make(FakeOptions{.kind = destination_kind, .account = destination_id_});
        source_->add_calendar("cal-src", "Home");
        destination_->add_calendar("cal-dest", "Work");
        const auto from = testing::add_calendar(store, 30, source_id_, "cal-src");
        const auto into = testing::add_calendar(store, 40, destination_id_, "cal-dest");
        std::vector<contracts::LocalId> ids;
        // Remote id, UID and row id run in step: n = 1 gives "e1", "u1" and row 300, n = 2 gives
        // "e2", "u2" and row 301.
        for (std::size_t n = 1; n <= events; ++n) {
            const std::string id = "e" + std::to_string(n);
            const std::string uid = "u" + std::to_string(n);
            source_->add_event("cal-src", id, text_(uid));
            testing::add_event(store, 299 + static_cast<std::int64_t>(n), from, id, uid, text_(uid));
            ids.push_back(testing::id(299 + static_cast<std::int64_t>(n)));
        }
        // Comes last because the plan is built by reading the event rows back from the store.
        testing::add_calendar_job(store, 7, kind, into, ids);
    }

    // The returned function looks at the fixture's members on every call. A test can therefore
    // connect the destination while a job is already running, and the fixture has to outlive the
    // job.
    ct::ProviderSource providers() {
        return [this](contracts::LocalId account)
                   -> std::expected<std::shared_ptr<contracts::Provider>, CoreError> {
            if (account == source_id_) return source_;
            if (account == destination_id_ && destination_online_) return destination_;
            // No provider and no error means that the account is known but not connected, which
            // the job answers by waiting and not by failing.
            return nullptr;
        };
    }

    // The result says only whether the job ran to its end. Appointments that were refused still
    // give "ok" here and have to be looked up through items() and job_row().
    std::expected<void, CoreError> run_job() {
        return run(ct::run_calendar_transfer(*core_, testing::id(7), providers()));
    }

    std::string sql(const std::string& text) { return value(core_->store, text); }
    std::string job_row() {
        // Reads the table without a condition, as the fixture stores one job. ifnull is needed
        // because joining with NULL in SQLite gives NULL, which would blank the whole row for a
        // job without an error.
        return sql("SELECT state||'|'||done||'|'||failed||'|'||ifnull(error,'-') FROM jobs");
    }
    // Each item as "step|error|attempts".
    std::vector<std::string> items() {
        // Reads the stored plan, not the job_items rows. The step is printed as JSON text and so
        // keeps its quotes, as in "\"done\"|-|0". If the plan cannot be read, the failure is noted
        // and the list is empty.
        auto plan = store::event_transfers::event_transfer_plan(core_->store, testing::id(7));
        EXPECT_TRUE(plan) << plan.error().diagnostic();
        std::vector<std::string> out;
        if (!plan) return out;
        for (const auto& item : plan->sources)
            out.push_back(json::to_text(item.step) + "|" + item.error.value_or("-") + "|" +
                          std::to_string(item.attempts));
        return out;
    }

    // Optional so that a test can close the core and open another, on the same profile or on a new
    // one.
    std::optional<Core> core_;
    contracts::LocalId source_id_ = testing::id(1);
    contracts::LocalId destination_id_ = testing::id(1);
    std::shared_ptr<FakeProvider> source_;
    std::shared_ptr<FakeProvider> destination_;
    // Read at each lookup by providers(); while it is false the destination counts as not
    // connected.
    bool destination_online_ = true;
    // The text of the appointment with a UID.
    std::function<std::string(const std::string&)> text_ = meeting;
    // A list, because the reference taken to a new entry has to stay valid while further cases add
    // theirs.
    std::list<quorvane::testing::TempDir> profiles_;
};

// A paused job is not active although it can still be resumed, so "not active" must not be read as
// "finished".
TEST_F(CalendarTransferJob, IsActiveOnlyWhileQueuedOrRunning) {
    seed();
    for (const auto& [state, active] : std::vector<std::pair<std::string, bool>>{{"queued", true},
                                                                                 {"running", true},
                                                                                 {"paused", false},
                                                                                 {"failed", false},
                                                                                 {"done", false},
                                                                                 {"cancelled", false}}) {
        SCOPED_TRACE(state);
        testing::store_sql(core_->store, "UPDATE jobs SET state='" + state + "'");
        auto answer = run(ct::job_active(*core_, testing::id(7)));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, active);
    }
}

TEST_F(CalendarTransferJob, AMoveCopiesVerifiesRecordsAndOnlyThenDeletesEachSource) {
    seed();
    ASSERT_EQ(job_outcome(run_job()), "ok");
    // Two appointments transferred, none failed, and no error text.
    EXPECT_EQ(job_row(), "done|2|0|-");
    EXPECT_EQ(items(), (std::vector<std::string>{"\"done\"|-|0", "\"done\"|-|0"}));
    EXPECT_TRUE(source_->ids_in("cal-src").empty());
    ASSERT_EQ(destination_->ids_in("cal-dest").size(), 2u);
    const auto calls = source_->calls();
    // No cancellations are sent for the deleted sources.
    EXPECT_EQ(std::ranges::count(calls, "delete_event(" + source_id_.to_string() + ":e1, false)"), 1);
    // The copies are recorded under the destination calendar, the sources' rows are gone.
    EXPECT_EQ(sql("SELECT group_concat(uid) FROM events WHERE calendar_id=40 ORDER BY uid"), "u1,u2");
    EXPECT_EQ(sql("SELECT count(*) FROM events WHERE calendar_id=30"), "0");
}

TEST_F(CalendarTransferJob, ACopyKeepsEverySource) {
    // The kinds are spelled out only to reach the third parameter; they are the defaults.
    seed(AccountKind::CalDav, AccountKind::Vantrel, "CopyEvents");
    ASSERT_EQ(job_outcome(run_job()), "ok");
    EXPECT_EQ(job_row(), "done|2|0|-");
    EXPECT_EQ(source_->ids_in("cal-src").size(), 2u);
    EXPECT_EQ(sql("SELECT count(*) FROM events WHERE calendar_id=30"), "2");
    EXPECT_EQ(destination_->ids_in("cal-dest").size(), 2u);
}

TEST_F(CalendarTransferJob, ALocalFoldersSourceIsNeverAskedToDelete) {
    // The source rows still have to disappear at the end, so for a local account the job's own
    // work on the store is the whole deletion.
    seed(AccountKind::Local);
    ASSERT_EQ(job_outcome(run_job()), "ok");
    EXPECT_EQ(job_row(), "done|2|0|-");
    for (const auto& call : source_->calls())
        EXPECT_FALSE(call.starts_with("delete_event")) << call;
    EXPECT_EQ(sql("SELECT count(*) FROM events WHERE calendar_id=30"), "0");
}

TEST_F(CalendarTransferJob, RefusalsAndNoticesAreRecordedOnTheirAppointment) {
    // A single space after the calendar's end is enough to count as a change: the source is held
    // to its recorded text, not to its meaning as the copy is.
    const std::string changed = meeting("u1") + " ";
    struct Case {
        std::string name;
        std::string kind;
        std::function<void(CalendarTransferJob&)> script;
        std::string item_error;  // of the first item; the second always succeeds
        std::size_t copies;      // appointments at the destination afterwards
        std::size_t sources;     // appointments left at the source afterwards
    };
    const std::string unavailable =
        "The account is unavailable. The original is retained. Reconnect, then retry this appointment.";
    // Each script touches the first appointment only, so the second always adds one copy. `copies`
    // is therefore 1 when the first was stopped before or at the import, and 2 when its copy was
    // written but not accepted. `sources` is 1 after a move, where the refused original stays, and
    // 2 after a copy.
    const std::vector<Case> cases = {
        {"the source changed before the import", "MoveEvents",
         [&](CalendarTransferJob& t) { t.source_->script("export_ical", Scripted::value(changed)); },
         "The source appointment changed. Cancel this job and move the updated appointment.", 1, 1},
        {"the destination unreachable", "MoveEvents",
         [](CalendarTransferJob& t) {
             t.destination_->script("import_ical",
                                    Scripted::error(contracts::ProviderError::network("reset")));
         },
         unavailable, 1, 1},
        {"the destination throttling", "CopyEvents",
         [](CalendarTransferJob& t) {
             t.destination_->script(
                 "import_ical",
                 Scripted::error(contracts::ProviderError(contracts::ProviderError::Throttled{})));
         },
         unavailable, 1, 2},
        {"the destination answering the original", "MoveEvents",
         [](CalendarTransferJob& t) {
             // The import claims success but names the source's own event as the copy. If that
             // were accepted, the move would go on to delete the one appointment there is.
             t.destination_->script(
                 "import_ical", Scripted::value(contracts::ImportOutcome{.target = t.source_->ref("e1")}));
         },
         "Destination returned the original appointment identity", 1, 1},
        {"the copy lost a detail", "MoveEvents",
         [](CalendarTransferJob& t) {
             // The same summary as the source but without its LOCATION line, as the destination
             // would answer if it had dropped that property.
             t.destination_->script("export_ical",
                                    Scripted::value(appointment("u1", "SUMMARY:Planning u1\r\n")));
         },
         "The destination did not preserve all appointment details. The original was retained; review the "
         "destination copy before retrying.",
         2, 1},
        {"the source changed after the copy", "MoveEvents",
         [&](CalendarTransferJob& t) {
             // The source is read twice. The first answer is left to the fake, so the import goes
             // ahead; the second, read after the copy, shows the changed text.
             t.source_->script("export_ical", Scripted::fall_through());
             t.source_->script("export_ical", Scripted::value(changed));
         },
         "The source appointment changed after copying. Both appointments were retained.", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a profile of its own.
        auto& profile = profiles_.emplace_back();
        // A new profile has its own store, so seed() can use the ids 7, 30, 40 and 300 again
        // without meeting the rows of the previous case.
        auto o = options();
        o.profile_dir = profile.path();
        core_.emplace(open_with(std::move(o)).value());
        seed(AccountKind::CalDav, AccountKind::Vantrel, c.kind);
        c.script(*this);
        ASSERT_EQ(job_outcome(run_job()), "ok");
        const auto recorded = items();
        ASSERT_EQ(recorded.size(), 2u);
        // Cuts off the step, since the cases stop at different points, and compares the rest:
        // `"staged"|text|1` becomes `text|1`. The 1 is the single attempt, as a refusal is not
        // tried again within the run.
        EXPECT_EQ(recorded[0].substr(recorded[0].find('|') + 1), c.item_error + "|1");
        EXPECT_EQ(recorded[1], "\"done\"|-|0");
        // The job counts as done even with a refusal: one transferred, one failed, and a general
        // notice that sends the user to the items.
        EXPECT_EQ(job_row(), "done|1|1|Some appointments were not transferred. Review the details.");
        EXPECT_EQ(destination_->ids_in("cal-dest").size(), c.copies);
        EXPECT_EQ(source_->ids_in("cal-src").size(), c.sources);
    }
}

TEST_F(CalendarTransferJob, WithoutACalendarTheDestinationIsRefusedForEachAppointment) {
    // The fake does hold "cal-dest"; it is the account's kind, IMAP, that has no calendar to
    // offer. The item stays staged with one attempt counted.
    seed(AccountKind::CalDav, AccountKind::Imap, "CopyEvents", 1);
    ASSERT_EQ(job_outcome(run_job()), "ok");
    EXPECT_EQ(items(), (std::vector<std::string>{"\"staged\"|Not supported: Destination calendar|1"}));
}

TEST_F(CalendarTransferJob, AnAppointmentNoCopyOfWhichCouldBeVerifiedIsRefusedBeforeAnythingIsWritten) {
    // Set before seed(), which renders the texts for the fake and for the store.
    text_ = [](const std::string& uid) {
        return appointment(uid, "RRULE:FREQ=DAILY;COUNT=3\r\nEXRULE:FREQ=DAILY;COUNT=1\r\n");
    };
    seed(AccountKind::CalDav, AccountKind::Vantrel, "MoveEvents", 1);
    ASSERT_EQ(job_outcome(run_job()), "ok");
    EXPECT_EQ(items(),
              (std::vector<std::string>{"\"staged\"|Not supported: Transferring this recurrence rule|1"}));
    // The rule is found in the source's text before the destination is contacted at all. Found
    // only at verification, it would leave behind a copy that could never be accepted.
    EXPECT_TRUE(destination_->calls().empty());
    EXPECT_EQ(source_->ids_in("cal-src").size(), 1u);
}

TEST_F(CalendarTransferJob, AMoveWhoseSourceIsAlreadyGoneDeletesNothing) {
    seed(AccountKind::CalDav, AccountKind::Vantrel, "MoveEvents", 1);
    // The first read, for the copy, gets the real text; the second, before the deletion, finds
    // nothing. A missing source is what the move wanted to achieve, so the item ends as done
    // without an error.
    source_->script("export_ical", Scripted::fall_through());
    source_->script("export_ical", Scripted::error(contracts::ProviderError::not_found()));
    ASSERT_EQ(job_outcome(run_job()), "ok");
    EXPECT_EQ(items(), (std::vector<std::string>{"\"done\"|-|0"}));
    for (const auto& call : source_->calls())
        EXPECT_FALSE(call.starts_with("delete_event")) << call;
}

TEST_F(CalendarTransferJob, AnExchangeCopyThatLostItsConferenceIsRepairedWithoutMeetingUpdates) {
    const std::string conference = "CONFERENCE;VALUE=URI;FEATURE=VIDEO:https://meet.example.org/r1\r\n";
    // `conference` is captured by reference, which holds because text_ is called by seed() within
    // this test.
    text_ = [&](const std::string& uid) { return appointment(uid, "SUMMARY:Call\r\n" + conference); };
    seed(AccountKind::CalDav, AccountKind::ExchangeEws, "CopyEvents", 1);
    // The first read-back lacks the conference; the repaired copy is read back as written.
    destination_->script("export_ical", Scripted::value(appointment("u1", "SUMMARY:Call\r\n")));
    ASSERT_EQ(job_outcome(run_job()), "ok");
    EXPECT_EQ(items(), (std::vector<std::string>{"\"done\"|-|0"}));
    const auto calls = destination_->calls();
    // The last argument is the flag for meeting updates, so this counts one repair that notifies
    // nobody.
    EXPECT_EQ(std::ranges::count_if(calls,
                                    [](const std::string& call) {
                                        return call.starts_with("upsert_event(") &&
                                               call.ends_with(", false)");
                                    }),
              1);
    // Still a single copy: the repair updates the imported appointment in place instead of
    // importing it again.
    const auto copies = destination_->ids_in("cal-dest");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(destination_->item(copies[0])->text.find("CONFERENCE"), std::string::npos);
}

TEST_F(CalendarTransferJob, APausedOrFinishedJobEndsWithoutReachingAnyAccount) {
    seed();
    // Pausing leaves the items as they were, so the job can go on later from the same steps.
    testing::store_sql(core_->store, "UPDATE jobs SET state='paused'");
    ASSERT_EQ(job_outcome(run_job()), "ok");
    EXPECT_EQ(items(), (std::vector<std::string>{"\"staged\"|-|0", "\"staged\"|-|0"}));
    EXPECT_TRUE(destination_->calls().empty());

    // Continues with the items the paused run left staged. Cancelling closes them as skipped, and
    // the sources remain.
    testing::store_sql(core_->store, "UPDATE jobs SET state='cancelled'");
    ASSERT_EQ(job_outcome(run_job()), "ok");
    EXPECT_EQ(items(), (std::vector<std::string>{"\"skipped\"|-|0", "\"skipped\"|-|0"}));
    EXPECT_TRUE(destination_->calls().empty());
    EXPECT_EQ(source_->ids_in("cal-src").size(), 2u);
}

TEST_F(CalendarTransferJob, AnInterruptedMoveIsFinishedFirstAndNothingIsImportedTwice) {
    seed(AccountKind::CalDav, AccountKind::Vantrel, "MoveEvents", 1);
    using contracts::TransferStep;
    const auto job = testing::id(7);
    const auto& store = core_->store;
    // As a run stopped after the source's deletion left it.
    auto imported = destination_->add_event("cal-dest", "copy-1", meeting("u1"));
    // Each checkpoint names the step it expects and the step it sets, so they have to be made in
    // this order. Only the first carries a reference, the one to the copy the import made.
    ASSERT_TRUE(store::event_transfers::checkpoint_event_transfer(store, job, 0, TransferStep::staged,
                                                                  TransferStep::imported, imported));
    ASSERT_TRUE(store::event_transfers::checkpoint_event_transfer(store, job, 0, TransferStep::imported,
                                                                  TransferStep::verified, std::nullopt));
    // Taken out of the fake directly, which does not appear among its calls; the check below that
    // the source was not called depends on that.
    ASSERT_TRUE(source_->remove("e1"));
    ASSERT_TRUE(store::event_transfers::checkpoint_event_transfer(
        store, job, 0, TransferStep::verified, TransferStep::source_deleted, std::nullopt));
    ASSERT_EQ(job_outcome(run_job()), "ok");
    EXPECT_EQ(items(), (std::vector<std::string>{"\"done\"|-|0"}));
    // With the source already deleted, only the store's own records are left to finish. A job that
    // started over would show an export here and an import at the destination.
    EXPECT_TRUE(source_->calls().empty());
    EXPECT_TRUE(destination_->calls().empty());
}

TEST_F(CalendarTransferJob, WaitsForAnUnconnectedAccountABusyLeaseAndLocalChangesToReplay) {
    seed(AccountKind::CalDav, AccountKind::Vantrel, "CopyEvents", 1);
    destination_online_ = false;
    auto lease = store::outbound::try_outbound_lease(core_->store, destination_id_);
    ASSERT_TRUE(lease);
    // Kept in an optional so that the lease can be given back in the middle of the test.
    std::optional<store::outbound::OutboundLease> held(std::move(*lease));
    // Started in the background, because the job sleeps on the test's clock and this thread has to
    // move that clock.
    auto running = spawn(ct::run_calendar_transfer(*core_, testing::id(7), providers()));
    // The removal worker waits on the clock too (longer than this test moves it); the second sleeper
    // is the job.
    clock_->wait_for_sleepers(2);
    EXPECT_EQ(items(), (std::vector<std::string>{"\"staged\"|-|0"}));
    destination_online_ = true;
    clock_->advance(ct::provider_wait);
    // Connected now, but the destination's outbound lease is held: nothing is touched.
    clock_->wait_for_sleepers(2);
    EXPECT_TRUE(destination_->calls().empty());
    EXPECT_EQ(items(), (std::vector<std::string>{"\"staged\"|-|0"}));
    // The lease is free, but the source has a local change waiting for its replay: still nothing moves.
    testing::store_sql(core_->store,
                       "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES(1," +
                           source_id_.to_string() + ",'\"Trash\"','{}',0)");
    // The local change was stored before the lease is given back, and the job sees both only when
    // the clock moves. The change is a Trash operation that names no appointment: a pending
    // operation of the source account is enough to hold the transfer.
    held.reset();
    clock_->advance(ct::busy_wait);
    clock_->wait_for_sleepers(2);
    EXPECT_TRUE(destination_->calls().empty());
    EXPECT_EQ(items(), (std::vector<std::string>{"\"staged\"|-|0"}));
    // The last obstacle goes while the job sleeps, so one more busy_wait lets it run to its end.
    testing::store_sql(core_->store, "UPDATE local_ops SET state='done'");
    clock_->advance(ct::busy_wait);
    auto ended = running.get();
    ASSERT_TRUE(ended);
    EXPECT_EQ(job_outcome(*ended), "ok");
    EXPECT_EQ(items(), (std::vector<std::string>{"\"done\"|-|0"}));
}

TEST_F(CalendarTransferJob, ADesktopCoreRunsAStoredCalendarJobBetweenItsLocalCalendars) {
    // Lets go of the core that SetUp opened before the same profile is opened again below.
    cores_.clear();
    core_.reset();
    {
        // This core only writes the rows. It is closed at the end of the block, so the next one
        // finds job 7 already stored, as after a restart. Both calendars belong to the local
        // account, and no fake provider takes part.
        auto migration = open_core();
        const auto local = migration.local_folders->account_id();
        const auto from = testing::add_calendar(migration.store, 30, local, "calendar-a");
        const auto into = testing::add_calendar(migration.store, 40, local, "calendar-b");
        testing::add_event(migration.store, 300, from, "300", "u1", meeting("u1"));
        testing::add_calendar_job(migration.store, 7, "MoveEvents", into, {testing::id(300)});
    }
    core_.emplace(open_with(options(std::nullopt)).value());
    // Nothing here starts the job; the core has to pick it up by itself. The loop waits in real
    // time, up to 6000 turns of 10 ms or about a minute, and a job that is not done by then fails
    // the check on its row.
    for (int turn = 0; turn < 6000 && sql("SELECT state FROM jobs") != "done"; ++turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(job_row(), "done|1|0|-");
    // Lists every calendar that holds u1, so "40" alone shows that the appointment arrived and
    // that the source row is gone; a leftover would add 30 to the list.
    EXPECT_EQ(sql("SELECT group_concat(calendar_id) FROM events WHERE uid='u1'"), "40");
}

}  // namespace
}  // namespace quorvane::core
