#include "quorvane/jmap/calendar.hpp"
#include "quorvane/jmap/jscalendar.hpp"

#include <quorvane/ical/parse.hpp>
#include <quorvane/ical/transfer.hpp>
#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::jmap {
namespace {

using contracts::ProviderError;

json::Value parse_json(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

std::string calendar(std::string_view body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + std::string(body) +
           "END:VCALENDAR\r\n";
}

const char* const berlin_vtimezone =
    "BEGIN:VTIMEZONE\r\nTZID:Custom Berlin\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

const char* const utc_vtimezone =
    "BEGIN:VTIMEZONE\r\nTZID:Coordinated\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
    "TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

struct Shape {
    const char* name;
    std::string text;
};

// Every shape the calendar formats read, each as one resource.
std::vector<Shape> shapes() {
    return {
        {"zoned_with_people_and_alarm",
         calendar("BEGIN:VEVENT\r\nUID:zoned-1\r\nDTSTAMP:20240101T000000Z\r\n"
                  "DTSTART;TZID=Europe/Berlin:20240510T090000\r\nDTEND;TZID=Europe/Berlin:20240510T103000\r\n"
                  "SUMMARY:Planning\r\nDESCRIPTION:Line one\\nline two\r\nLOCATION:Room 4\\, east\r\n"
                  "ORGANIZER;CN=\"Boss, The\":mailto:boss@example.com\r\n"
                  "ATTENDEE;CN=Ann;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
                  "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE;RSVP=TRUE;CUTYPE=INDIVIDUAL:mailto:Bob@"
                  "Example.com\r\n"
                  "ATTENDEE;ROLE=NON-PARTICIPANT;PARTSTAT=DECLINED:mailto:cy@example.com\r\n"
                  "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Soon\r\nEND:VALARM\r\n"
                  "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=START:PT5M\r\nDESCRIPTION:Late\r\nEND:"
                  "VALARM\r\n"
                  "END:VEVENT\r\n")},
        {"utc_with_duration",
         calendar("BEGIN:VEVENT\r\nUID:utc-1\r\nDTSTART:20240301T120000Z\r\nDURATION:PT1H30M\r\n"
                  "SUMMARY:Call\r\nSTATUS:TENTATIVE\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n")},
        {"floating",
         calendar("BEGIN:VEVENT\r\nUID:floating-1\r\nDTSTART:20240301T080000\r\nDTEND:20240301T090000\r\n"
                  "SUMMARY:Breakfast\r\nEND:VEVENT\r\n")},
        {"all_day",
         calendar("BEGIN:VEVENT\r\nUID:day-1\r\nDTSTART;VALUE=DATE:20240704\r\nDTEND;VALUE=DATE:20240706\r\n"
                  "SUMMARY:Holiday\r\nEND:VEVENT\r\n")},
        {"all_day_without_end",
         calendar(
             "BEGIN:VEVENT\r\nUID:day-2\r\nDTSTART;VALUE=DATE:20240704\r\nSUMMARY:Marker\r\nEND:VEVENT\r\n")},
        {"windows_zone_name",
         calendar(
             "BEGIN:VEVENT\r\nUID:windows-1\r\nDTSTART;TZID=\"W. Europe Standard Time\":20240115T140000\r\n"
             "DTEND;TZID=\"W. Europe Standard Time\":20240115T150000\r\nSUMMARY:Exchange\r\n"
             "RRULE:FREQ=WEEKLY;COUNT=4;BYDAY=MO\r\nEND:VEVENT\r\n")},
        {"embedded_european_zone",
         calendar(std::string(berlin_vtimezone) +
                  "BEGIN:VEVENT\r\nUID:embedded-1\r\nDTSTART;TZID=Custom Berlin:20240610T100000\r\n"
                  "DTEND;TZID=Custom Berlin:20240610T110000\r\nSUMMARY:Embedded\r\n"
                  "RRULE:FREQ=DAILY;UNTIL=20240615T080000Z\r\n"
                  "EXDATE;TZID=Custom Berlin:20240612T100000\r\nEND:VEVENT\r\n")},
        {"embedded_utc_zone",
         calendar(std::string(utc_vtimezone) +
                  "BEGIN:VEVENT\r\nUID:embedded-2\r\nDTSTART;TZID=Coordinated:20240610T100000\r\n"
                  "DTEND;TZID=Coordinated:20240610T110000\r\nSUMMARY:Embedded UTC\r\nEND:VEVENT\r\n")},
        {"end_in_another_zone",
         calendar("BEGIN:VEVENT\r\nUID:flight-1\r\nDTSTART;TZID=Europe/Amsterdam:20240801T100000\r\n"
                  "DTEND;TZID=America/New_York:20240801T123000\r\nSUMMARY:Flight\r\nEND:VEVENT\r\n")},
        {"series_with_exceptions_and_cancelled_instance",
         calendar(
             "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTART;TZID=Europe/London:20240102T090000\r\n"
             "DURATION:PT30M\r\nSUMMARY:Stand-up\r\nDESCRIPTION:Daily\r\n"
             "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TU,TH;UNTIL=20240331T235959Z;WKST=MO\r\n"
             "EXDATE;TZID=Europe/London:20240104T090000,20240109T090000\r\n"
             "EXDATE:20240111T090000Z\r\nRDATE;TZID=Europe/London:20240106T100000\r\nEND:VEVENT\r\n"
             "BEGIN:VEVENT\r\nUID:series-1\r\nRECURRENCE-ID;TZID=Europe/London:20240116T090000\r\n"
             "DTSTART;TZID=Europe/London:20240116T100000\r\nDURATION:PT45M\r\nSUMMARY:Stand-up (moved)\r\n"
             "END:VEVENT\r\n"
             "BEGIN:VEVENT\r\nUID:series-1\r\nRECURRENCE-ID:20240118T090000Z\r\n"
             "DTSTART;TZID=Europe/London:20240118T090000\r\nDURATION:PT30M\r\nSUMMARY:Stand-up\r\n"
             "STATUS:CANCELLED\r\nDESCRIPTION:Daily\r\nEND:VEVENT\r\n")},
        {"all_day_series_with_override",
         calendar(
             "BEGIN:VEVENT\r\nUID:series-2\r\nDTSTART;VALUE=DATE:20240101\r\nDTEND;VALUE=DATE:20240102\r\n"
             "SUMMARY:Bins\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=1,-1;COUNT=6\r\nEXDATE;VALUE=DATE:20240131\r\n"
             "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:series-2\r\nRECURRENCE-ID;VALUE=DATE:20240201\r\n"
             "DTSTART;VALUE=DATE:20240202\r\nDTEND;VALUE=DATE:20240203\r\nSUMMARY:Bins (late)\r\n"
             "END:VEVENT\r\n")},
        {"attachments",
         calendar(
             "BEGIN:VEVENT\r\nUID:attach-1\r\nDTSTART:20240301T120000Z\r\nSUMMARY:Files\r\n"
             "ATTACH;FMTTYPE=application/pdf;FILENAME=agenda.pdf:https://files.example.com/agenda.pdf\r\n"
             "ATTACH;FMTTYPE=text/plain;ENCODING=BASE64;VALUE=BINARY;X-FILENAME=notes.txt:aGVsbG8=\r\n"
             "ATTACH:https://files.example.com/plain\r\nEND:VEVENT\r\n")},
        {"online_meetings",
         calendar(
             "BEGIN:VEVENT\r\nUID:meet-1\r\nDTSTART:20240301T120000Z\r\nSUMMARY:Video\r\n"
             "CONFERENCE;VALUE=URI;FEATURE=VIDEO,AUDIO;LABEL=\"Join: room\":https://meet.example.com/r/1\r\n"
             "END:VEVENT\r\n")},
        {"workspace_meeting_room",
         calendar("BEGIN:VEVENT\r\nUID:meet-2\r\nDTSTART:20240301T120000Z\r\nSUMMARY:Room\r\n"
                  "URL:https://meet.vantrel.example/room-7\r\nX-VANTREL-MEET-ROOM:room-7\r\nEND:VEVENT\r\n")},
        {"extra_properties",
         calendar("BEGIN:VEVENT\r\nUID:extra-1\r\nDTSTART:20240301T120000Z\r\nSUMMARY:Extras\r\n"
                  "CATEGORIES:Work,Travel\r\nCLASS:PRIVATE\r\nPRIORITY:3\r\nSEQUENCE:2\r\n"
                  "X-Custom-Thing;X-Param=\"a;b\":value with \\, comma\r\nx-lower-case:kept\r\n"
                  "X-MICROSOFT-CDO-BUSYSTATUS:OOF\r\nGEO:52.1;4.3\r\nRELATED-TO;RELTYPE=PARENT:other-uid\r\n"
                  "COMMENT;LANGUAGE=nl:Opmerking\r\nBEGIN:X-NESTED\r\nX-INSIDE:1\r\nEND:X-NESTED\r\n"
                  "END:VEVENT\r\n")},
        {"mixed_case_names",
         calendar("BEGIN:Vevent\r\nUID:case-1\r\nDTSTART;tzid=Europe/Berlin:20240510T090000\r\n"
                  "SUMMARY;language=en:Case\r\nLOCATION:Hall\r\nX-Mixed;x-p=1:v\r\nEND:Vevent\r\n")},
        // A number in another spelling: the conversion holds the number, the comparison compares it.
        {"priority_with_leading_zero",
         calendar("BEGIN:VEVENT\r\nUID:priority-1\r\nPRIORITY:09\r\nDTSTART;VALUE=DATE:20240613\r\n"
                  "END:VEVENT\r\n")},
        // A date that names a zone, beside a timed start: read as midnight in that zone.
        {"zoned_date_exception_beside_utc_start",
         calendar("BEGIN:VEVENT\r\nUID:exdate-1\r\nDTSTART:20240505T220000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                  "EXDATE;TZID=Europe/Berlin:20240507\r\nEND:VEVENT\r\n")},
        {"zoned_date_exception_in_another_zone",
         calendar("BEGIN:VEVENT\r\nUID:exdate-2\r\nDTSTART;TZID=Europe/Berlin:20240506T060000\r\n"
                  "RRULE:FREQ=DAILY;COUNT=3\r\nEXDATE;TZID=America/New_York:20240507\r\nEND:VEVENT\r\n")},
        // A value type kept in jCal's lower case comes back with its RFC 6868 escape.
        {"value_type_with_caret_escape",
         calendar(
             "BEGIN:VEVENT\r\nUID:value-type-1\r\nDTSTART:20240506T100000Z\r\nX-KIND;VALUE=x^ny:value\r\n"
             "END:VEVENT\r\n")},
        // Written back master first and overrides by time: the same series.
        {"series_with_overrides_out_of_order",
         calendar("BEGIN:VEVENT\r\nUID:series-3\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240117T090000\r\n"
                  "DTSTART;TZID=Europe/Berlin:20240117T110000\r\nDURATION:PT1H\r\nSUMMARY:Later\r\n"
                  "END:VEVENT\r\n"
                  "BEGIN:VEVENT\r\nUID:series-3\r\nDTSTART;TZID=Europe/Berlin:20240103T090000\r\n"
                  "DURATION:PT1H\r\nSUMMARY:Review\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\nEND:VEVENT\r\n"
                  "BEGIN:VEVENT\r\nUID:series-3\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240110T090000\r\n"
                  "DTSTART;TZID=Europe/Berlin:20240110T100000\r\nDURATION:PT1H\r\nSUMMARY:Moved\r\n"
                  "END:VEVENT\r\n")},
    };
}

TEST(CalendarWireTest, EveryShapeRoundTripsToTheSameEvent) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        auto event = calendar_wire::from_ical(shape.text);
        ASSERT_TRUE(event) << event.error().message();
        EXPECT_EQ((*event)["@type"], json::Value("Event"));
        auto back = calendar_wire::to_ical(*event);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_NE(back->find("PRODID:-//Quorvane//JMAP//EN\r\n"), std::string::npos);
        auto same = ical::transfer::transfer_matches(shape.text, *back);
        ASSERT_TRUE(same) << same.error().message();
        EXPECT_TRUE(*same) << json::to_text(*event) << "\n" << *back;
        // Through JSON text and back again: a second round gives the same object and text.
        auto again = calendar_wire::from_ical(*back);
        ASSERT_TRUE(again) << again.error().message();
        auto back_again = calendar_wire::to_ical(*again);
        ASSERT_TRUE(back_again);
        EXPECT_EQ(*back_again, *back);
        EXPECT_EQ(calendar::revision(*event), calendar::revision(*calendar_wire::from_ical(shape.text)));
    }
}

TEST(CalendarWireTest, ConversionTables) {
    // iCalendar in, the JSCalendar members that matter out.
    const struct {
        const char* name;
        std::string text;
        const char* member;
        const char* want;
    } cases[] = {
        {"zone", shapes()[0].text, "timeZone", R"("Europe/Berlin")"},
        {"zone_start", shapes()[0].text, "start", R"("2024-05-10T09:00:00")"},
        {"exact_length", shapes()[0].text, "duration", R"("PT1H30M")"},
        {"utc", shapes()[1].text, "timeZone", R"("Etc/UTC")"},
        {"status", shapes()[1].text, "status", R"("tentative")"},
        {"free", shapes()[1].text, "freeBusyStatus", R"("free")"},
        {"floating_has_no_zone", shapes()[2].text, "timeZone", "null"},
        {"all_day", shapes()[3].text, "showWithoutTime", "true"},
        {"all_day_length", shapes()[3].text, "duration", R"("P2D")"},
        {"windows_name_translated", shapes()[5].text, "timeZone", R"("Europe/Berlin")"},
        {"windows_rule", shapes()[5].text, "recurrenceRules",
         R"([{"@type":"RecurrenceRule","byDay":[{"@type":"NDay","day":"mo"}],"count":4,"frequency":"weekly"}])"},
        {"embedded_renamed", shapes()[6].text, "timeZone", R"("Europe/Berlin")"},
        {"end_zone", shapes()[8].text, "endTimeZone", R"("America/New_York")"},
        {"until_date_is_its_last_second",
         calendar("BEGIN:VEVENT\r\nUID:u\r\nDTSTART;TZID=Europe/Berlin:20240301T120000\r\n"
                  "RRULE:FREQ=DAILY;UNTIL=20240305\r\nEND:VEVENT\r\n"),
         "recurrenceRules",
         R"([{"@type":"RecurrenceRule","frequency":"daily","until":"2024-03-05T23:59:59"}])"},
        {"privacy", shapes()[14].text, "privacy", R"("private")"},
        {"priority", shapes()[14].text, "priority", "3"},
        // RFC 5545 section 3.3.5: a repeated time is its first occurrence (01:30 EDT, 05:30 UTC) and
        // a skipped one is read with the offset before the gap (02:30 EST, 03:30 EDT, 07:30 UTC).
        {"start_in_a_repeated_hour",
         calendar("BEGIN:VEVENT\r\nUID:r\r\nDTSTART;TZID=America/New_York:20071104T013000\r\n"
                  "DTEND;TZID=America/New_York:20071104T023000\r\nEND:VEVENT\r\n"),
         "duration", R"("PT2H")"},
        {"start_in_a_skipped_hour",
         calendar("BEGIN:VEVENT\r\nUID:s\r\nDTSTART;TZID=America/New_York:20070311T023000\r\n"
                  "DTEND;TZID=America/New_York:20070311T040000\r\nEND:VEVENT\r\n"),
         "duration", R"("PT30M")"},
        {"skipped_start_kept_as_written",
         calendar("BEGIN:VEVENT\r\nUID:s\r\nDTSTART;TZID=America/New_York:20070311T023000\r\n"
                  "DTEND;TZID=America/New_York:20070311T040000\r\nEND:VEVENT\r\n"),
         "start", R"("2007-03-11T02:30:00")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = calendar_wire::from_ical(c.text);
        ASSERT_TRUE(event) << event.error().message();
        EXPECT_EQ(json::to_text((*event)[c.member]), c.want);
    }
}

TEST(CalendarWireTest, SeriesBecomesOneEventWithOverrides) {
    auto event = calendar_wire::from_ical(shapes()[9].text);
    ASSERT_TRUE(event) << event.error().message();
    const json::Value& overrides = (*event)["recurrenceOverrides"];
    ASSERT_TRUE(overrides.is_object());
    EXPECT_EQ(overrides["2024-01-04T09:00:00"], parse_json(R"({"excluded":true})"));
    EXPECT_EQ(overrides["2024-01-11T09:00:00"], parse_json(R"({"excluded":true})"));  // given in UTC
    EXPECT_EQ(overrides["2024-01-06T10:00:00"], parse_json("{}"));                    // RDATE
    EXPECT_EQ(overrides["2024-01-16T09:00:00"]["title"], json::Value("Stand-up (moved)"));
    EXPECT_EQ(overrides["2024-01-16T09:00:00"]["description"], json::Value());  // removed in the instance
    EXPECT_EQ(overrides["2024-01-18T09:00:00"]["status"], json::Value("cancelled"));
    EXPECT_EQ((*event)["recurrenceRules"][0]["until"], json::Value("2024-04-01T00:59:59"));
}

TEST(CalendarWireTest, ExtrasKeptUnderICalendarMember) {
    auto event = calendar_wire::from_ical(shapes()[14].text);
    ASSERT_TRUE(event) << event.error().message();
    const std::string properties = json::to_text((*event)["iCalendar"]["props"]);
    EXPECT_NE(properties.find(R"(["x-custom-thing",{"x-param":"a;b"},"text","value with , comma"])"),
              std::string::npos)
        << properties;
    EXPECT_NE(properties.find(R"(["x-lower-case",{},"text","kept"])"), std::string::npos);
    EXPECT_EQ(json::to_text((*event)["iCalendar"]["comps"]),
              R"([["x-nested",[["x-inside",{},"text","1"]],[]]])");
}

// Golden pairs of what JSCalendar cannot hold: the source line, its jCal array under "props" (or
// "comps") and the line written back from it.
TEST(CalendarWireTest, KeptDetailGoldenPairs) {
    const struct {
        const char* name;
        const char* line;
        const char* member;
        const char* jcal;
        const char* written;
    } cases[] = {
        {"quoted_parameter", "X-THING;X-PARAM=\"a;b\":one\\, two\r\n", "props",
         R"(["x-thing",{"x-param":"a;b"},"text","one, two"])", "X-THING;X-PARAM=\"a;b\":one\\, two\r\n"},
        {"lower_case_name", "x-small;x-p=1:kept\r\n", "props", R"(["x-small",{"x-p":"1"},"text","kept"])",
         "X-SMALL;X-P=1:kept\r\n"},
        {"value_type", "X-LINKED;VALUE=URI:https://a.example/x\r\n", "props",
         R"(["x-linked",{},"uri","https://a.example/x"])", "X-LINKED;VALUE=URI:https://a.example/x\r\n"},
        {"parameter_list", "X-GROUP;MEMBER=\"mailto:a@x.example\",\"mailto:b@x.example\":v\r\n", "props",
         R"(["x-group",{"member":["mailto:a@x.example","mailto:b@x.example"]},"text","v"])",
         "X-GROUP;MEMBER=\"mailto:a@x.example\",\"mailto:b@x.example\":v\r\n"},
        {"parameter_list_with_empty_values", "X-GAPS;X-P=,a,,:v\r\n", "props",
         R"(["x-gaps",{"x-p":["","a","",""]},"text","v"])", "X-GAPS;X-P=,a,,:v\r\n"},
        {"registered_not_text", "GEO:52.1;4.3\r\n", "props", R"(["geo",{},"unknown","52.1;4.3"])",
         "GEO:52.1;4.3\r\n"},
        {"component", "BEGIN:X-NESTED\r\nX-INSIDE;LANGUAGE=nl:één\r\nEND:X-NESTED\r\n", "comps",
         R"(["x-nested",[["x-inside",{"language":"nl"},"text","één"]],[]])",
         "BEGIN:X-NESTED\r\nX-INSIDE;LANGUAGE=nl:één\r\nEND:X-NESTED\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = calendar_wire::from_ical(
            calendar(std::string("BEGIN:VEVENT\r\nUID:kept-1\r\nDTSTART:20240301T120000Z\r\n") + c.line +
                     "END:VEVENT\r\n"));
        ASSERT_TRUE(event) << event.error().message();
        EXPECT_EQ(json::to_text((*event)["iCalendar"][c.member]), std::string("[") + c.jcal + "]");
        auto back = calendar_wire::to_ical(*event);
        ASSERT_TRUE(back);
        EXPECT_NE(back->find(c.written), std::string::npos) << *back;
    }
}

// Golden pairs of the source kept under a participant's, location's, link's, virtual location's
// or alert's own "iCalendar" member: the source line, the member as jCal, and the line written back
// from it, parameters the entry does not express included.
TEST(CalendarWireTest, EntrySourceGoldenPairs) {
    const struct {
        const char* name;
        const char* line;
        const char* entries;
        const char* kept;
        const char* written;
    } cases[] = {
        {"attendee_delegated_with_language",
         "ATTENDEE;CN=Ann;LANGUAGE=nl;DELEGATED-FROM=\"mailto:b@x.example\";SENT-BY=\"mailto:c@x.example\":"
         "mailto:ann@x.example\r\n",
         "participants",
         R"({"props":[["attendee",{"cn":"Ann","delegated-from":"mailto:b@x.example","language":"nl",)"
         R"("sent-by":"mailto:c@x.example"},"unknown","mailto:ann@x.example"]]})",
         "ATTENDEE;CN=Ann;DELEGATED-FROM=\"mailto:b@x.example\";LANGUAGE=nl;SENT-BY=\"mailto:c@x.example\":"
         "mailto:ann@x.example\r\n"},
        {"organizer_with_directory",
         "ORGANIZER;CN=\"Boss, The\";DIR=\"ldap://x.example/o\":mailto:o@x.example\r\n", "participants",
         R"({"props":[["organizer",{"cn":"Boss, The","dir":"ldap://x.example/o"},"unknown","mailto:o@x.example"]]})",
         "ORGANIZER;CN=\"Boss, The\";DIR=\"ldap://x.example/o\":mailto:o@x.example\r\n"},
        {"location_with_altrep", "LOCATION;ALTREP=\"https://map.example/r4\";LANGUAGE=en:Room 4\\, east\r\n",
         "locations",
         R"({"props":[["location",{"altrep":"https://map.example/r4","language":"en"},"text","Room 4, east"]]})",
         "LOCATION;ALTREP=\"https://map.example/r4\";LANGUAGE=en:Room 4\\, east\r\n"},
        {"inline_attachment", "ATTACH;FMTTYPE=text/plain;ENCODING=BASE64;VALUE=BINARY:aGVsbG8=\r\n", "links",
         R"({"props":[["attach",{"encoding":"BASE64","fmttype":"text/plain"},"binary","aGVsbG8="]]})",
         "ATTACH;ENCODING=BASE64;FMTTYPE=text/plain;VALUE=BINARY:aGVsbG8=\r\n"},
        {"conference_features",
         "CONFERENCE;VALUE=URI;FEATURE=VIDEO,AUDIO;LABEL=Room:https://meet.example/r/1\r\n",
         "virtualLocations",
         R"({"props":[["conference",{"feature":["VIDEO","AUDIO"],"label":"Room"},"uri","https://meet.example/r/1"]]})",
         "CONFERENCE;FEATURE=VIDEO,AUDIO;LABEL=Room;VALUE=URI:https://meet.example/r/1\r\n"},
        {"alarm_with_detail",
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=START:-PT5M\r\nDESCRIPTION;LANGUAGE=nl:Bijna\r\n"
         "X-WR-ALARMUID:a1\r\nEND:VALARM\r\n",
         "alerts",
         R"({"props":[["action",{},"text","DISPLAY"],["trigger",{"related":"START"},"unknown","-PT5M"],)"
         R"(["description",{"language":"nl"},"text","Bijna"],["x-wr-alarmuid",{},"text","a1"]]})",
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=START:-PT5M\r\nDESCRIPTION;LANGUAGE=nl:Bijna\r\n"
         "X-WR-ALARMUID:a1\r\nEND:VALARM\r\n"},
        {"alarm_with_component",
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT1H\r\nDESCRIPTION:Go\r\nBEGIN:X-PLACE\r\n"
         "X-AT:home\r\nEND:X-PLACE\r\nEND:VALARM\r\n",
         "alerts",
         R"({"comps":[["x-place",[["x-at",{},"text","home"]],[]]],"props":[["action",{},"text","DISPLAY"],)"
         R"(["trigger",{},"unknown","-PT1H"],["description",{},"text","Go"]]})",
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT1H\r\nDESCRIPTION:Go\r\nBEGIN:X-PLACE\r\n"
         "X-AT:home\r\nEND:X-PLACE\r\nEND:VALARM\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            calendar(std::string("BEGIN:VEVENT\r\nUID:kept-2\r\nDTSTART:20240301T120000Z\r\n") + c.line +
                     "END:VEVENT\r\n");
        auto event = calendar_wire::from_ical(text);
        ASSERT_TRUE(event) << event.error().message();
        const json::Value* entries = event->find(c.entries);
        ASSERT_TRUE(entries != nullptr && entries->is_object() && entries->as_object()->size() == 1u);
        EXPECT_EQ(json::to_text(entries->as_object()->begin()->second["iCalendar"]), c.kept);
        auto back = calendar_wire::to_ical(*event);
        ASSERT_TRUE(back) << back.error().message();
        std::string unfolded = *back;
        for (std::size_t at = unfolded.find("\r\n "); at != std::string::npos;
             at = unfolded.find("\r\n ", at))
            unfolded.erase(at, 3);
        EXPECT_NE(unfolded.find(c.written), std::string::npos) << *back;
        auto same = ical::transfer::transfer_matches(text, *back);
        ASSERT_TRUE(same) << same.error().message();
        EXPECT_TRUE(*same) << *back;
    }
}

// Entries written with the earlier form of their "iCalendar" member still come back as their
// source wrote them.
TEST(CalendarWireTest, EntrySourceReadInTheEarlierForm) {
    auto back = calendar_wire::to_ical(parse_json(
        R"({"@type":"Event","uid":"u","start":"2024-03-01T12:00:00","timeZone":"Etc/UTC",)"
        R"("participants":{"1":{"@type":"Participant","sendTo":{"imip":"mailto:ann@x.example"},)"
        R"("email":"ann@x.example","name":"Ann","roles":{"attendee":true},)"
        R"("iCalendar":{"property":["Attendee",[["cn","Ann"],["X-P","\"1;2\""]],"mailto:ann@x.example"]}}},)"
        R"("alerts":{"1":{"@type":"Alert","action":"display","trigger":{"@type":"OffsetTrigger",)"
        R"("offset":"-PT5M","relativeTo":"start"},)"
        R"("iCalendar":{"component":["VALARM",[["ACTION",[],"DISPLAY"],["TRIGGER",[],"-PT5M"],["X-A",[],"1"]],[]]}}}})"));
    ASSERT_TRUE(back) << back.error().message();
    for (const char* line : {"Attendee;cn=Ann;X-P=\"1;2\":mailto:ann@x.example\r\n",
                             "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nX-A:1\r\nEND:VALARM\r\n"})
        EXPECT_NE(back->find(line), std::string::npos) << line << *back;
}

// jCal names a parameter once, so detail that repeats one (VALUE=D;VALUE=DATE) would come back as
// something else: such an event is refused, not changed.
TEST(CalendarWireTest, DetailRepeatingAParameterIsRefused) {
    for (const char* line :
         {"X-WHEN;VALUE=D;VALUE=DATE:20240301\r\n", "X-WHO;ROLE=A;role=B:v\r\n",
          "ATTENDEE;ROLE=CHAIR;role=OPT-PARTICIPANT:mailto:a@x.example\r\n",
          "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END;RELATED=START:-PT5M\r\nEND:VALARM\r\n",
          "BEGIN:X-NESTED\r\nX-IN;X-P=1;X-P=2:v\r\nEND:X-NESTED\r\n"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(calendar_wire::from_ical(
            calendar(std::string("BEGIN:VEVENT\r\nUID:kept-1\r\nDTSTART:20240301T120000Z\r\n") + line +
                     "END:VEVENT\r\n")));
    }
}

// Another writer of the mapping may give several values, numbers and booleans; and events written
// with the earlier form of the member still come back.
TEST(CalendarWireTest, KeptDetailReadInEveryForm) {
    auto back = calendar_wire::to_ical(parse_json(
        R"({"@type":"Event","uid":"u","start":"2024-03-01T12:00:00","timeZone":"Etc/UTC","iCalendar":{)"
        R"("props":[["x-count",{},"integer",3],["x-flag",{},"boolean",true],["x-list",{},"uri","a:1","b:2"],)"
        R"(["x-bare",{"x-empty":null},"unknown","v"]],)"
        R"("properties":[["X-Old",[["X-P","\"1;2\""]],"v"]],"components":[["X-C",[["X-IN",[],"1"]],[]]]}})"));
    ASSERT_TRUE(back) << back.error().message();
    for (const char* line :
         {"X-COUNT;VALUE=INTEGER:3\r\n", "X-FLAG;VALUE=BOOLEAN:TRUE\r\n", "X-LIST;VALUE=URI:a:1,b:2\r\n",
          "X-BARE;X-EMPTY:v\r\n", "X-Old;X-P=\"1;2\":v\r\n", "BEGIN:X-C\r\nX-IN:1\r\nEND:X-C\r\n"})
        EXPECT_NE(back->find(line), std::string::npos) << line << *back;
}

TEST(CalendarWireTest, AlarmsTheEventModelCannotHoldSurvive) {
    // Absolute and audio alarms are outside what the transfer comparison reads; their text must
    // still come back as it was.
    const std::string alarm =
        "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER;VALUE=DATE-TIME:20240301T110000Z\r\nX-A:1\r\nEND:VALARM\r\n";
    auto event = calendar_wire::from_ical(
        calendar("BEGIN:VEVENT\r\nUID:alarm-1\r\nDTSTART:20240301T120000Z\r\n" + alarm + "END:VEVENT\r\n"));
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(json::to_text((*event)["alerts"]["0001"]["trigger"]),
              R"({"@type":"AbsoluteTrigger","when":"2024-03-01T11:00:00Z"})");
    auto back = calendar_wire::to_ical(*event);
    ASSERT_TRUE(back);
    EXPECT_NE(back->find(alarm), std::string::npos) << *back;
}

TEST(CalendarWireTest, EditedMembersAreWrittenFresh) {
    auto event = calendar_wire::from_ical(shapes()[0].text);
    ASSERT_TRUE(event);
    auto& participants = *(*event->as_object())["participants"].as_object();
    auto& ann = *participants.begin()->second.as_object();
    ASSERT_EQ(ann["roles"], parse_json(R"({"owner":true})"));  // the organizer comes first
    auto& second = *std::next(participants.begin())->second.as_object();
    second["participationStatus"] = "declined";
    (*event->as_object())["title"] = "Renamed";
    auto back = calendar_wire::to_ical(*event);
    ASSERT_TRUE(back);
    EXPECT_NE(back->find("SUMMARY:Renamed"), std::string::npos);
    EXPECT_NE(back->find("ATTENDEE;CN=Ann;ROLE=CHAIR;PARTSTAT=DECLINED:mailto:ann@example.com"),
              std::string::npos)
        << *back;
    // Unchanged members keep their source text, quoting included.
    EXPECT_NE(back->find("ORGANIZER;CN=\"Boss, The\":mailto:boss@example.com"), std::string::npos);
}

TEST(CalendarWireTest, ShapeRefusals) {
    const std::string event = "BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\nEND:VEVENT\r\n";
    const struct {
        const char* name;
        std::string text;
        ProviderError want;
    } cases[] = {
        {"two_series",
         calendar(event + "BEGIN:VEVENT\r\nUID:u2\r\nDTSTART:20240301T120000Z\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("One calendar series per resource is required")},
        {"only_instances",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20240301T120000Z\r\nDTSTART:20240301T120000Z\r\n"
                  "END:VEVENT\r\n"),
         ProviderError::unsupported("One master event per resource is required")},
        {"task_beside_event", calendar(event + "BEGIN:VTODO\r\nUID:t1\r\nEND:VTODO\r\n"),
         ProviderError::unsupported("Only calendar events can be imported here")},
        {"journal", calendar(event + "BEGIN:VJOURNAL\r\nUID:j\r\nEND:VJOURNAL\r\n"),
         ProviderError::unsupported("Only calendar events can be imported here")},
        {"over_4_mib", std::string(calendar_wire::max_resource_bytes + 1, ' '),
         ProviderError::invalid("Calendar resource exceeds 4 MiB")},
        {"end_twice",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\nDTEND:20240301T130000Z\r\n"
                  "dtend:20240301T140000Z\r\nEND:VEVENT\r\n"),
         ProviderError::invalid("Calendar event repeats a property that occurs once")},
        {"rule_in_an_instance",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                  "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20240302T120000Z\r\n"
                  "DTSTART:20240302T130000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Recurrence rule in a recurrence instance")},
        {"exclusion_rule_in_an_instance",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                  "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20240302T120000Z\r\n"
                  "DTSTART:20240302T130000Z\r\nEXRULE:FREQ=DAILY;COUNT=2\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Recurrence rule in a recurrence instance")},
        {"dates_in_an_instance",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                  "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20240302T120000Z\r\n"
                  "DTSTART:20240302T130000Z\r\nEXDATE:20240303T120000Z\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Recurrence dates in a recurrence instance")},
        {"unknown_frequency",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\nRRULE:FREQ=FORTNIGHTLY;COUNT=2\r\n"
                  "END:VEVENT\r\n"),
         ProviderError::invalid("Cannot convert calendar resource")},
        {"month_not_a_number",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\nRRULE:FREQ=YEARLY;BYMONTH=X\r\n"
                  "END:VEVENT\r\n"),
         ProviderError::invalid("Cannot convert calendar resource")},
        {"unknown_skip",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\n"
                  "RRULE:FREQ=YEARLY;RSCALE=HEBREW;SKIP=SIDEWAYS\r\nEND:VEVENT\r\n"),
         ProviderError::invalid("Cannot convert calendar resource")},
        {"calendar_scale_not_a_name",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\nRRULE:FREQ=YEARLY;RSCALE=A/B\r\n"
                  "END:VEVENT\r\n"),
         ProviderError::invalid("Cannot convert calendar resource")},
        {"weekday_position_zero",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\n"
                  "RRULE:FREQ=MONTHLY;BYDAY=MO,0WE\r\nEND:VEVENT\r\n"),
         ProviderError::invalid("Cannot convert calendar resource")},
        {"count_beside_until",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\n"
                  "RRULE:FREQ=DAILY;COUNT=3;UNTIL=20240310T120000Z\r\nEND:VEVENT\r\n"),
         ProviderError::invalid("Cannot convert calendar resource")},
        {"numbered_weekday_in_weekly_rule",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\n"
                  "RRULE:FREQ=WEEKLY;BYDAY=MO,2WE\r\nEND:VEVENT\r\n"),
         ProviderError::invalid("Cannot convert calendar resource")},
        {"rule_part_twice",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T120000Z\r\n"
                  "RRULE:FREQ=WEEKLY;BYDAY=MO;byday=WE\r\nEND:VEVENT\r\n"),
         ProviderError::invalid("Cannot convert calendar resource")},
        // Floating is wall-clock time wherever it is read; JSCalendar would put it in the zone.
        {"floating_end_in_zoned_event",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;TZID=Europe/Berlin:20240301T120000\r\n"
                  "DTEND:20240301T130000\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Times of other forms than the event's start")},
        {"utc_start_with_zone",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;TZID=Europe/Berlin:20240301T120000Z\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Times of other forms than the event's start")},
        {"time_of_day_exception_in_all_day_event",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;VALUE=DATE:20240301\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                  "EXDATE;TZID=Europe/Berlin:20240302T100000\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Times of other forms than the event's start")},
        {"date_exception_in_zoned_event",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;TZID=Europe/Berlin:20240301T120000\r\n"
                  "RRULE:FREQ=DAILY;COUNT=3\r\nEXDATE:20240302T110000Z,20240303\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Times of other forms than the event's start")},
        // The reader keeps parameter names as written; "TZId" names the start's zone all the same.
        {"floating_end_beside_a_zone_in_other_letter_case",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;TZId=Europe/Berlin:20240505T100000\r\n"
                  "DTEND:20240505T110000\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Times of other forms than the event's start")},
        // A JSCalendar rule or override has no place for a parameter.
        {"parameter_on_recurrence_dates",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;VALUE=DATE:20240511\r\n"
                  "RDATE;VALUE=DATE;X-SOURCE=import:20240612\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Recurrence rule or dates with parameters of their own")},
        {"parameter_on_recurrence_rule",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240511T100000Z\r\n"
                  "RRULE;X-NOTE=weekly:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Recurrence rule or dates with parameters of their own")},
        // A JSCalendar override is keyed by a time in its series' form: a date under a timed start
        // would name midnight in the series' zone, another instance; a floating time would move.
        {"date_instance_of_timed_series",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\nEND:VEVENT\r\n"
                  "BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20240610\r\nDTSTART:20240612\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Recurrence instance named in another form than the series' start")},
        {"timed_instance_of_all_day_series",
         calendar(
             "BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;VALUE=DATE:20240506\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
             "BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20240507T000000Z\r\n"
             "DTSTART:20240507T100000Z\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Recurrence instance named in another form than the series' start")},
        {"floating_instance_of_zoned_series",
         calendar("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                  "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:u1\r\n"
                  "RECURRENCE-ID:20240507T100000\r\nDTSTART:20240507T110000\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Recurrence instance named in another form than the series' start")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = calendar_wire::from_ical(c.text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want) << result.error().message();
    }
    // Floating throughout, or zoned and UTC times together, converts.
    for (const char* body : {"DTSTART:20240301T120000\r\nDTEND:20240301T130000\r\n",
                             "DTSTART;TZID=Europe/Berlin:20240301T120000\r\nDTEND:20240301T120000Z\r\n"
                             "EXDATE;TZID=Europe/Berlin:20240302T120000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"}) {
        SCOPED_TRACE(body);
        auto converted = calendar_wire::from_ical(
            calendar("BEGIN:VEVENT\r\nUID:u1\r\n" + std::string(body) + "END:VEVENT\r\n"));
        EXPECT_TRUE(converted) << converted.error().message();
    }
    // Exactly 4 MiB is read (and then refused by the parser for what it is, not for its size).
    std::string padded = calendar(event);
    padded += std::string(calendar_wire::max_resource_bytes - padded.size(), '\n');
    auto exact = calendar_wire::from_ical(padded);
    if (!exact) {
        EXPECT_NE(exact.error(), ProviderError::invalid("Calendar resource exceeds 4 MiB"));
    }
}

TEST(CalendarWireTest, StripsTzidOnlyForZonesTheDatabaseKnows) {
    auto event = parse_json(R"({"@type":"Event","uid":"u","timeZone":"Europe/Amsterdam",
        "iCalendar":{"convertedProperties":{"start":{"parameters":{"tzid":"x","X-A":"1"}},
                                            "duration":{"parameters":{"TZID":"y"}}}},
        "recurrenceOverrides":{"2024-01-01T00:00:00":{"iCalendar":{"convertedProperties":
            {"start":{"parameters":{"TzId":"z"}}}}}}})");
    calendar_wire::strip_tzid_parameters(event, std::nullopt);
    EXPECT_EQ(json::to_text(event["iCalendar"]["convertedProperties"]),
              R"({"duration":{"parameters":{}},"start":{"parameters":{"X-A":"1"}}})");
    EXPECT_EQ(json::to_text(event["recurrenceOverrides"]["2024-01-01T00:00:00"]["iCalendar"]),
              R"({"convertedProperties":{"start":{"parameters":{}}}})");

    auto unknown = parse_json(R"({"timeZone":"Mars/Olympus",
        "iCalendar":{"convertedProperties":{"start":{"parameters":{"TZID":"Mars/Olympus"}}}}})");
    const json::Value before = unknown;
    calendar_wire::strip_tzid_parameters(unknown, std::nullopt);
    EXPECT_EQ(unknown, before);
}

TEST(CalendarWireTest, ContentAndRevisions) {
    EXPECT_EQ(calendar::content(parse_json(R"({"id":"a","uid":"u","title":"t","utcStart":"x"})")),
              parse_json(R"({"uid":"u","title":"t"})"));
    EXPECT_EQ(calendar::content(json::Value("text")), json::Value("text"));

    const auto a = parse_json(R"({"id":"e1","uid":"u","title":"t","n":1.5,"s":"é\n"})");
    const auto b = parse_json(R"({"title":"t","s":"é\n","n":1.5,"uid":"u","id":"e1"})");
    EXPECT_EQ(calendar::revision(a), calendar::revision(b));
    EXPECT_NE(calendar::revision(a), calendar::revision(parse_json(R"({"id":"e1","uid":"u","title":"T"})")));
    EXPECT_NE(calendar::revision(a),
              calendar::revision(
                  parse_json(R"({"id":"e1","uid":"u","title":"t","n":1.5,"s":"é\n","utcStart":"x"})")));
    // Pinned: the same object has this revision on every run and machine.
    EXPECT_EQ(calendar::canonical_text(b),
              "{\"id\":\"e1\",\"n\":1.5,\"s\":\"é\\n\",\"title\":\"t\",\"uid\":\"u\"}");
    EXPECT_EQ(calendar::revision(a),
              "ical-v2:" + contracts::Fingerprint::sha256(calendar::canonical_text(b)).hex());
}

TEST(CalendarWireTest, ToIcalRefusals) {
    EXPECT_EQ(calendar_wire::to_ical(parse_json(R"({"@type":"Task","uid":"u"})")).error(),
              ProviderError::invalid("Invalid JSCalendar event"));
    EXPECT_EQ(calendar_wire::to_ical(parse_json(R"({"@type":"Event","uid":"u","start":"bad"})")).error(),
              ProviderError::invalid("Cannot convert JSCalendar event"));
    json::Value big = parse_json(R"({"@type":"Event","uid":"u","start":"2024-01-01T00:00:00"})");
    (*big.as_object())["description"] = std::string(calendar_wire::max_resource_bytes, 'x');
    EXPECT_EQ(calendar_wire::to_ical(big).error(), ProviderError::invalid("Calendar resource exceeds 4 MiB"));
    // iCalendar has no way to write a control character other than tab in any value.
    EXPECT_EQ(
        calendar_wire::to_ical(parse_json(R"({"@type":"Event","uid":"u","start":"2024-01-01T00:00:00",)"
                                          R"("title":"a\u000bb"})"))
            .error(),
        ProviderError::invalid("JSCalendar event cannot be written as iCalendar: Control character in line"));
    auto tabbed = calendar_wire::to_ical(
        parse_json(R"({"@type":"Event","uid":"u","start":"2024-01-01T00:00:00","title":"a\tb\nc"})"));
    ASSERT_TRUE(tabbed) << tabbed.error().message();
    EXPECT_NE(tabbed->find("SUMMARY:a\tb\\nc\r\n"), std::string::npos) << *tabbed;
}

// The way back writes only text that reads back as the object: a recurrence rule part iCalendar
// has no word for, a name that is no name or a parameter that would read as something else is
// refused with the event, not written for a reader to refuse or misread.
TEST(CalendarWireTest, ToIcalRefusesWhatItCannotWriteAsItself) {
    const auto event = [](std::string_view members) {
        return parse_json(R"({"@type":"Event","uid":"u","start":"2024-01-02T09:00:00",)"
                          R"("timeZone":"Europe/Berlin",)" +
                          std::string(members) + "}");
    };
    const auto rule = [&](std::string_view parts) {
        return event(R"("recurrenceRules":[{"@type":"RecurrenceRule",)" + std::string(parts) + "}]");
    };
    const auto start_parameters = [&](std::string_view parameters) {
        return event(R"("iCalendar":{"convertedProperties":{"start":{"parameters":)" +
                     std::string(parameters) + "}}}");
    };
    const struct {
        const char* name;
        json::Value refused;
        json::Value written;  // the same object with what is wrong put right
        const char* line;     // a line of what is written
    } cases[] = {
        {"unknown_frequency", rule(R"("frequency":"weekyl")"), rule(R"("frequency":"weekly")"),
         "RRULE:FREQ=WEEKLY\r\n"},
        {"unknown_day", rule(R"("frequency":"weekly","byDay":[{"@type":"NDay","day":"tw"}])"),
         rule(R"("frequency":"weekly","byDay":[{"@type":"NDay","day":"tu"}])"),
         "RRULE:FREQ=WEEKLY;BYDAY=TU\r\n"},
        {"unknown_first_day", rule(R"("frequency":"weekly","firstDayOfWeek":"xx")"),
         rule(R"("frequency":"weekly","firstDayOfWeek":"su")"), "RRULE:FREQ=WEEKLY;WKST=SU\r\n"},
        {"weekday_position_zero",
         rule(R"("frequency":"monthly","byDay":[{"@type":"NDay","day":"tu","nthOfPeriod":0}])"),
         rule(R"("frequency":"monthly","byDay":[{"@type":"NDay","day":"tu","nthOfPeriod":-1}])"),
         "RRULE:FREQ=MONTHLY;BYDAY=-1TU\r\n"},
        {"weekday_position_beyond_53",
         rule(R"("frequency":"yearly","byDay":[{"@type":"NDay","day":"tu","nthOfPeriod":54}])"),
         rule(R"("frequency":"yearly","byDay":[{"@type":"NDay","day":"tu","nthOfPeriod":53}])"),
         "RRULE:FREQ=YEARLY;BYDAY=53TU\r\n"},
        {"numbered_weekday_in_weekly_rule",
         rule(R"("frequency":"weekly","byDay":[{"@type":"NDay","day":"th","nthOfPeriod":-1}])"),
         rule(R"("frequency":"monthly","byDay":[{"@type":"NDay","day":"th","nthOfPeriod":-1}])"),
         "RRULE:FREQ=MONTHLY;BYDAY=-1TH\r\n"},
        {"count_beside_until", rule(R"("frequency":"daily","count":3,"until":"2024-02-01T00:00:00")"),
         rule(R"("frequency":"daily","count":3)"), "RRULE:FREQ=DAILY;COUNT=3\r\n"},
        {"empty_day_list", rule(R"("frequency":"weekly","byDay":[])"), rule(R"("frequency":"weekly")"),
         "RRULE:FREQ=WEEKLY\r\n"},
        {"day_list_not_a_list", rule(R"("frequency":"weekly","byDay":"mo")"), rule(R"("frequency":"weekly")"),
         "RRULE:FREQ=WEEKLY\r\n"},
        {"empty_number_list", rule(R"("frequency":"monthly","byMonthDay":[])"),
         rule(R"("frequency":"monthly","byMonthDay":[1])"), "RRULE:FREQ=MONTHLY;BYMONTHDAY=1\r\n"},
        {"zero_interval", rule(R"("frequency":"daily","interval":0)"),
         rule(R"("frequency":"daily","interval":2)"), "RRULE:FREQ=DAILY;INTERVAL=2\r\n"},
        {"negative_count", rule(R"("frequency":"daily","count":-1)"),
         rule(R"("frequency":"daily","count":1)"), "RRULE:FREQ=DAILY;COUNT=1\r\n"},
        {"until_not_a_time", rule(R"("frequency":"daily","until":5)"), rule(R"("frequency":"daily")"),
         "RRULE:FREQ=DAILY\r\n"},
        {"month_with_another_part", rule(R"("frequency":"yearly","byMonth":["1;BYDAY=XX"])"),
         rule(R"("frequency":"yearly","byMonth":["1"])"), "RRULE:FREQ=YEARLY;BYMONTH=1\r\n"},
        {"month_not_a_number", rule(R"("frequency":"yearly","byMonth":["x"])"),
         rule(R"("frequency":"yearly","byMonth":["5L"])"), "RRULE:FREQ=YEARLY;BYMONTH=5L\r\n"},
        {"unknown_skip", rule(R"("frequency":"yearly","rscale":"hebrew","skip":"sideways")"),
         rule(R"("frequency":"yearly","rscale":"hebrew","skip":"forward")"),
         "RRULE:FREQ=YEARLY;RSCALE=HEBREW;SKIP=FORWARD\r\n"},
        {"calendar_scale_not_a_name", rule(R"("frequency":"yearly","rscale":"a;b")"),
         rule(R"("frequency":"yearly","rscale":"chinese")"), "RRULE:FREQ=YEARLY;RSCALE=CHINESE\r\n"},
        {"parameter_name_with_colon", start_parameters(R"({"X:A":null})"),
         start_parameters(R"({"X-A":null})"), "DTSTART;TZID=Europe/Berlin;X-A:20240102T090000\r\n"},
        {"parameter_name_with_semicolon", start_parameters(R"({"X;A":"1"})"),
         start_parameters(R"({"X-A":"1"})"), "DTSTART;TZID=Europe/Berlin;X-A=1:20240102T090000\r\n"},
        {"parameter_value_with_colon", start_parameters(R"({"X-A":"a:b"})"),
         start_parameters(R"({"X-A":"\"a:b\""})"),
         "DTSTART;TZID=Europe/Berlin;X-A=\"a:b\":20240102T090000\r\n"},
        {"parameter_named_twice", start_parameters(R"({"X-A":"1","x-a":"2"})"),
         start_parameters(R"({"X-A":"1,2"})"), "DTSTART;TZID=Europe/Berlin;X-A=1,2:20240102T090000\r\n"},
        {"kept_property_name_with_semicolon",
         event(R"("iCalendar":{"props":[["x-a;x-b=1",{},"unknown","v"]]})"),
         event(R"("iCalendar":{"props":[["x-a",{"x-b":"1"},"unknown","v"]]})"), "X-A;X-B=1:v\r\n"},
        {"kept_property_ending_the_event", event(R"("iCalendar":{"props":[["end",{},"unknown","VEVENT"]]})"),
         event(R"("iCalendar":{"props":[["x-end",{},"unknown","VEVENT"]]})"), "X-END:VEVENT\r\n"},
        {"instance_with_overrides",
         event(R"("recurrenceId":"2024-01-02T09:00:00","recurrenceOverrides":{"2024-01-09T09:00:00":)"
               R"({"title":"Moved"}})"),
         event(R"("recurrenceOverrides":{"2024-01-09T09:00:00":{"title":"Moved"}})"),
         "RECURRENCE-ID;TZID=Europe/Berlin:20240109T090000\r\n"},
        {"kept_property_in_the_earlier_form_with_colon",
         event(R"("iCalendar":{"properties":[["X-A:B",[],"v"]]})"),
         event(R"("iCalendar":{"properties":[["X-A",[],"B:v"]]})"), "X-A:B:v\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = calendar_wire::to_ical(c.refused);
        EXPECT_FALSE(refused) << *refused;
        if (!refused) {
            EXPECT_EQ(refused.error(), ProviderError::invalid("Cannot convert JSCalendar event"));
        }
        auto written = calendar_wire::to_ical(c.written);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_NE(written->find(c.line), std::string::npos) << *written;
        // What is written reads back as an event again.
        EXPECT_TRUE(calendar_wire::from_ical(*written)) << *written;
    }
}

// Kept parameters never give a date a zone or a date-time the DATE type.
TEST(CalendarWireTest, DatesNeverCarryAZone) {
    const struct {
        const char* name;
        const char* event;
        const char* want;
    } cases[] = {
        {"date_with_kept_tzid",
         R"({"@type":"Event","uid":"u","start":"2024-01-01T00:00:00","showWithoutTime":true,"recurrenceId":)"
         R"("2024-01-01T00:00:00","iCalendar":{"convertedProperties":{"recurrenceId":{"parameters":)"
         R"({"TZID":"Europe/Berlin"}}}}})",
         "RECURRENCE-ID;VALUE=DATE:20240101\r\n"},
        {"date_time_with_kept_date_type",
         R"({"@type":"Event","uid":"u","start":"2024-01-01T10:00:00","timeZone":"Europe/Berlin",)"
         R"("iCalendar":{"convertedProperties":{"start":{"parameters":{"VALUE":"DATE"}}}}})",
         "DTSTART;TZID=Europe/Berlin:20240101T100000\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = calendar_wire::to_ical(parse_json(c.event));
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_NE(written->find(c.want), std::string::npos) << *written;
    }
}

// An override patch applies to the occurrence at its recurrence id, and where it reaches into the
// series' own members it is ignored (RFC 8984 section 4.3.5): an instance written with a rule or
// overrides of its own would read back without them, or as a series of its own.
TEST(CalendarWireTest, OverridePatchesLeaveTheSeriesMembersAlone) {
    const auto written = calendar_wire::to_ical(parse_json(
        R"({"@type":"Event","uid":"u","start":"2024-01-02T09:00:00","timeZone":"Europe/Berlin",)"
        R"("recurrenceRules":[{"@type":"RecurrenceRule","frequency":"weekly","count":4}],)"
        R"("recurrenceOverrides":{"2024-01-09T09:00:00":{"title":"Moved",)"
        R"("recurrenceRules":[{"@type":"RecurrenceRule","frequency":"daily"}],)"
        R"("recurrenceOverrides/2024-01-10T09:00:00":{"title":"Nested"},"recurrenceId":"2024-01-01T09:00:00"}}})"));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_NE(written->find("RRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:u\r\n"
                            "RECURRENCE-ID;TZID=Europe/Berlin:20240109T090000\r\n"
                            "DTSTART;TZID=Europe/Berlin:20240109T090000\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n"
                            "END:VCALENDAR\r\n"),
              std::string::npos)
        << *written;
    const auto back = calendar_wire::from_ical(*written);
    ASSERT_TRUE(back) << back.error().message();
    const json::Value::Object* overrides = (*back)["recurrenceOverrides"].as_object();
    ASSERT_NE(overrides, nullptr);
    EXPECT_EQ(overrides->size(), 1u);
    EXPECT_EQ((*back)["recurrenceOverrides"]["2024-01-09T09:00:00"]["title"], json::Value("Moved"));
    EXPECT_EQ((*back)["recurrenceOverrides"]["2024-01-09T09:00:00"]["recurrenceRules"], json::Value());
}

TEST(CalendarWireTest, JscalendarReader) {
    EXPECT_TRUE(jscalendar::read(R"({"@type":"Event"})"));
    EXPECT_TRUE(jscalendar::read(R"({"@type":"Group","entries":[{"@type":"Event"}]})"));
    EXPECT_FALSE(jscalendar::read(R"({"@type":"Group","entries":[{"@type":"Task"}]})"));
    EXPECT_FALSE(jscalendar::read(R"([{"@type":"Event"}])"));
    EXPECT_FALSE(jscalendar::read(R"({"@type":"Event"} x)"));
    EXPECT_FALSE(jscalendar::read(std::string(200, '[') + std::string(200, ']')));
}

}  // namespace
}  // namespace quorvane::jmap
