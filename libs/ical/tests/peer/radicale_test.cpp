// Events written by our iCalendar writer, stored on a real CalDAV server (Radicale, started on
// loopback by tests/peers/radicale.sh through the CTest fixture) and read back. The server keeps
// events in its own form (property order, folding, parameters), so the question asked of what
// comes back is the one a transfer asks: transfer_matches(what we wrote, what the server returns).

#include "quorvane/ical/reader.hpp"
#include "quorvane/ical/transfer.hpp"

#include <quorvane/testing/dav_peer_fixture.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvane::ical {
namespace {

// A producer's text run through our reader and writer: what a transfer would send.
std::string written(std::string_view events) {
    const std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Quorvane//Peer test//EN\n" +
                             std::string(events) + "END:VCALENDAR\n";
    const auto calendar = read_calendar(text);
    EXPECT_TRUE(calendar.has_value()) << calendar.error().message << " at line " << calendar.error().line;
    return calendar ? write_calendar(*calendar) : std::string{};
}

// Europe/Berlin's present rules, as calendar programs embed them.
constexpr std::string_view berlin_zone =
    "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nTZNAME:CEST\nDTSTART:19700329T020000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nTZNAME:CET\nDTSTART:19701025T030000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\nEND:VTIMEZONE\n";

class RadicaleCalDav : public testing::DavCollectionTest {
  protected:
    RadicaleCalDav()
        : DavCollectionTest({&testing::DavPeer::calendar, ".ics", "text/calendar; charset=utf-8"}) {}
};

TEST_F(RadicaleCalDav, StoredEventsMatchWhatWeWrote) {
    const struct {
        const char* name;
        std::string events;  // VEVENTs (and VTIMEZONEs) of one calendar resource
    } cases[] = {
        {"zoned_without_timezone_block",
         "BEGIN:VEVENT\nUID:peer-zoned@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART;TZID=Europe/Berlin:20240506T100000\nDTEND;TZID=Europe/Berlin:20240506T113000\n"
         "SUMMARY:Planning\\, Q3\nLOCATION:Raum 2.14\\; Haus B\nEND:VEVENT\n"},
        {"zoned_with_embedded_timezone",
         std::string(berlin_zone) +
             "BEGIN:VEVENT\nUID:peer-zoned-embedded@example.org\nDTSTAMP:20240501T120000Z\n"
             "DTSTART;TZID=Europe/Berlin:20241027T013000\nDTEND;TZID=Europe/Berlin:20241027T033000\n"
             "SUMMARY:Across the autumn clock change\nEND:VEVENT\n"},
        {"zoned_in_the_repeated_autumn_hour",
         "BEGIN:VEVENT\nUID:peer-autumn-hour@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART;TZID=Europe/Berlin:20241027T023000\nDTEND;TZID=Europe/Berlin:20241027T033000\n"
         "SUMMARY:Inside the hour that happens twice\nEND:VEVENT\n"},
        {"windows_zone_name",
         "BEGIN:VEVENT\nUID:peer-windows-zone@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART;TZID=\"W. Europe Standard Time\":20240506T100000\n"
         "DTEND;TZID=\"W. Europe Standard Time\":20240506T110000\nSUMMARY:From an Exchange export\n"
         "END:VEVENT\n"},
        {"floating",
         "BEGIN:VEVENT\nUID:peer-floating@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART:20240506T100000\nDTEND:20240506T110000\nSUMMARY:Wherever I am\nEND:VEVENT\n"},
        {"all_day",
         "BEGIN:VEVENT\nUID:peer-all-day@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART;VALUE=DATE:20240506\nDTEND;VALUE=DATE:20240508\nSUMMARY:Offsite\nTRANSP:TRANSPARENT\n"
         "END:VEVENT\n"},
        {"recurring_with_overrides",
         std::string(berlin_zone) +
             "BEGIN:VEVENT\nUID:peer-series@example.org\nDTSTAMP:20240501T120000Z\n"
             "DTSTART;TZID=Europe/Berlin:20240506T100000\nDTEND;TZID=Europe/Berlin:20240506T110000\n"
             "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20240630T080000Z\n"
             "EXDATE;TZID=Europe/Berlin:20240508T100000,20240515T100000\n"
             "RDATE;TZID=Europe/Berlin:20240704T100000\nSUMMARY:Stand-up\nEND:VEVENT\n"
             "BEGIN:VEVENT\nUID:peer-series@example.org\nDTSTAMP:20240501T120000Z\n"
             "RECURRENCE-ID;TZID=Europe/Berlin:20240513T100000\n"
             "DTSTART;TZID=Europe/Berlin:20240513T140000\nDTEND;TZID=Europe/Berlin:20240513T150000\n"
             "SUMMARY:Stand-up (moved)\nEND:VEVENT\n"
             "BEGIN:VEVENT\nUID:peer-series@example.org\nDTSTAMP:20240501T120000Z\n"
             "RECURRENCE-ID;TZID=Europe/Berlin:20240520T100000\n"
             "DTSTART;TZID=Europe/Berlin:20240520T100000\nDTEND;TZID=Europe/Berlin:20240520T110000\n"
             "SUMMARY:Stand-up\nSTATUS:CANCELLED\nEND:VEVENT\n"},
        {"attendees",
         "BEGIN:VEVENT\nUID:peer-attendees@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART:20240506T080000Z\nDTEND:20240506T090000Z\nSUMMARY:Review\n"
         "ORGANIZER;CN=Olga Organiser:mailto:olga@example.org\n"
         "ATTENDEE;CN=\"Doe, "
         "Jane\";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:jane@example.org\n"
         "ATTENDEE;CN=Bob;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:bob@example.org\n"
         "ATTENDEE;CN=Zoë Ünal;PARTSTAT=NEEDS-ACTION;RSVP=FALSE:mailto:zoe@example.org\n"
         "ATTENDEE;CN=Room;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=DECLINED:mailto:room@example.org\n"
         "END:VEVENT\n"},
        {"alarms",
         "BEGIN:VEVENT\nUID:peer-alarms@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART:20240506T080000Z\nDURATION:PT30M\nSUMMARY:Dentist\n"
         "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:In fifteen minutes\nTRIGGER:-PT15M\nEND:VALARM\n"
         "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Leave now\\, traffic\nTRIGGER;RELATED=START:-PT1H30M\n"
         "END:VALARM\nEND:VEVENT\n"},
        {"long_description",
         "BEGIN:VEVENT\nUID:peer-long@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART:20240506T080000Z\nDTEND:20240506T090000Z\nSUMMARY:Workshop – Ünïcödé ✓ 日本語\n"
         "DESCRIPTION:Agenda:\\n1. Welcome\\, coffee\\; introductions\\n2. Überblick über die "
         "Änderungen im dritten Quartal mit sehr langen Sätzen\\, die weit über die Faltgrenze "
         "hinausgehen\\n3. 日本語のテキストが長く続きます。日本語のテキストが長く続きます。🎉🎉🎉\\n\\n\n"
         "LOCATION:https://example.org/rooms/workshop?id=1\\,2\nEND:VEVENT\n"},
        {"online_meeting",
         "BEGIN:VEVENT\nUID:peer-meeting@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART:20240506T080000Z\nDTEND:20240506T090000Z\nSUMMARY:Video call\n"
         "CONFERENCE;VALUE=URI;FEATURE=AUDIO,VIDEO;LABEL=Join the "
         "call:https://meet.example.org/abc-def?p=1\n"
         "X-VANTREL-MEET-ROOM:room-42\nEND:VEVENT\n"},
        {"attachments",
         "BEGIN:VEVENT\nUID:peer-attachments@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART:20240506T080000Z\nDTEND:20240506T090000Z\nSUMMARY:With files\n"
         "ATTACH;FMTTYPE=application/pdf;FILENAME=agenda.pdf:https://example.org/files/agenda.pdf\n"
         "ATTACH;X-FILENAME=notes.txt:https://example.org/files/notes.txt\n"
         "ATTACH;FMTTYPE=text/plain;ENCODING=BASE64;VALUE=BINARY;FILENAME=inline.txt:"
         "SW5saW5lIGF0dGFjaG1lbnQgdGV4dCB0aGF0IGlzIGxvbmcgZW5vdWdoIHRvIGJlIGZvbGRlZCBieSB0aGUgd3JpdGVyLg==\n"
         "END:VEVENT\n"},
        {"text_escapes",
         "BEGIN:VEVENT\nUID:peer-escapes@example.org\nDTSTAMP:20240501T120000Z\n"
         "DTSTART:20240506T080000Z\nDTEND:20240506T090000Z\nSUMMARY:Tab\there\\, colon: and \\\\ backslash\n"
         "DESCRIPTION:Path C:\\\\Users\\\\ann\\; list a\\,b\\,c\\nnext line\n"
         "LOCATION:\"Quoted\" place\nEND:VEVENT\n"},
        {"utc_with_extra_properties",
         "BEGIN:VEVENT\nUID:peer-utc@example.org\nDTSTAMP:20240501T120000Z\nSEQUENCE:3\n"
         "DTSTART:20240506T231500Z\nDTEND:20240507T001500Z\nSUMMARY:Late call\nCLASS:PRIVATE\n"
         "CATEGORIES:Work,Calls\nPRIORITY:5\nURL:https://example.org/call\nX-PRODUCER-FLAG;X-A=1:kept\n"
         "STATUS:TENTATIVE\nEND:VEVENT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = written(c.events);
        ASSERT_FALSE(source.empty());
        const std::string returned = store_and_fetch(c.name, source);
        const auto matches = transfer::transfer_matches(source, returned);
        ASSERT_TRUE(matches.has_value()) << matches.error().message() << "\n" << returned;
        EXPECT_TRUE(*matches) << "we wrote:\n" << source << "the server returned:\n" << returned;
        remove(c.name);
    }
}

// Lines the server does not keep as it was given them, each added to an otherwise plain event.
// Every row names the line the server returns, so that the answer is known to come from it, and
// whether the stored copy still holds the same event.
TEST_F(RadicaleCalDav, LinesTheServerRewrites) {
    const struct {
        const char* name;
        std::string property;  // as the producer wrote it
        std::string returned;  // as the server keeps it, unfolded
        bool matches;
    } cases[] = {
        // The server's calendar layer reads the value of a property it has no type for (CONFERENCE
        // and IMAGE of RFC 7986, X- properties with VALUE=URI) as a comma-separated list and keeps
        // only the first item: a transfer loses part of the value, and the comparison must say so.
        {"conference_url_cut_at_comma",
         "CONFERENCE;VALUE=URI;FEATURE=AUDIO,VIDEO;LABEL=Join:https://meet.example.org/j?id=1,2",
         "CONFERENCE;FEATURE=AUDIO,VIDEO;LABEL=Join;VALUE=URI:https://meet.example.org/j?id=1", false},
        {"image_uri_cut_at_comma", "IMAGE;VALUE=URI:https://example.org/images/a,b.png",
         "IMAGE;VALUE=URI:https://example.org/images/a", false},
        {"x_property_uri_cut_at_comma", "X-LINK;VALUE=URI:https://example.org/x?a=1,2",
         "X-LINK;VALUE=URI:https://example.org/x?a=1", false},
        // The server writes every property and parameter name in upper case. Names are
        // case-insensitive in iCalendar (RFC 5545 section 2) and the comparison reads them so: the
        // stored copy holds the same event.
        {"x_property_name_upper_cased", "X-Mixed-Case:kept", "X-MIXED-CASE:kept", true},
        {"x_parameter_name_upper_cased", "X-PRODUCER;x-origin=mobile:kept", "X-PRODUCER;X-ORIGIN=mobile:kept",
         true},
        {"standard_property_name_upper_cased", "Location:Room 1", "LOCATION:Room 1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source =
            written("BEGIN:VEVENT\nUID:peer-rewritten-" + std::string(c.name) +
                    "@example.org\nDTSTAMP:20240501T120000Z\nDTSTART:20240506T080000Z\n"
                    "DTEND:20240506T090000Z\nSUMMARY:Rewritten line\n" +
                    c.property + "\nEND:VEVENT\n");
        ASSERT_FALSE(source.empty());
        const std::string returned = store_and_fetch(c.name, source);
        EXPECT_NE(unfold(returned).find("\r\n" + c.returned + "\r\n"), std::string::npos) << returned;
        const auto matches = transfer::transfer_matches(source, returned);
        ASSERT_TRUE(matches.has_value()) << matches.error().message();
        EXPECT_EQ(*matches, c.matches) << returned;
        remove(c.name);
    }
}

TEST_F(RadicaleCalDav, ChangedEventUnderTheSameUidDoesNotMatch) {
    const std::string event =
        "BEGIN:VEVENT\nUID:peer-changed@example.org\nDTSTAMP:20240501T120000Z\n"
        "DTSTART;TZID=Europe/Berlin:20240506T100000\nDTEND;TZID=Europe/Berlin:20240506T110000\n"
        "SUMMARY:{}\nEND:VEVENT\n";
    auto with_summary = [&event](std::string_view summary) {
        std::string text = event;
        text.replace(text.find("{}"), 2, summary);
        return written(text);
    };
    const std::string source = with_summary("Original title");

    const std::string first = store_and_fetch("changed", source);
    ASSERT_FALSE(first.empty());
    const auto before = transfer::transfer_matches(source, first);
    ASSERT_TRUE(before.has_value()) << before.error().message();
    EXPECT_TRUE(*before) << first;

    // Someone else's write replaces ours under the same name and UID.
    const std::string second = store_and_fetch("changed", with_summary("Changed title"));
    ASSERT_FALSE(second.empty());
    const auto after = transfer::transfer_matches(source, second);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_FALSE(*after) << second;
    remove("changed");
}

}  // namespace
}  // namespace quorvane::ical
