// A Google calendar of many events on the scripted Google server, read through the Google provider,
// migrated through the engine into the scripted JMAP destination: single, all-day and zoned events,
// series with moved, renamed and cancelled occurrences and exclusions, meetings with people and
// reminders. Every event must arrive once and hold what the source handed out, and a second run must
// find everything already there.

#include "../jmap_migration/jmap_migration.hpp"
#include "google_source.hpp"

#include <quorvane/testing/fake_jmap_server.hpp>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>

namespace quorvane::migration::testing {
namespace {

using quorvane::testing::FakeJmapServer;
using quorvane::testing::GmailScript;
using quorvane::testing::JmapCalendarStore;
using quorvane::testing::JmapScript;

constexpr int event_count = 2000;

// The day `offset` days after 1 January 2024 as YYYY-MM-DD.
std::string date(int offset) {
    const std::chrono::year_month_day d{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} +
                                        std::chrono::days{offset}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

std::string compact(const std::string& day) {
    return day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2);
}

// The Google resources of event n (a master and its detached instances); its shape cycles through
// what a real calendar holds. Berlin is at +01:00 in the first quarter of 2024, where every zoned
// event of this calendar lies.
std::vector<json::Value> event_resources(int n) {
    const std::string id = fmt::format("ev{:05}", n);
    const std::string uid = fmt::format("google-{}@example.org", n);
    const int offset = n % 60;  // keeps zoned events in the first quarter, at +01:00 in Berlin
    const std::string head = fmt::format(R"j("id":"{}","iCalUID":"{}")j", id, uid);
    const auto berlin = [](const std::string& day, const std::string& time) {
        return fmt::format(R"j({{"dateTime":"{}T{}+01:00","timeZone":"Europe/Berlin"}})j", day, time);
    };
    std::vector<json::Value> out;
    switch (n % 7) {
        case 0:  // all day, free
            out.push_back(resource(fmt::format(
                R"j({{{},"summary":"Holiday {}","transparency":"transparent","start":{{"date":"{}"}},"end":{{"date":"{}"}}}})j",
                head, n, date(offset), date(offset + 1))));
            break;
        case 1: {  // weekly in Berlin, one occurrence cancelled, one moved and renamed
            out.push_back(resource(fmt::format(
                R"j({{{},"summary":"Weekly {}","location":"Room 4","start":{},"end":{},"recurrence":["RRULE:FREQ=WEEKLY;COUNT=6"]}})j",
                head, n, berlin(date(offset), "09:00:00"), berlin(date(offset), "10:00:00"))));
            out.push_back(resource(fmt::format(
                R"j({{"id":"{0}_c","iCalUID":"{1}","recurringEventId":"{0}","status":"cancelled","originalStartTime":{2}}})j",
                id, uid, berlin(date(offset + 14), "09:00:00"))));
            out.push_back(resource(fmt::format(
                R"j({{"id":"{0}_m","iCalUID":"{1}","recurringEventId":"{0}","summary":"Weekly {2} (moved)","location":"Room 4",)j"
                R"j("start":{3},"end":{4},"originalStartTime":{5}}})j",
                id, uid, n, berlin(date(offset + 8), "11:00:00"), berlin(date(offset + 8), "12:00:00"),
                berlin(date(offset + 7), "09:00:00"))));
            break;
        }
        case 2:  // daily in UTC until a date, two occurrences left out
            out.push_back(resource(fmt::format(
                R"j({{{},"summary":"Stand-up {}","start":{{"dateTime":"{}T07:00:00Z","timeZone":"UTC"}},)j"
                R"j("end":{{"dateTime":"{}T07:30:00Z","timeZone":"UTC"}},)j"
                R"j("recurrence":["RRULE:FREQ=DAILY;UNTIL={}T070000Z","EXDATE:{}T070000Z,{}T070000Z"]}})j",
                head, n, date(offset), date(offset), compact(date(offset + 20)), compact(date(offset + 2)),
                compact(date(offset + 3)))));
            break;
        case 3:  // New York, with a description that needs escaping
            out.push_back(resource(fmt::format(
                R"j({{{},"summary":"Call {}","description":"Agenda: budget, hiring\nNotes; follow",)j"
                R"j("start":{{"dateTime":"{}T14:00:00-05:00","timeZone":"America/New_York"}},)j"
                R"j("end":{{"dateTime":"{}T15:30:00-05:00","timeZone":"America/New_York"}}}})j",
                head, n, date(offset), date(offset))));
            break;
        case 4:  // yearly all-day series
            out.push_back(resource(fmt::format(
                R"j({{{},"summary":"Birthday {}","start":{{"date":"{}"}},"end":{{"date":"{}"}},"recurrence":["RRULE:FREQ=YEARLY"]}})j",
                head, n, date(offset), date(offset + 1))));
            break;
        case 5:  // monthly in Berlin, the first occurrence renamed
            out.push_back(resource(fmt::format(
                R"j({{{},"summary":"Club {}","start":{},"end":{},"recurrence":["RRULE:FREQ=MONTHLY;COUNT=3"]}})j",
                head, n, berlin(date(offset), "18:00:00"), berlin(date(offset), "20:00:00"))));
            out.push_back(resource(fmt::format(
                R"j({{"id":"{0}_f","iCalUID":"{1}","recurringEventId":"{0}","summary":"Club {2} (first)",)j"
                R"j("start":{3},"end":{4},"originalStartTime":{3}}})j",
                id, uid, n, berlin(date(offset), "18:00:00"), berlin(date(offset), "20:00:00"))));
            break;
        default:  // a meeting in UTC with people and a reminder
            out.push_back(resource(fmt::format(
                R"j({{{},"summary":"Meeting {}","location":"Hall; east wing","status":"tentative",)j"
                R"j("start":{{"dateTime":"{}T12:00:00Z"}},"end":{{"dateTime":"{}T13:00:00Z"}},)j"
                R"j("organizer":{{"email":"ann@example.org","displayName":"Ann"}},)j"
                R"j("attendees":[{{"email":"bob@example.org","displayName":"Bob","responseStatus":"accepted"}},)j"
                R"j({{"email":"eve@example.org","displayName":"Eve","optional":true}}],)j"
                R"j("reminders":{{"useDefault":false,"overrides":[{{"method":"popup","minutes":15}},{{"method":"email","minutes":60}}]}}}})j",
                head, n, date(offset), date(offset))));
            break;
    }
    return out;
}

class GoogleMigration : public GoogleSourceTest {
  protected:
    void SetUp() override {
        source_server_->script([](GmailScript& s) {
            s.calendar.add_calendar("c1", "Work", "owner");
            s.calendar.calendars["c1"].time_zone = json::Value("Europe/Berlin");
            for (int n = 0; n < event_count; ++n)
                for (auto& item : event_resources(n))
                    s.calendar.add_event("c1", std::move(item));
        });
        connect_source();
        ASSERT_FALSE(HasFailure());

        destination_server_->script(jmap_migration::offer_calendar);
        context_.destination = jmap_migration::connect(runtime_, *destination_server_, 2);
        ASSERT_FALSE(HasFailure());
    }

    JmapCalendarStore destination_store() {
        JmapCalendarStore copy;
        destination_server_->script([&](JmapScript& s) { copy = s.calendar_store; });
        return copy;
    }
    contracts::Async<contracts::CalendarChanges> source_events() {
        contracts::RemoteRef calendar{id(1), "c1", std::nullopt};
        contracts::DateRange range;
        co_return co_await google_->sync_calendar(std::move(calendar), std::nullopt, range);
    }

    std::unique_ptr<FakeJmapServer> destination_server_ = FakeJmapServer::start();
};

TEST_F(GoogleMigration, EveryEventArrivesOnceAndHoldsWhatTheSourceHeld) {
    const auto plan = [&] { return plan_of({selected(DataKind::Calendar, "c1", "Migrated", "dcal")}); };
    const std::string run = start(plan());
    ASSERT_EQ(step(run), "ok");
    ASSERT_EQ(view(run), fmt::format("completed|finished|{0}|{0}|0|0", event_count)) << failures(run);

    const JmapCalendarStore stored = destination_store();
    ASSERT_EQ(stored.events.size(), static_cast<std::size_t>(event_count));
    EXPECT_EQ(stored.creates, static_cast<std::size_t>(event_count));
    EXPECT_EQ(stored.updates, 0u);

    // What the Google provider hands out for each series is the source text the destination's copy
    // must match.
    const auto source = await(source_events());
    ASSERT_TRUE(source) << source.error().message();
    std::map<std::string, std::string> source_text;
    for (const auto& event : source->created)
        source_text.emplace(event.uid, event.ical);
    ASSERT_EQ(source_text.size(), static_cast<std::size_t>(event_count));

    jmap_migration::expect_stored_events_match(runtime_, *destination_server_, *context_.destination, id(2),
                                               source_text, event_count);

    // A second run finds every event already there and writes nothing.
    const std::string second = start(plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), fmt::format("completed|finished|{0}|{0}|{0}|0", event_count)) << failures(second);
    EXPECT_EQ(destination_store().creates, static_cast<std::size_t>(event_count));
    EXPECT_EQ(destination_store().updates, 0u);
}

}  // namespace
}  // namespace quorvane::migration::testing
