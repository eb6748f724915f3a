// Google event resources and iCalendar text, both ways: golden pairs per shape, refusals with their
// texts, and round trips that the transfer comparison must accept.

#include "json_text.hpp"

#include "quorvane/google/calendar.hpp"
#include "quorvane/google/readers.hpp"

#include <quorvane/ical/parse.hpp>
#include <quorvane/ical/transfer.hpp>
#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::google::calendar {
namespace {

using json::Value;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

struct LinesCase {
    std::string name;
    std::string event;  // the Google resource
    std::string defaults = "[]";
    std::optional<std::string> zone;
    std::vector<std::string> lines;
};

TEST(GoogleEventLines, EachShapeGivesItsGoldenLines) {
    const std::vector<LinesCase> cases{
        {"zoned series master with an exclusion",
         R"j({"id":"m1","status":"confirmed","summary":"Weekly","start":{"dateTime":"2024-03-01T10:00:00+01:00",
             "timeZone":"Europe/Berlin"},"end":{"dateTime":"2024-03-01T11:00:00+01:00","timeZone":"Europe/Berlin"},
             "recurrence":["RRULE:FREQ=WEEKLY;COUNT=5","EXDATE;TZID=Europe/Berlin:20240315T100000"]})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART;TZID=Europe/Berlin:20240301T100000", "SUMMARY:Weekly",
          "DESCRIPTION:", "LOCATION:", "STATUS:CONFIRMED", "TRANSP:OPAQUE",
          "DTEND;TZID=Europe/Berlin:20240301T110000", "RRULE:FREQ=WEEKLY;COUNT=5",
          "EXDATE;TZID=Europe/Berlin:20240315T100000"}},
        {"cancelled occurrence of that series",
         R"j({"id":"m1_20240308T090000Z","status":"cancelled","recurringEventId":"m1",
             "originalStartTime":{"dateTime":"2024-03-08T10:00:00+01:00","timeZone":"Europe/Berlin"}})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART;TZID=Europe/Berlin:20240308T100000",
          "SUMMARY:", "DESCRIPTION:", "LOCATION:", "STATUS:CANCELLED", "TRANSP:OPAQUE",
          "RECURRENCE-ID;TZID=Europe/Berlin:20240308T100000"}},
        {"moved occurrence",
         R"j({"id":"m1_20240322T090000Z","recurringEventId":"m1","summary":"Weekly (moved)",
             "start":{"dateTime":"2024-03-23T12:00:00+01:00","timeZone":"Europe/Berlin"},
             "end":{"dateTime":"2024-03-23T13:00:00+01:00","timeZone":"Europe/Berlin"},
             "originalStartTime":{"dateTime":"2024-03-22T10:00:00+01:00","timeZone":"Europe/Berlin"}})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART;TZID=Europe/Berlin:20240323T120000", "SUMMARY:Weekly (moved)",
          "DESCRIPTION:", "LOCATION:", "STATUS:CONFIRMED", "TRANSP:OPAQUE",
          "DTEND;TZID=Europe/Berlin:20240323T130000", "RECURRENCE-ID;TZID=Europe/Berlin:20240322T100000"}},
        {"all-day series whose UTC end becomes the local date",
         R"j({"start":{"date":"2024-03-01"},"end":{"date":"2024-03-02"},"summary":"Holiday",
             "recurrence":["RRULE:FREQ=DAILY;UNTIL=20240310T225959Z"]})j",
         "[]",
         "Europe/Berlin",
         {"UID:u1@example.org", "DTSTART;VALUE=DATE:20240301", "SUMMARY:Holiday",
          "DESCRIPTION:", "LOCATION:", "STATUS:CONFIRMED", "TRANSP:OPAQUE", "DTEND;VALUE=DATE:20240302",
          "RRULE:FREQ=DAILY;UNTIL=20240310"}},
        {"all-day UTC end one second later falls on the next local day",
         R"j({"start":{"date":"2024-03-01","timeZone":"Europe/Berlin"},"end":{"date":"2024-03-02"},
             "recurrence":["RRULE:FREQ=DAILY;UNTIL=20240310T235959Z;INTERVAL=2","RRULE:FREQ=YEARLY;UNTIL=20250301"]})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART;VALUE=DATE:20240301", "SUMMARY:", "DESCRIPTION:", "LOCATION:",
          "STATUS:CONFIRMED", "TRANSP:OPAQUE", "DTEND;VALUE=DATE:20240302",
          "RRULE:FREQ=DAILY;UNTIL=20240311;INTERVAL=2", "RRULE:FREQ=YEARLY;UNTIL=20250301"}},
        {"people, popup and e-mail reminders, conference link and attachment",
         R"j({"start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T10:00:00Z"},
             "summary":"a,b;c","description":"line\nnext","location":"Hall\\East","status":"tentative",
             "transparency":"transparent",
             "organizer":{"email":"ann@example.org","displayName":"Ann \"A\"\nB"},
             "attendees":[{"email":"bob@example.org","displayName":"Bob","responseStatus":"accepted"},
                          {"email":"eve@example.org","optional":true,"responseStatus":"needsAction"},
                          {"email":"kim@example.org","responseStatus":"declined"},
                          {"email":"lou@example.org","responseStatus":"tentative"}],
             "reminders":{"useDefault":false,"overrides":[{"method":"email","minutes":60},{"method":"popup","minutes":0},
                          {"method":"popup","minutes":40320}]},
             "hangoutLink":"https://meet.example/abc-defg-hij",
             "attachments":[{"fileUrl":"https://drive.example/f","mimeType":"text/plain; charset=utf-8"},
                            {"fileUrl":"https://drive.example/g"},{"title":"no url"}]})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org",
          "DTSTART:20240301T090000Z",
          "SUMMARY:a\\,b\\;c",
          "DESCRIPTION:line\\nnext",
          "LOCATION:Hall\\\\East",
          "STATUS:TENTATIVE",
          "TRANSP:TRANSPARENT",
          "DTEND:20240301T100000Z",
          "ORGANIZER;CN=\"Ann ^'A^'^nB\":mailto:ann@example.org",
          "ATTENDEE;CN=\"Bob\";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:bob@example.org",
          "ATTENDEE;CN=\"\";ROLE=OPT-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:eve@example.org",
          "ATTENDEE;CN=\"\";ROLE=REQ-PARTICIPANT;PARTSTAT=DECLINED;RSVP=TRUE:mailto:kim@example.org",
          "ATTENDEE;CN=\"\";ROLE=REQ-PARTICIPANT;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:lou@example.org",
          "BEGIN:VALARM",
          "ACTION:DISPLAY",
          "DESCRIPTION:Reminder",
          "TRIGGER:-PT0M",
          "END:VALARM",
          "BEGIN:VALARM",
          "ACTION:DISPLAY",
          "DESCRIPTION:Reminder",
          "TRIGGER:-PT40320M",
          "END:VALARM",
          "URL:https://meet.example/abc-defg-hij",
          "ATTACH;FMTTYPE=text/plain charset=utf-8:https://drive.example/f",
          "ATTACH;FMTTYPE=:https://drive.example/g"}},
        {"Meet conference: its link is the URL, its dial-in entry points are not carried",
         R"j({"start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T10:00:00Z"},
             "hangoutLink":"https://meet.google.com/aaa-bbbb-ccc",
             "conferenceData":{"conferenceId":"aaa-bbbb-ccc",
               "conferenceSolution":{"key":{"type":"hangoutsMeet"},"name":"Google Meet","iconUri":"https://x.example/i.png"},
               "entryPoints":[{"entryPointType":"video","uri":"https://meet.google.com/aaa-bbbb-ccc","label":"meet.google.com/aaa-bbbb-ccc"},
                              {"entryPointType":"phone","uri":"tel:+1-555-0100","label":"+1 555-0100","pin":"123456","regionCode":"US"},
                              {"entryPointType":"more","uri":"https://tel.meet/aaa-bbbb-ccc?pin=123456"}]}})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART:20240301T090000Z",
          "SUMMARY:", "DESCRIPTION:", "LOCATION:", "STATUS:CONFIRMED", "TRANSP:OPAQUE",
          "DTEND:20240301T100000Z", "URL:https://meet.google.com/aaa-bbbb-ccc"}},
        {"add-on conference without a Meet link gives no URL",
         R"j({"start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T10:00:00Z"},
             "conferenceData":{"conferenceId":"98765","conferenceSolution":{"key":{"type":"addOn"},"name":"Other"},
               "entryPoints":[{"entryPointType":"video","uri":"https://other.example/j/98765"}]}})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART:20240301T090000Z", "SUMMARY:", "DESCRIPTION:", "LOCATION:",
          "STATUS:CONFIRMED", "TRANSP:OPAQUE", "DTEND:20240301T100000Z"}},
        {"a conference link holding a line break is left out",
         R"j({"start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T10:00:00Z"},
             "hangoutLink":"https://meet.google.com/x\r\nATTENDEE:mailto:eve@example.org"})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART:20240301T090000Z", "SUMMARY:", "DESCRIPTION:", "LOCATION:",
          "STATUS:CONFIRMED", "TRANSP:OPAQUE", "DTEND:20240301T100000Z"}},
        {"calendar defaults instead of overrides; zero length has no end",
         R"j({"start":{"dateTime":"2024-03-01T10:00:00+01:00"},"end":{"dateTime":"2024-03-01T09:00:00Z"},
             "reminders":{"useDefault":true,"overrides":[{"method":"popup","minutes":5}]}})j",
         R"j([{"method":"popup","minutes":30},{"method":"email","minutes":10}])j",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART:20240301T090000Z",
          "SUMMARY:", "DESCRIPTION:", "LOCATION:", "STATUS:CONFIRMED", "TRANSP:OPAQUE", "BEGIN:VALARM",
          "ACTION:DISPLAY", "DESCRIPTION:Reminder", "TRIGGER:-PT30M", "END:VALARM"}},
        {"unspecified end and a GMT offset zone",
         R"j({"start":{"dateTime":"2024-03-01T10:00:00+05:00","timeZone":"GMT+05:00"},
             "end":{"dateTime":"2024-03-01T11:00:00+05:00"},"endTimeUnspecified":true})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART;TZID=Etc/GMT-5:20240301T100000",
          "SUMMARY:", "DESCRIPTION:", "LOCATION:", "STATUS:CONFIRMED", "TRANSP:OPAQUE"}},
        {"single event in the repeated hour, and a zone Google invents, fall back to UTC",
         R"j({"start":{"dateTime":"2024-10-27T02:30:00+01:00","timeZone":"Europe/Berlin"},
             "end":{"dateTime":"2024-10-27T03:30:00+01:00","timeZone":"GMT+05:30"}})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART:20241027T013000Z", "SUMMARY:", "DESCRIPTION:", "LOCATION:",
          "STATUS:CONFIRMED", "TRANSP:OPAQUE", "DTEND:20241027T023000Z"}},
        {"UTC named as a zone is written as UTC, for a series too",
         R"j({"start":{"dateTime":"2024-03-01T09:00:00Z","timeZone":"UTC"},"recurrence":["RRULE:FREQ=DAILY;COUNT=2"]})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART:20240301T090000Z", "SUMMARY:", "DESCRIPTION:", "LOCATION:",
          "STATUS:CONFIRMED", "TRANSP:OPAQUE", "RRULE:FREQ=DAILY;COUNT=2"}},
        {"series starting in the first of the repeated hours keeps its zone",
         R"j({"start":{"dateTime":"2024-10-27T02:30:00+02:00","timeZone":"Europe/Berlin"},
             "recurrence":["RRULE:FREQ=DAILY;COUNT=2"]})j",
         "[]",
         std::nullopt,
         {"UID:u1@example.org", "DTSTART;TZID=Europe/Berlin:20241027T023000", "SUMMARY:", "DESCRIPTION:",
          "LOCATION:", "STATUS:CONFIRMED", "TRANSP:OPAQUE", "RRULE:FREQ=DAILY;COUNT=2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value event = parsed(c.event);
        const Value defaults = parsed(c.defaults);
        auto lines = event_lines(event, "u1@example.org", *defaults.as_array(), c.zone);
        ASSERT_TRUE(lines) << lines.error().message();
        EXPECT_EQ(joined(*lines), joined(c.lines));
    }
}

struct RefusalCase {
    std::string name;
    std::string event;  // a Google resource, or iCalendar text
    std::string message;
};

TEST(GoogleEventLines, RefusesWhatItCannotWriteFaithfully) {
    const std::vector<RefusalCase> cases{
        {"no start", R"j({"summary":"x"})j", "Invalid data or provider response: Incomplete Google response"},
        {"empty date-time", R"j({"start":{"dateTime":""}})j",
         "Invalid data or provider response: Incomplete Google response"},
        {"impossible date", R"j({"start":{"date":"2024-02-30"}})j",
         "Invalid data or provider response: Invalid Google calendar date"},
        {"unreadable time", R"j({"start":{"dateTime":"tomorrow"}})j",
         "Invalid data or provider response: Invalid Google calendar time"},
        {"series in an unknown zone",
         R"j({"start":{"dateTime":"2024-03-01T10:00:00+05:30","timeZone":"GMT+05:30"},"recurrence":["RRULE:FREQ=DAILY"]})j",
         "Not supported: Google recurrence with an unrecognized timezone"},
        {"series starting in the second of the repeated hours",
         R"j({"start":{"dateTime":"2024-10-27T02:30:00+01:00","timeZone":"Europe/Berlin"},"recurrence":["RRULE:FREQ=DAILY"]})j",
         "Not supported: Google recurrence starting in the second occurrence of a daylight-saving overlap"},
        {"foreign rule prefix", R"j({"start":{"date":"2024-03-01"},"recurrence":["X-RULE:FREQ=DAILY"]})j",
         "Invalid data or provider response: Invalid Google recurrence"},
        {"rule with a line feed",
         R"j({"start":{"date":"2024-03-01"},"recurrence":["RRULE:FREQ=DAILY\nX:1"]})j",
         "Invalid data or provider response: Invalid Google recurrence"},
        {"rule that is not text", R"j({"start":{"date":"2024-03-01"},"recurrence":[7]})j",
         "Invalid data or provider response: Invalid Google recurrence"},
        {"all-day rule end with a short date",
         R"j({"start":{"date":"2024-03-01","timeZone":"UTC"},"recurrence":["RRULE:FREQ=DAILY;UNTIL=2024031T225959Z"]})j",
         "Invalid data or provider response: Invalid Google all-day recurrence end"},
        {"all-day rule end without a zone",
         R"j({"start":{"date":"2024-03-01"},"recurrence":["RRULE:FREQ=DAILY;UNTIL=20240310T225959Z"]})j",
         "Invalid data or provider response: Unknown Google all-day recurrence timezone"},
        {"popup four weeks and a minute ahead",
         R"j({"start":{"date":"2024-03-01"},"reminders":{"overrides":[{"method":"popup","minutes":40321}]}})j",
         "Invalid data or provider response: Invalid Google reminder"},
        {"popup with a negative count",
         R"j({"start":{"date":"2024-03-01"},"reminders":{"overrides":[{"method":"popup","minutes":-5}]}})j",
         "Invalid data or provider response: Invalid Google reminder"},
        {"attendee without address", R"j({"start":{"date":"2024-03-01"},"attendees":[{"displayName":"X"}]})j",
         "Invalid data or provider response: Incomplete Google response"},
        {"attendee address with a line break",
         R"j({"start":{"date":"2024-03-01"},"attendees":[{"email":"a@b\r\nX-INJECTED:1"}]})j",
         "Invalid data or provider response: Invalid Google attendee"},
        {"organizer with an empty address", R"j({"start":{"date":"2024-03-01"},"organizer":{"email":""}})j",
         "Invalid data or provider response: Incomplete Google response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = event_lines(parsed(c.event), "u1@example.org", {}, std::nullopt);
        ASSERT_FALSE(lines);
        EXPECT_EQ(lines.error().message(), c.message);
    }
}

const std::string berlin_zone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

std::string calendar_of(const std::string& inside) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + inside + "END:VCALENDAR\r\n";
}

struct BodyCase {
    std::string name;
    std::string ical;
    std::string body;  // the expected JSON
};

TEST(GoogleEventBody, EachShapeGivesItsGoldenBody) {
    const std::vector<BodyCase> cases{
        {"zoned series with exclusion, people and alarms",
         calendar_of(
             "X-WR-TIMEZONE:Europe/Berlin\r\n" + berlin_zone +
             "BEGIN:VEVENT\r\nUID:s1@example.org\r\nDTSTAMP:20240101T000000Z\r\n"
             "DTSTART;TZID=Europe/Berlin:20240301T100000\r\nDTEND;TZID=Europe/Berlin:20240301T110000\r\n"
             "SUMMARY:Weekly\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\nEXDATE;TZID=Europe/Berlin:20240315T100000\r\n"
             "ORGANIZER;CN=Ann:mailto:ann@example.org\r\n"
             "ATTENDEE;CN=Bob;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
             "ATTENDEE;ROLE=NON-PARTICIPANT:mailto:eve@example.org\r\n"
             "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:kim@example.org\r\n"
             "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
             "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Week\r\nTRIGGER:-PT40320M\r\nEND:VALARM\r\n"
             "END:VEVENT\r\n"),
         R"j({"summary":"Weekly","description":"","location":"",
             "start":{"dateTime":"2024-03-01T09:00:00+00:00","timeZone":"Europe/Berlin"},
             "end":{"dateTime":"2024-03-01T10:00:00+00:00","timeZone":"Europe/Berlin"},
             "attendees":[{"email":"bob@example.org","displayName":"Bob","optional":false,"responseStatus":"accepted"},
                          {"email":"eve@example.org","displayName":null,"optional":true,"responseStatus":"needsAction"},
                          {"email":"kim@example.org","displayName":null,"optional":true,"responseStatus":"tentative"}],
             "recurrence":["RRULE:FREQ=WEEKLY;COUNT=5","EXDATE;TZID=Europe/Berlin:20240315T100000"],
             "status":"confirmed","transparency":"opaque",
             "reminders":{"useDefault":false,"overrides":[{"method":"popup","minutes":15},{"method":"popup","minutes":40320}]},
             "organizer":{"email":"ann@example.org","displayName":"Ann"}})j"},
        {"all-day, free, cancelled, no alarms",
         calendar_of("BEGIN:VEVENT\r\nUID:d1@example.org\r\nDTSTART;VALUE=DATE:20240301\r\n"
                     "DTEND;VALUE=DATE:20240302\r\nSUMMARY:Off\r\nTRANSP:TRANSPARENT\r\nSTATUS:CANCELLED\r\n"
                     "DESCRIPTION:a\\, b\\nc\r\nLOCATION:Home\r\nEND:VEVENT\r\n"),
         R"j({"summary":"Off","description":"a, b\nc","location":"Home","start":{"date":"2024-03-01"},
             "end":{"date":"2024-03-02"},"attendees":[],"recurrence":[],"status":"cancelled",
             "transparency":"transparent","reminders":{"useDefault":false,"overrides":[]}})j"},
        // The reader takes an event's name in any letter case, and so its rule.
        {"event named in another letter case",
         calendar_of("BEGIN:Vevent\r\nUID:c1@example.org\r\nDTSTART:20240301T090000Z\r\nDURATION:PT30M\r\n"
                     "RRULE:FREQ=DAILY;COUNT=3\r\nEND:Vevent\r\n"),
         R"j({"summary":"","description":"","location":"",
             "start":{"dateTime":"2024-03-01T09:00:00+00:00","timeZone":"UTC"},
             "end":{"dateTime":"2024-03-01T09:30:00+00:00","timeZone":"UTC"},
             "attendees":[],"recurrence":["RRULE:FREQ=DAILY;COUNT=3"],"status":"confirmed","transparency":"opaque",
             "reminders":{"useDefault":false,"overrides":[]}})j"},
        {"UTC times, tentative, a declined attendee, a URL",
         calendar_of("BEGIN:VEVENT\r\nUID:t1@example.org\r\nDTSTART:20240301T090000Z\r\nDURATION:PT30M\r\n"
                     "STATUS:TENTATIVE\r\nURL:https://example.org/x\r\n"
                     "ATTENDEE;CN=\"Lou ^'L^'\";PARTSTAT=DECLINED:mailto:lou@example.org\r\nEND:VEVENT\r\n"),
         R"j({"summary":"","description":"","location":"",
             "start":{"dateTime":"2024-03-01T09:00:00+00:00","timeZone":"UTC"},
             "end":{"dateTime":"2024-03-01T09:30:00+00:00","timeZone":"UTC"},
             "attendees":[{"email":"lou@example.org","displayName":"Lou \"L\"","optional":false,"responseStatus":"declined"}],
             "recurrence":[],"status":"tentative","transparency":"opaque",
             "reminders":{"useDefault":false,"overrides":[]}})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto converted = event_body(c.ical);
        ASSERT_TRUE(converted) << converted.error().message();
        EXPECT_EQ(json::to_text(converted->body), json::to_text(parsed(c.body)));
    }
}

TEST(GoogleEventBody, RefusesContentGoogleCannotHold) {
    const std::string head = "BEGIN:VEVENT\r\nUID:r1@example.org\r\nDTSTART:20240301T090000Z\r\n";
    const std::string alarm =
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
    std::string six_alarms;
    for (int i = 0; i < 6; ++i)
        six_alarms += alarm;
    const std::vector<RefusalCase> cases{
        {"series with a detached instance",
         calendar_of(head + "RRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n" + head +
                     "RECURRENCE-ID:20240302T090000Z\r\nEND:VEVENT\r\n"),
         "Not supported: Editing or importing a Google series with detached exceptions"},
        {"detached instance alone", calendar_of(head + "RECURRENCE-ID:20240302T090000Z\r\nEND:VEVENT\r\n"),
         "Not supported: Editing or importing a Google series with detached exceptions"},
        {"attachment", calendar_of(head + "ATTACH:https://example.org/a.pdf\r\nEND:VEVENT\r\n"),
         "Not supported: Adding calendar attachments through Google Drive"},
        {"delegated attendee",
         calendar_of(head + "ATTENDEE;PARTSTAT=DELEGATED:mailto:a@example.org\r\nEND:VEVENT\r\n"),
         "Not supported: Delegated Google attendance"},
        {"six alarms", calendar_of(head + six_alarms + "END:VEVENT\r\n"),
         "Not supported: Google supports up to five reminders within four weeks"},
        {"alarm too early",
         calendar_of(head + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\nTRIGGER:-PT40321M\r\nEND:"
                            "VALARM\r\nEND:VEVENT\r\n"),
         "Not supported: Google supports up to five reminders within four weeks"},
        {"alarm after the start",
         calendar_of(head + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\nTRIGGER:PT5M\r\nEND:"
                            "VALARM\r\nEND:VEVENT\r\n"),
         "Not supported: Google supports up to five reminders within four weeks"},
        {"calendar name", calendar_of("X-WR-CALNAME:Work\r\n" + head + "END:VEVENT\r\n"),
         "Not supported: This calendar property cannot be represented by Google safely"},
        {"categories", calendar_of(head + "CATEGORIES:A\r\nEND:VEVENT\r\n"),
         "Not supported: This calendar property cannot be represented by Google safely"},
        {"lower-case property name", calendar_of(head + "summary:x\r\nEND:VEVENT\r\n"),
         "Not supported: This calendar property cannot be represented by Google safely"},
        {"rule with a parameter",
         calendar_of(head + "RRULE;X-NOTE=kept:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n"),
         "Not supported: This calendar property cannot be represented by Google safely"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto converted = event_body(c.event);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().message(), c.message);
    }
    // Five alarms pass.
    EXPECT_TRUE(event_body(calendar_of(head + alarm + alarm + alarm + alarm + alarm + "END:VEVENT\r\n")));
}

TEST(GoogleEventBody, ZoneNamesOutsideTheDatabaseAreRefused) {
    auto document =
        ical::parse(calendar_of("BEGIN:VEVENT\r\nUID:z@x\r\nDTSTART:20240301T090000Z\r\nEND:VEVENT\r\n"),
                    ical::TimeZone::utc());
    ASSERT_TRUE(document);
    ical::IcalEvent event = document->events.front();
    event.tz = "GMT+05:00";
    auto time = event_time(event, event.start);
    ASSERT_FALSE(time);
    EXPECT_EQ(time.error().message(), "Not supported: Writing a non-IANA Google timezone");
    event.tz = "America/New_York";
    time = event_time(event, event.start);
    ASSERT_TRUE(time);
    EXPECT_EQ(json::to_text(*time),
              R"j({"dateTime":"2024-03-01T09:00:00+00:00","timeZone":"America/New_York"})j");
}

// Text written to Google and read back is the same event by the transfer comparison: Google keeps the
// body as sent and adds its own members.
TEST(GoogleEventRoundTrip, WrittenAndReadBackEventsMatchTheirSource) {
    const std::vector<std::string> sources{
        calendar_of(
            berlin_zone +
            "BEGIN:VEVENT\r\nUID:rt1@example.org\r\nDTSTAMP:20240101T000000Z\r\n"
            "DTSTART;TZID=Europe/Berlin:20240301T100000\r\nDTEND;TZID=Europe/Berlin:20240301T110000\r\n"
            "SUMMARY:Weekly\\, with care\r\nLOCATION:Room 4\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n"
            "EXDATE;TZID=Europe/Berlin:20240315T100000\r\nEND:VEVENT\r\n"),
        calendar_of("BEGIN:VEVENT\r\nUID:rt2@example.org\r\nDTSTART;VALUE=DATE:20240301\r\n"
                    "DTEND;VALUE=DATE:20240303\r\nSUMMARY:Trip\r\nTRANSP:TRANSPARENT\r\nRRULE:FREQ=YEARLY\r\n"
                    "END:VEVENT\r\n"),
        calendar_of(
            "BEGIN:VEVENT\r\nUID:rt3@example.org\r\nDTSTART:20240301T120000Z\r\nDTEND:20240301T130000Z\r\n"
            "SUMMARY:Meeting\r\nDESCRIPTION:Agenda\\nfollows\r\nSTATUS:TENTATIVE\r\n"
            "ORGANIZER;CN=Ann:mailto:ann@example.org\r\n"
            "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:bob@example.org\r\n"
            "ATTENDEE;CN=Eve;ROLE=OPT-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:eve@example.org\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
            "END:VEVENT\r\n"),
        calendar_of("BEGIN:VEVENT\r\nUID:rt4@example.org\r\nDTSTART:20240301T070000Z\r\nDURATION:PT30M\r\n"
                    "SUMMARY:Stand-up\r\nRRULE:FREQ=DAILY;UNTIL=20240320T070000Z\r\n"
                    "EXDATE:20240303T070000Z,20240304T070000Z\r\nEND:VEVENT\r\n"),
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source);
        auto converted = event_body(source);
        ASSERT_TRUE(converted) << converted.error().message();
        Value stored = converted->body;
        stored.as_object()->insert_or_assign("id", Value("e1"));
        stored.as_object()->insert_or_assign("iCalUID", Value(converted->uid));
        stored.as_object()->insert_or_assign("etag", Value("\"1\""));
        auto lines = event_lines(stored, converted->uid, {}, std::string("Europe/Berlin"));
        ASSERT_TRUE(lines) << lines.error().message();
        const std::string read_back = canonical(*lines, "VEVENT");
        auto same = ical::transfer::transfer_matches(source, read_back);
        ASSERT_TRUE(same) << same.error().message();
        EXPECT_TRUE(*same) << read_back;

        // And the read-back text gives Google the same body again.
        auto again = event_body(read_back);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(json::to_text(again->body), json::to_text(converted->body));
    }
}

}  // namespace
}  // namespace quorvane::google::calendar
