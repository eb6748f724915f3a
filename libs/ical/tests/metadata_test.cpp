/*
 * Turns snippets of iCalendar text into event metadata and compares the outcome with an exact
 * value or an exact ProviderError. A snippet is wrapped into a calendar by vevent, parsed by the
 * real reader, and handed to event_metadata with UTC as the zone, so most tests cover reader and
 * extraction together. Most tests are tables whose rows hold a name, the input and the wanted
 * result, and they share no state, so rows can be added or reordered freely. The last test fixes
 * the order in which faults are reported when an event has more than one.
 */
#include "quorvane/ical/metadata.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/ical/reader.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical::metadata_test {
namespace {

using contracts::Address;
using contracts::AttachmentMeta;
using contracts::Attendee;
using contracts::AttendeeRole;
using contracts::EventStatus;
using contracts::MeetLink;
using contracts::MeetProvider;
using contracts::ParticipationStatus;
using contracts::ProviderError;
using contracts::Recurrence;
using contracts::Reminder;
using contracts::Transparency;

// The value() call throws on a malformed literal, so a typo in an expected time fails the test
// instead of comparing against a wrong instant.
text::Instant at(std::string_view rfc3339) {
    return text::parse_rfc3339(rfc3339).value();
}

// The VEVENT read from lines of text, so that parameters and escapes are as the reader gives them.
Component vevent(std::string_view lines) {
    // END:VEVENT is appended directly after the caller's text, so non-empty lines must end in
    // CRLF. Without it the last property and END:VEVENT would join into one line.
    const auto calendar = read_calendar("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + std::string(lines) +
                                        "END:VEVENT\r\nEND:VCALENDAR\r\n");
    // EXPECT is used because ASSERT returns without a value and cannot compile in a function that
    // returns a Component. After a parse failure the test therefore carries on with an empty
    // component.
    EXPECT_TRUE(calendar.has_value()) << (calendar ? "" : calendar.error().message);
    return calendar ? calendar->components.at(0) : Component{};
}

// UTC is the zone for values that bring none of their own. The date-only RDATE 20240515 in
// ReadsTheRecurrence becomes midnight UTC for this reason.
std::expected<EventMetadata, ProviderError> read(std::string_view lines) {
    return event_metadata(vevent(lines), TimeZone::utc());
}

// The result ends in CRLF, so it can be joined with property lines or further alarms in either
// order. The lines passed in must end in CRLF too, or be empty.
std::string alarm(std::string_view lines) {
    return "BEGIN:VALARM\r\n" + std::string(lines) + "END:VALARM\r\n";
}

// Comparing with a default-constructed EventMetadata would still pass if the defaults themselves
// changed, so the two that carry meaning, confirmed and busy, are checked by value as well.
TEST(MetadataTest, ReadsAnEventWithoutMetadata) {
    const auto got = read("UID:a\r\n");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, EventMetadata{});
    EXPECT_EQ(got->status, EventStatus::Confirmed);
    EXPECT_EQ(got->transparency, Transparency::Busy);
}

TEST(MetadataTest, ReadsAddresses) {
    const struct {
        const char* name;
        std::string_view line;
        std::expected<Address, ProviderError> want;
    } cases[] = {
        {"plain", "ORGANIZER:mailto:jane@x.test", Address{std::nullopt, "jane@x.test"}},
        {"scheme_in_capitals_case_kept", "ORGANIZER:MAILTO:Jane@X.test",
         Address{std::nullopt, "Jane@X.test"}},
        {"name_with_caret_escapes", "ORGANIZER;CN=\"Jane ^'JJ^' Doe\":mailto:jane@x.test",
         Address{"Jane \"JJ\" Doe", "jane@x.test"}},
        {"nothing_decoded", "ORGANIZER:mailto:a%40b@x.test", Address{std::nullopt, "a%40b@x.test"}},
        {"urn", "ORGANIZER:urn:uuid:1234",
         std::unexpected(ProviderError::unsupported("Calendar addresses other than mailto"))},
        {"short", "ORGANIZER:mail",
         std::unexpected(ProviderError::unsupported("Calendar addresses other than mailto"))},
        {"empty_address",
         "ORGANIZER:mailto:", std::unexpected(ProviderError::invalid("Invalid calendar address"))},
        {"c1_control", "ORGANIZER:mailto:a\xC2\x85@x.test",
         std::unexpected(ProviderError::invalid("Invalid calendar address"))},
    };
    for (const auto& c : cases) {
        // All rows fail at the same source line, so the trace is what names the failing row.
        SCOPED_TRACE(c.name);
        const Component event = vevent(std::string(c.line) + "\r\n");
        // Index 0 works because the row's line is the sole property of the event; a UID added in
        // front of it would break this.
        EXPECT_EQ(metadata::calendar_address(event.properties.at(0)), c.want);
        const auto got = event_metadata(event, TimeZone::utc());
        if (c.want) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->organizer, *c.want);
        } else {
            // Comparing with std::unexpected passes only if got holds an equal error, so an
            // unexpected success fails here too.
            EXPECT_EQ(got, std::unexpected(c.want.error()));
        }
    }
    // Control characters other than a tab cannot pass the reader; built directly they are refused.
    EXPECT_EQ(metadata::calendar_address(Property{"ATTENDEE", {}, "mailto:a\x01@x.test"}),
              std::unexpected(ProviderError::invalid("Invalid calendar address")));
}

// Role and participation values are matched case-sensitively, and unknown ones are unsupported,
// whereas a bad RSVP is invalid. IN-PROCESS and COMPLETED are statuses iCalendar defines for
// tasks, hence unsupported. When one line has several faults, the order of checks decides and not
// the order of parameters: ROLE is reported before PARTSTAT though it is written after it, and
// RSVP before the address.
TEST(MetadataTest, ReadsAttendees) {
    const struct {
        const char* name;
        std::string_view line;
        std::expected<Attendee, ProviderError> want;
    } cases[] = {
        {"defaults", "ATTENDEE:mailto:a@x.test",
         Attendee{
             {std::nullopt, "a@x.test"}, AttendeeRole::Required, ParticipationStatus::NeedsAction, false}},
        {"everything", "ATTENDEE;CN=A;ROLE=CHAIR;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:a@x.test",
         Attendee{{"A", "a@x.test"}, AttendeeRole::Chair, ParticipationStatus::Accepted, true}},
        {"optional_declined", "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED;RSVP=FALSE:mailto:a@x.test",
         Attendee{{std::nullopt, "a@x.test"}, AttendeeRole::Optional, ParticipationStatus::Declined, false}},
        {"non_participant_tentative", "ATTENDEE;ROLE=NON-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:a@x.test",
         Attendee{{std::nullopt, "a@x.test"},
                  AttendeeRole::NonParticipant,
                  ParticipationStatus::Tentative,
                  false}},
        {"delegated_quoted", "ATTENDEE;PARTSTAT=\"DELEGATED\":mailto:a@x.test",
         Attendee{{std::nullopt, "a@x.test"}, AttendeeRole::Required, ParticipationStatus::Delegated, false}},
        {"unknown_role", "ATTENDEE;ROLE=chair:mailto:a@x.test",
         std::unexpected(ProviderError::unsupported("Calendar attendee role"))},
        {"in_process", "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=IN-PROCESS:mailto:a@x.test",
         std::unexpected(ProviderError::unsupported("Calendar participation status"))},
        {"completed", "ATTENDEE;PARTSTAT=COMPLETED:mailto:a@x.test",
         std::unexpected(ProviderError::unsupported("Calendar participation status"))},
        {"role_checked_before_partstat", "ATTENDEE;PARTSTAT=X;ROLE=X:mailto:a@x.test",
         std::unexpected(ProviderError::unsupported("Calendar attendee role"))},
        {"rsvp_lower_case", "ATTENDEE;RSVP=true:mailto:a@x.test",
         std::unexpected(ProviderError::invalid("Invalid calendar RSVP"))},
        {"rsvp_before_address", "ATTENDEE;RSVP=YES:urn:uuid:1",
         std::unexpected(ProviderError::invalid("Invalid calendar RSVP"))},
        {"not_mailto", "ATTENDEE:urn:uuid:1",
         std::unexpected(ProviderError::unsupported("Calendar addresses other than mailto"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read(std::string(c.line) + "\r\n");
        if (c.want) {
            // ASSERT leaves the whole test, so rows after a failing one do not run; it also keeps
            // the dereference below from touching an error result.
            ASSERT_TRUE(got.has_value()) << got.error().message();
            // The whole vector is compared, so a duplicated attendee would fail as well.
            EXPECT_EQ(got->attendees, std::vector<Attendee>{*c.want});
        } else {
            EXPECT_EQ(got, std::unexpected(c.want.error()));
        }
    }
}

// A reminder counts minutes before the start, so the sign of the trigger flips: -PT15M gives 15,
// PT10M gives -10, and -PT1H30M gives 60 + 30 = 90. Seconds must add up to whole minutes: -PT120S
// gives 2, -PT90S is refused. Days and weeks are refused because a calendar day is not a fixed
// number of minutes, yet -P0D passes as 0. PT0S is accepted while +PT0S is not. The largest count
// is 2147483647, the signed 32-bit maximum, and one minute more is an overflow.
TEST(MetadataTest, ReadsAlarms) {
    const struct {
        const char* name;
        // Owned, because alarm returns a temporary string; a string_view here would dangle once
        // the table is built.
        std::string lines;
        std::expected<Reminder, ProviderError> want;
    } cases[] = {
        {"before", alarm("ACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n"), Reminder{15, std::nullopt}},
        {"after", alarm("ACTION:DISPLAY\r\nTRIGGER:PT10M\r\n"), Reminder{-10, std::nullopt}},
        {"hours_and_description",
         alarm(
             "ACTION:DISPLAY\r\nDESCRIPTION:Soon\\, go\r\nTRIGGER;RELATED=START;VALUE=DURATION:-PT1H30M\r\n"),
         Reminder{90, "Soon, go"}},
        {"zero_seconds", alarm("ACTION:DISPLAY\r\nTRIGGER:PT0S\r\n"), Reminder{0, std::nullopt}},
        {"zero_days", alarm("ACTION:DISPLAY\r\nTRIGGER:-P0D\r\n"), Reminder{0, std::nullopt}},
        {"whole_minutes_in_seconds", alarm("ACTION:DISPLAY\r\nTRIGGER:-PT120S\r\n"),
         Reminder{2, std::nullopt}},
        {"largest", alarm("ACTION:DISPLAY\r\nTRIGGER:-PT2147483647M\r\n"),
         Reminder{2'147'483'647, std::nullopt}},
        {"audio", alarm("ACTION:AUDIO\r\nTRIGGER:-PT15M\r\n"),
         std::unexpected(ProviderError::unsupported("Non-display or repeating calendar alarm"))},
        {"no_action", alarm("TRIGGER:-PT15M\r\n"),
         std::unexpected(ProviderError::unsupported("Non-display or repeating calendar alarm"))},
        {"repeat", alarm("ACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nREPEAT:2\r\nDURATION:PT5M\r\n"),
         std::unexpected(ProviderError::unsupported("Non-display or repeating calendar alarm"))},
        {"no_trigger", alarm("ACTION:DISPLAY\r\n"),
         std::unexpected(ProviderError::invalid("Missing alarm trigger"))},
        {"related_end", alarm("ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT5M\r\n"),
         std::unexpected(ProviderError::unsupported("Non-relative calendar alarm"))},
        {"absolute", alarm("ACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240506T090000Z\r\n"),
         std::unexpected(ProviderError::unsupported("Non-relative calendar alarm"))},
        {"days", alarm("ACTION:DISPLAY\r\nTRIGGER:-P1D\r\n"),
         std::unexpected(ProviderError::unsupported("Calendar-day alarm trigger"))},
        {"weeks", alarm("ACTION:DISPLAY\r\nTRIGGER:-P1W\r\n"),
         std::unexpected(ProviderError::unsupported("Calendar-day alarm trigger"))},
        {"sub_minute", alarm("ACTION:DISPLAY\r\nTRIGGER:-PT90S\r\n"),
         std::unexpected(ProviderError::unsupported("Sub-minute calendar alarm"))},
        {"plus_zero", alarm("ACTION:DISPLAY\r\nTRIGGER:+PT0S\r\n"),
         std::unexpected(ProviderError::invalid("Event duration must be positive"))},
        {"malformed", alarm("ACTION:DISPLAY\r\nTRIGGER:15M\r\n"),
         std::unexpected(ProviderError::invalid("Invalid event duration"))},
        {"minutes_beyond_32_bits", alarm("ACTION:DISPLAY\r\nTRIGGER:-PT2147483648M\r\n"),
         std::unexpected(ProviderError::invalid("Alarm duration overflow"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read(c.lines);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(got->reminders, std::vector<Reminder>{*c.want});
        } else {
            EXPECT_EQ(got, std::unexpected(c.want.error()));
        }
    }
}

// The X-OTHER component between the alarms carries ACTION:AUDIO, which would fail the event if it
// were read as an alarm, so success shows that it is skipped. The triggers are in descending
// order, so sorting by minutes would give 1, 5 and be noticed.
TEST(MetadataTest, ReadsOnlyDirectAlarmsInOrder) {
    const auto got = read(alarm("ACTION:DISPLAY\r\nTRIGGER:-PT5M\r\n") +
                          "BEGIN:X-OTHER\r\nACTION:AUDIO\r\nEND:X-OTHER\r\n" +
                          alarm("ACTION:DISPLAY\r\nTRIGGER:-PT1M\r\n"));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The outer parentheses are needed because the macro would otherwise split its arguments at
    // the commas inside the braces.
    EXPECT_EQ(got->reminders, (std::vector<Reminder>{{5, std::nullopt}, {1, std::nullopt}}));
}

// An empty value counts as absent and gives the default. Only the first STATUS is looked at, so
// the bogus second one does no harm. Values are case-sensitive, and COMPLETED is a task status in
// iCalendar, so both it and lower-case spellings are unsupported.
TEST(MetadataTest, ReadsStatusAndTransparency) {
    const struct {
        const char* name;
        std::string_view lines;
        std::expected<std::pair<EventStatus, Transparency>, ProviderError> want;
    } cases[] = {
        {"defaults", "", std::pair{EventStatus::Confirmed, Transparency::Busy}},
        {"empty_values", "STATUS:\r\nTRANSP:\r\n", std::pair{EventStatus::Confirmed, Transparency::Busy}},
        {"tentative_free", "STATUS:TENTATIVE\r\nTRANSP:TRANSPARENT\r\n",
         std::pair{EventStatus::Tentative, Transparency::Free}},
        {"cancelled_opaque", "STATUS:CANCELLED\r\nTRANSP:OPAQUE\r\n",
         std::pair{EventStatus::Cancelled, Transparency::Busy}},
        {"first_counts", "STATUS:CONFIRMED\r\nSTATUS:bogus\r\n",
         std::pair{EventStatus::Confirmed, Transparency::Busy}},
        {"lower_case_status", "STATUS:cancelled\r\n",
         std::unexpected(ProviderError::unsupported("Calendar event status"))},
        {"task_status", "STATUS:COMPLETED\r\n",
         std::unexpected(ProviderError::unsupported("Calendar event status"))},
        {"other_transparency", "TRANSP:transparent\r\n",
         std::unexpected(ProviderError::unsupported("Calendar transparency"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read(c.lines);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(got->status, c.want->first);
            EXPECT_EQ(got->transparency, c.want->second);
        } else {
            EXPECT_EQ(got, std::unexpected(c.want.error()));
        }
    }
}

// CONFERENCE wins over URL and is enough by itself, with provider Other. A room property changes
// the provider and lets URL or LOCATION supply the link when there is no CONFERENCE; without a
// room those two are ignored, and a room with no link gives nothing. Text such as "Hall" in
// LOCATION is passed over. The position of the room line does not matter, but of two CONFERENCE
// lines the first is taken.
TEST(MetadataTest, FindsTheMeetingLink) {
    const struct {
        const char* name;
        std::string_view lines;
        // Optional and not expected: finding no link is a normal result, and the event itself must
        // still be read successfully.
        std::optional<MeetLink> want;
    } cases[] = {
        {"conference_alone", "CONFERENCE;VALUE=URI:https://meet.x.test/a\r\n",
         MeetLink{MeetProvider::Other, "https://meet.x.test/a", std::nullopt}},
        {"conference_with_room",
         "X-VANTREL-MEET-ROOM:r1\r\nURL:https://u.x.test\r\nCONFERENCE:https://c.x.test\r\n",
         MeetLink{MeetProvider::Vantrel, "https://c.x.test", "r1"}},
        {"room_with_url", "LOCATION:Hall\r\nURL:https://u.x.test\r\nX-VANTREL-MEET-ROOM:r1\r\n",
         MeetLink{MeetProvider::Vantrel, "https://u.x.test", "r1"}},
        {"room_with_location", "LOCATION:https://l.x.test\r\nX-VANTREL-MEET-ROOM:r1\r\n",
         MeetLink{MeetProvider::Vantrel, "https://l.x.test", "r1"}},
        {"room_alone", "X-VANTREL-MEET-ROOM:r1\r\n", std::nullopt},
        {"url_without_room", "URL:https://u.x.test\r\nLOCATION:Hall\r\n", std::nullopt},
        {"first_conference", "CONFERENCE:https://1.x.test\r\nCONFERENCE:https://2.x.test\r\n",
         MeetLink{MeetProvider::Other, "https://1.x.test", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read(c.lines);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->meet, c.want);
    }
}

// Ids come from the position among the ATTACH lines, counted from zero, so inserting one shifts
// those after it. FILENAME wins over X-FILENAME, which is used when it stands alone, and a missing
// FMTTYPE gives application/octet-stream. The fourth field stays 0 even when the content is
// inline.
TEST(MetadataTest, ListsAttachments) {
    const auto got = read(
        "ATTACH:https://x.test/a.pdf\r\n"
        "ATTACH;FMTTYPE=image/png;X-FILENAME=b.png;ENCODING=BASE64;VALUE=BINARY:iVBORw0=\r\n"
        "ATTACH;FILENAME=\"c d.txt\";X-FILENAME=other.txt:https://x.test/c\r\n");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(
        got->attachments,
        (std::vector<AttachmentMeta>{
            {"ical-attachment-0", std::nullopt, "application/octet-stream", 0, std::nullopt, std::nullopt},
            {"ical-attachment-1", "b.png", "image/png", 0, std::nullopt, std::nullopt},
            {"ical-attachment-2", "c d.txt", "application/octet-stream", 0, std::nullopt, std::nullopt},
        }));
}

// In the two-zone row, 12:00 in Berlin and 06:00 in New York on 1 June 2024 are both 10:00 UTC, so
// they merge into one instant; with 1 May and the date-only 15 May that leaves three, sorted
// although written out of order. The rule is kept as text, and a second RRULE is ignored. EXDATE
// alone is enough to yield a recurrence. The trailing comma in bad_rdate leaves an empty item,
// which is an invalid date.
TEST(MetadataTest, ReadsTheRecurrence) {
    const struct {
        const char* name;
        std::string_view lines;
        // There are two levels here: the expected tells success from failure, and the optional
        // inside tells whether the event recurs at all.
        std::expected<std::optional<Recurrence>, ProviderError> want;
    } cases[] = {
        {"none", "", std::optional<Recurrence>{}},
        {"rrule_alone", "RRULE:FREQ=WEEKLY;COUNT=3\r\nRRULE:FREQ=DAILY\r\n",
         std::optional<Recurrence>{Recurrence{"FREQ=WEEKLY;COUNT=3", {}, {}}}},
        {"rdates_in_two_zones_sorted_unique",
         "RDATE;TZID=Europe/Berlin:20240601T120000,20240501T120000\r\n"
         "RDATE;TZID=America/New_York:20240601T060000\r\nRDATE;VALUE=DATE:20240515\r\n",
         std::optional<Recurrence>{
             Recurrence{std::nullopt,
                        {at("2024-05-01T10:00:00Z"), at("2024-05-15T00:00:00Z"), at("2024-06-01T10:00:00Z")},
                        {}}}},
        {"exdate_alone", "EXDATE:20240507T100000Z\r\n",
         std::optional<Recurrence>{Recurrence{std::nullopt, {}, {at("2024-05-07T10:00:00Z")}}}},
        {"bad_rdate", "RDATE:20240507T100000Z,\r\n",
         std::unexpected(ProviderError::invalid("Invalid iCalendar date or timestamp"))},
        {"bad_exdate_zone", "EXDATE;TZID=Mars/Olympus:20240507T100000\r\n",
         std::unexpected(ProviderError::invalid("Unsupported iCalendar timezone"))},
        // Valid iCalendar that the model cannot hold: refused as such, not as a broken date.
        {"rdate_periods", "RDATE;VALUE=PERIOD:19960403T020000Z/19960403T040000Z,19960404T010000Z/PT3H\r\n",
         std::unexpected(ProviderError::unsupported("Recurrence dates given as periods"))},
        {"rdate_periods_any_case", "RDATE;value=\"period\":19960403T020000Z/PT3H\r\n",
         std::unexpected(ProviderError::unsupported("Recurrence dates given as periods"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read(c.lines);
        // This tests for success only. The "none" row enters this branch too, with an empty
        // optional inside, and is compared as such below.
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(got->recurrence, *c.want);
        } else {
            EXPECT_EQ(got, std::unexpected(c.want.error()));
        }
    }
}

// Fixes the order organizer, attendees, alarms, status, transparency, recurrence dates. Each row
// has two faults and writes the one checked later first, so a reader that reported faults in text
// order would fail. The AUDIO alarms also lack a trigger, and the alarm row shows that the action
// is reported ahead of that.
TEST(MetadataTest, StopsAtTheFirstFailureInOrder) {
    const struct {
        const char* name;
        // Owned for the same reason as in ReadsAlarms: some rows are built from temporary strings.
        std::string lines;
        ProviderError want;
    } cases[] = {
        {"organizer_before_attendees", "ATTENDEE;ROLE=X:mailto:a@x.test\r\nORGANIZER:urn:x\r\n",
         ProviderError::unsupported("Calendar addresses other than mailto")},
        {"attendees_before_alarms", alarm("ACTION:AUDIO\r\n") + "ATTENDEE;ROLE=X:mailto:a@x.test\r\n",
         ProviderError::unsupported("Calendar attendee role")},
        {"alarms_before_status", "STATUS:x\r\n" + alarm("ACTION:AUDIO\r\n"),
         ProviderError::unsupported("Non-display or repeating calendar alarm")},
        {"status_before_transparency", "TRANSP:x\r\nSTATUS:x\r\n",
         ProviderError::unsupported("Calendar event status")},
        {"transparency_before_dates", "RDATE:x\r\nTRANSP:x\r\n",
         ProviderError::unsupported("Calendar transparency")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.lines), std::unexpected(c.want));
    }
}

}  // namespace
}  // namespace quorvane::ical::metadata_test
