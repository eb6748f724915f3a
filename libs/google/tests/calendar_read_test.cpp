// Listing, synchronising and reading Google calendars against the scripted Calendar API.

#include "calendar_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::google {
namespace {

using json::Value;

class GoogleCalendarReadTest : public testing::GoogleCalendarTest {
  protected:
    // One calendar "c1" holding a weekly series with a moved and a cancelled occurrence, a single
    // event, a cancelled series whose instance is still listed, and a master listed twice.
    void add_sample_calendar() {
        calendar_script([&](CalendarScript& s) {
            s.add_calendar("c1", "Work", "owner");
            s.calendars["c1"].time_zone = Value("Europe/Berlin");
            s.add_event("c1", parsed(R"j({"id":"m1","iCalUID":"series@example.org","summary":"Weekly",
                "start":{"dateTime":"2024-03-01T10:00:00+01:00","timeZone":"Europe/Berlin"},
                "end":{"dateTime":"2024-03-01T11:00:00+01:00","timeZone":"Europe/Berlin"},
                "recurrence":["RRULE:FREQ=WEEKLY;COUNT=5"],"reminders":{"useDefault":true}})j"));
            s.add_event("c1", parsed(R"j({"id":"m1_20240308T090000Z","iCalUID":"series@example.org",
                "recurringEventId":"m1","status":"cancelled",
                "originalStartTime":{"dateTime":"2024-03-08T10:00:00+01:00","timeZone":"Europe/Berlin"}})j"));
            s.add_event("c1", parsed(R"j({"id":"a2","iCalUID":"single@example.org","summary":"Lunch",
                "start":{"dateTime":"2024-03-02T12:00:00Z"},"end":{"dateTime":"2024-03-02T13:00:00Z"}})j"));
            s.add_event("c1", parsed(R"j({"id":"m1_20240315T090000Z","iCalUID":"series@example.org",
                "recurringEventId":"m1","summary":"Weekly (moved)",
                "start":{"dateTime":"2024-03-16T10:00:00+01:00","timeZone":"Europe/Berlin"},
                "end":{"dateTime":"2024-03-16T11:00:00+01:00","timeZone":"Europe/Berlin"},
                "originalStartTime":{"dateTime":"2024-03-15T10:00:00+01:00","timeZone":"Europe/Berlin"}})j"));
            s.add_event("c1", parsed(R"j({"id":"gone","iCalUID":"gone@example.org","status":"cancelled",
                "start":{"date":"2024-03-01"},"end":{"date":"2024-03-02"}})j"));
            s.add_event("c1", parsed(R"j({"id":"gone_20240302","iCalUID":"gone@example.org",
                "recurringEventId":"gone","originalStartTime":{"date":"2024-03-02"},
                "start":{"date":"2024-03-02"},"end":{"date":"2024-03-03"}})j"));
            // Pages of two events, so that every listing goes over several pages.
            s.page_size = 2;
        });
    }
};

TEST_F(GoogleCalendarReadTest, CalendarsAreListedByTheirRolesWithTheirDefaults) {
    calendar_script([&](CalendarScript& s) {
        Value& own = s.add_calendar("own@example.com", "Ann", "owner");
        own.as_object()->insert_or_assign("primary", Value(true));
        own.as_object()->insert_or_assign("summaryOverride", Value("  "));
        own.as_object()->insert_or_assign("dataOwner", Value("ann@example.com"));
        own.as_object()->insert_or_assign(
            "defaultReminders",
            parsed(R"j([{"method":"popup","minutes":10},{"method":"email","minutes":60}])j"));
        Value& team =
            s.add_calendar("team@group.calendar.google.com", " Team ", "writerWithoutPrivateAccess");
        team.as_object()->erase("backgroundColor");
        team.as_object()->erase("defaultReminders");
        Value& holidays = s.add_calendar("holidays", "", "reader");
        holidays.as_object()->insert_or_assign("summaryOverride", Value("Holidays"));
        holidays.as_object()->insert_or_assign("backgroundColor", Value(""));
        holidays.as_object()->insert_or_assign("hidden", Value(true));
        s.add_calendar("busy", "Busy only", "freeBusyReader");
        s.add_calendar("old", "Removed", "owner").as_object()->insert_or_assign("deleted", Value(true));
        s.add_calendar("nameless", " ", "writer").as_object()->erase("summary");
        s.page_size = 2;
    });
    const auto listed = run(calendars());
    ASSERT_TRUE(listed) << listed.error().message();
    struct Expected {
        std::string id, name, colour, owner;
        bool is_default, writable, shared;
    };
    const std::vector<Expected> expected{
        {"own@example.com", "Ann", "#9fe1e7", "ann@example.com", true, true, false},
        {"team@group.calendar.google.com", " Team ", "#4285F4", "team@group.calendar.google.com", false,
         false, true},
        {"holidays", "Holidays", "", "holidays", false, false, true},
        {"nameless", "nameless", "#9fe1e7", "nameless", false, true, true},
    };
    ASSERT_EQ(listed->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        const auto& calendar = (*listed)[i];
        EXPECT_EQ(calendar.remote.account_id, testing::gmail_account);
        EXPECT_EQ(calendar.remote.remote_id, expected[i].id);
        EXPECT_TRUE(calendar.remote.remote_rev && calendar.remote.remote_rev->starts_with("\""));
        EXPECT_EQ(calendar.name, expected[i].name);
        EXPECT_EQ(calendar.colour, expected[i].colour);
        EXPECT_EQ(calendar.owner, expected[i].owner);
        EXPECT_EQ(calendar.is_default, expected[i].is_default);
        EXPECT_EQ(calendar.writable, expected[i].writable);
        EXPECT_EQ(calendar.shared, expected[i].shared);
    }
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(json::to_text(state_->records.at("calendar-defaults:own@example.com")),
              R"j([{"method":"popup","minutes":10},{"method":"email","minutes":60}])j");
    EXPECT_EQ(json::to_text(state_->records.at("calendar-defaults:team@group.calendar.google.com")), "[]");
    EXPECT_FALSE(state_->records.contains("calendar-defaults:busy"));
    EXPECT_FALSE(state_->records.contains("calendar-defaults:old"));
    EXPECT_EQ(calendar_targets().front(), "GET users/me/calendarList?maxResults=250&showHidden=true");
}

TEST_F(GoogleCalendarReadTest, AnEntryWithoutIdFailsTheListing) {
    calendar_script([&](CalendarScript& s) { s.add_calendar("x", "X", "owner").as_object()->erase("id"); });
    const auto listed = run(calendars());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "Invalid data or provider response: Incomplete Google response");
}

TEST_F(GoogleCalendarReadTest, SynchronisationHandsOutEverySeriesAndWhatWasRemoved) {
    add_sample_calendar();
    {
        std::lock_guard lock(state_->mutex);
        state_->records.insert_or_assign("calendar-defaults:c1",
                                         parsed(R"j([{"method":"popup","minutes":30}])j"));
    }
    const auto first = run(sync(calendar_ref("c1"), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->created.size(), 2u);
    EXPECT_TRUE(first->updated.empty());
    EXPECT_TRUE(first->removed.empty());
    EXPECT_TRUE(first->checkpoint.starts_with("g1:"));

    const auto& single = first->created[0];
    const std::string etag = *calendar_state().event("c1", "a2")->find("etag")->as_string();
    EXPECT_EQ(single.remote, event_ref("c1", "a2", etag));
    EXPECT_EQ(single.uid, "single@example.org");

    const auto& series = first->created[1];
    EXPECT_EQ(series.remote.remote_id, R"j(["c1","m1"])j");
    EXPECT_EQ(series.uid, "series@example.org");
    EXPECT_EQ(
        series.ical,
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvane//Google//EN\r\n"
        "BEGIN:VEVENT\r\nUID:series@example.org\r\nDTSTART;TZID=Europe/Berlin:20240301T100000\r\n"
        "SUMMARY:Weekly\r\nDESCRIPTION:\r\nLOCATION:\r\nSTATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\n"
        "DTEND;TZID=Europe/Berlin:20240301T110000\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\nBEGIN:VALARM\r\n"
        "ACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:series@example.org\r\nDTSTART;TZID=Europe/Berlin:20240308T100000\r\n"
        "SUMMARY:\r\nDESCRIPTION:\r\nLOCATION:\r\nSTATUS:CANCELLED\r\nTRANSP:OPAQUE\r\n"
        "RECURRENCE-ID;TZID=Europe/Berlin:20240308T100000\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:series@example.org\r\nDTSTART;TZID=Europe/Berlin:20240316T100000\r\n"
        "SUMMARY:Weekly (moved)\r\nDESCRIPTION:\r\nLOCATION:\r\nSTATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\n"
        "DTEND;TZID=Europe/Berlin:20240316T110000\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240315T100000\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n");
    const auto targets = calendar_targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), "GET calendars/c1/events?maxResults=2500&singleEvents=false&showDeleted=true");
    EXPECT_GE(targets.size(), 3u);  // the listing went over several pages

    // The single event is deleted; the next synchronisation names it as removed and every other
    // series as new again.
    const auto deleted = run(remove(event_ref("c1", "a2"), false));
    ASSERT_TRUE(deleted) << deleted.error().message();
    const auto second = run(sync(calendar_ref("c1"), first->checkpoint));
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(second->created.size(), 1u);
    EXPECT_EQ(second->created[0].remote.remote_id, R"j(["c1","m1"])j");
    EXPECT_EQ(second->removed, std::vector<std::string>{R"j(["c1","a2"])j"});
    EXPECT_NE(second->checkpoint, first->checkpoint);

    // The first cursor still resolves once; another calendar's kind does not know it.
    const auto again = run(sync(calendar_ref("c1"), first->checkpoint));
    ASSERT_TRUE(again) << again.error().message();
    calendar_script([](CalendarScript& s) { s.add_calendar("c2", "Other", "owner"); });
    const auto foreign = run(sync(calendar_ref("c2"), first->checkpoint));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(),
              "Invalid data or provider response: Google checkpoint is missing; resynchronize this account");
}

TEST_F(GoogleCalendarReadTest, ReadingFailuresNameTheirCause) {
    add_sample_calendar();
    calendar_script([](CalendarScript& s) {
        s.add_calendar("nullzone", "Null", "owner");
        s.calendars["nullzone"].time_zone = Value(nullptr);
        s.add_calendar("broken", "Broken", "owner");
        s.add_event("broken", parsed(R"j({"id":"b1","summary":"no start"})j"));
    });
    struct Case {
        std::string name;
        contracts::RemoteRef calendar;
        std::optional<std::string> cursor;
        std::string message;
    };
    const std::vector<Case> cases{
        {"null calendar zone", calendar_ref("nullzone"), std::nullopt,
         "Invalid data or provider response: Invalid Google calendar timezone"},
        {"malformed cursor", calendar_ref("c1"), "g1:xyz",
         "Invalid data or provider response: Invalid Google checkpoint"},
        {"foreign account",
         contracts::RemoteRef{
             .account_id = *contracts::LocalId::from_row_id(9), .remote_id = "c1", .remote_rev = {}},
         std::nullopt, "Permission denied"},
        {"empty calendar id", calendar_ref(""), std::nullopt,
         "Invalid data or provider response: Invalid Google resource reference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(sync(c.calendar, c.cursor));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }

    // An event the converter refuses is named with its refusal; the listing stands, and the event is
    // not taken for removed by the next one.
    const auto refused = run(sync(calendar_ref("broken"), std::nullopt));
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_TRUE(refused->created.empty());
    ASSERT_EQ(refused->refused.size(), 1u);
    EXPECT_EQ(refused->refused.front().remote.remote_id, R"j(["broken","b1"])j");
    EXPECT_EQ(refused->refused.front().error.message(),
              "Invalid data or provider response: Incomplete Google response");
    const auto again = run(sync(calendar_ref("broken"), refused->checkpoint));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->removed.empty());
    const auto fetched = run(fetch(event_ref("broken", "b1")));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), refused->refused.front().error);
}

TEST_F(GoogleCalendarReadTest, FetchAnswersTheWholeSeriesOfAMaster) {
    add_sample_calendar();
    const auto synced = run(sync(calendar_ref("c1"), std::nullopt));
    ASSERT_TRUE(synced) << synced.error().message();
    const auto fetched = run(fetch(event_ref("c1", "m1")));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(*fetched, synced->created[1].ical);
    const auto exported_text = run(exported(event_ref("c1", "m1")));
    ASSERT_TRUE(exported_text) << exported_text.error().message();
    EXPECT_EQ(*exported_text, *fetched);
    const auto targets = calendar_targets();
    EXPECT_NE(std::ranges::find(targets,
                                "GET calendars/c1/events?maxResults=2500&singleEvents=false&showDeleted=true&"
                                "iCalUID=series%40example.org"),
              targets.end());

    struct Case {
        std::string name;
        contracts::RemoteRef event;
        std::string message;
    };
    const std::vector<Case> cases{
        {"detached instance", event_ref("c1", "m1_20240315T090000Z"), "Item not found"},
        {"cancelled series", event_ref("c1", "gone"), "Item not found"},
        {"unknown event", event_ref("c1", "nothing"), "Item not found"},
        {"same ids written otherwise",
         contracts::RemoteRef{
             .account_id = testing::gmail_account, .remote_id = R"j(["c1", "m1"])j", .remote_rev = {}},
         "Item not found"},
        {"not a pair", calendar_ref("m1"),
         "Invalid data or provider response: Invalid Google resource reference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(fetch(c.event));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

}  // namespace
}  // namespace quorvane::google
