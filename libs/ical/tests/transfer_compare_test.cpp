#include "quorvane/ical/transfer.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/parse.hpp"

namespace quorvane::ical::transfer {
namespace {

using contracts::ProviderError;

// An event with something of every kind the comparison looks at.
const std::string source_event =
    "BEGIN:VEVENT\r\n"
    "UID:ev1\r\n"
    "DTSTAMP:20240101T000000Z\r\n"
    "SEQUENCE:0\r\n"
    "DTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
    "DTEND;TZID=Europe/Berlin:20240506T110000\r\n"
    "SUMMARY:Planning\r\n"
    "DESCRIPTION:Agenda\\n\r\n"
    "LOCATION:Room 1\r\n"
    "ORGANIZER;CN=Olga:mailto:olga@example.com\r\n"
    "ATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
    "ATTENDEE;CN=Bob;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:bob@example.com\r\n"
    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4\r\n"
    "RDATE:20240520T080000Z,20240601T080000Z\r\n"
    "EXDATE;TZID=Europe/Berlin:20240508T100000,20240513T100000\r\n"
    "X-FOO;B=2;A=1:bar\r\n"
    "CATEGORIES:Work\r\n"
    "BEGIN:VALARM\r\n"
    "ACTION:DISPLAY\r\n"
    "DESCRIPTION:Reminder\r\n"
    "TRIGGER:-PT15M\r\n"
    "END:VALARM\r\n"
    "END:VEVENT\r\n";

std::string calendar(std::string_view events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//source//EN\r\n" + std::string(events) +
           "END:VCALENDAR\r\n";
}

const std::string source = calendar(source_event);

// `text` with each `from` replaced by its `to`; every `from` must occur.
std::string edited(std::string text, std::vector<std::pair<std::string_view, std::string_view>> edits) {
    for (const auto& [from, to] : edits) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

std::string with_line_feeds(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != '\r') out += c;
    return out;
}

const std::string override_event =
    "BEGIN:VEVENT\r\nUID:ev1\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240515T100000\r\n"
    "DTSTART:20240515T120000Z\r\nDTEND:20240515T130000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n";
const std::string later_override_event =
    "BEGIN:VEVENT\r\nUID:ev1\r\nRECURRENCE-ID:20240520T080000Z\r\n"
    "DTSTART:20240520T090000Z\r\nDTEND:20240520T100000Z\r\nSUMMARY:Later\r\nEND:VEVENT\r\n";
const std::string other_event = "BEGIN:VEVENT\r\nUID:ev2\r\nDTSTART:20240507T100000Z\r\nEND:VEVENT\r\n";

TEST(TransferMatches, ToleratesServerRewrites) {
    const struct {
        const char* name;
        std::string source;
        std::string destination;
    } cases[] = {
        {"identical", source, source},
        {"attendee_order", source,
         edited(source,
                {{"ATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n", ""},
                 {"END:VALARM\r\n",
                  "END:VALARM\r\nATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:ann@example."
                  "com\r\n"}})},
        {"rule_part_order", source,
         edited(source, {{"FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4", "BYDAY=MO,WE;COUNT=4;FREQ=WEEKLY"}})},
        {"date_order_and_zone", source,
         edited(source, {{"RDATE:20240520T080000Z,20240601T080000Z",
                          "RDATE;TZID=Europe/Berlin:20240601T100000,20240520T100000"},
                         {"EXDATE;TZID=Europe/Berlin:20240508T100000,20240513T100000",
                          "EXDATE:20240513T080000Z\r\nEXDATE:20240508T080000Z"}})},
        {"end_written_in_utc", source,
         edited(source, {{"DTEND;TZID=Europe/Berlin:20240506T110000", "DTEND:20240506T090000Z"}})},
        {"duration_for_end", source,
         edited(source, {{"DTEND;TZID=Europe/Berlin:20240506T110000", "DURATION:PT1H"}})},
        {"windows_zone_name", source,
         edited(source, {{"DTSTART;TZID=Europe/Berlin", "DTSTART;TZID=\"W. Europe Standard Time\""}})},
        {"description_line_breaks", source,
         edited(source, {{"DESCRIPTION:Agenda\\n", "DESCRIPTION:Agenda"}})},
        {"description_more_line_breaks", edited(source, {{"DESCRIPTION:Agenda\\n", "DESCRIPTION:Agenda"}}),
         edited(source, {{"DESCRIPTION:Agenda\\n", "DESCRIPTION:Agenda\\n\\n"}})},
        {"parameter_order", source,
         edited(source, {{"ATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED",
                          "ATTENDEE;PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;CN=Ann"},
                         {"X-FOO;B=2;A=1", "X-FOO;A=1;B=2"}})},
        {"default_role_written_out", source,
         edited(source, {{"ATTENDEE;CN=Bob;", "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;"}})},
        {"bookkeeping", source,
         edited(source, {{"DTSTAMP:20240101T000000Z",
                          "DTSTAMP:20240301T120000Z\r\nCREATED:20240301T120000Z\r\n"
                          "LAST-MODIFIED:20240301T120000Z"},
                         {"SEQUENCE:0", "SEQUENCE:4"},
                         {"TRIGGER:-PT15M", "TRIGGER:-PT15M\r\nDTSTAMP:20240301T120000Z"}})},
        {"destination_adds_properties", source,
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nCATEGORIES:Extra\r\nX-SERVER-ID:42"}})},
        {"default_status_and_transparency_written_out", source,
         edited(source, {{"SUMMARY:Planning", "SUMMARY:Planning\r\nSTATUS:CONFIRMED\r\nTRANSP:OPAQUE"}})},
        {"absent_title_as_empty", edited(source, {{"SUMMARY:Planning\r\n", ""}}),
         edited(source, {{"SUMMARY:Planning", "SUMMARY:"}})},
        {"line_feeds_folding_and_calendar_properties", source,
         with_line_feeds(
             edited(source, {{"PRODID:-//source//EN", "PRODID:-//destination//EN\r\nCALSCALE:GREGORIAN"},
                             {"LOCATION:Room 1", "LOCATION:Ro\r\n om 1"}}))},
        {"timezone_block_added", source,
         edited(source,
                {{"PRODID:-//source//EN\r\n",
                  "PRODID:-//source//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"}})},
        {"override_recurrence_id_zone", calendar(source_event + override_event),
         calendar(source_event + edited(override_event, {{"RECURRENCE-ID;TZID=Europe/Berlin:20240515T100000",
                                                          "RECURRENCE-ID:20240515T080000Z"}}))},
        {"overrides_reordered", calendar(source_event + override_event + later_override_event),
         calendar(source_event + later_override_event + override_event)},
        {"master_after_its_overrides", calendar(source_event + override_event + later_override_event),
         calendar(later_override_event + override_event + source_event)},
        {"series_interleaved_with_another", calendar(source_event + override_event + other_event),
         calendar(source_event + other_event + override_event)},
        {"source_without_extras", calendar(other_event),
         calendar(edited(other_event, {{"UID:ev2", "UID:ev2\r\nX-ONLY-HERE:1"}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matches = transfer_matches(c.source, c.destination);
        ASSERT_TRUE(matches.has_value()) << matches.error().message();
        EXPECT_TRUE(*matches);
    }
}

// Servers store what an event means in forms of their own: a rule without its defaults, a list
// over several lines, a VALUE parameter that names the default type dropped, a default that a
// JSCalendar store leaves out. Each pair on the left means the same; each on the right differs.
TEST(TransferMatches, ComparesByMeaning) {
    const std::string until = edited(source, {{"COUNT=4", "UNTIL=20240601T080000Z"}});
    const std::string listed = edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work,Home\\,Garden"}});
    const std::string linked =
        edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nURL;VALUE=URI:https://x.test/"}});
    const std::string resourced =
        edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nRESOURCES:Projector,Room\\,big"}});
    const std::string monthly =
        edited(source, {{"FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4", "FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=4"}});
    // An all-day event whose dates carry the zone RFC 5545 forbids on a DATE, and as a writer that
    // leaves it out stores it.
    const std::string zoned_day = calendar(
        "BEGIN:VEVENT\r\nUID:day\r\nDTSTART;TZID=Europe/Berlin:20240506\r\n"
        "DTEND;TZID=Europe/Berlin:20240507\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
        "EXDATE;TZID=Europe/Berlin:20240507\r\nEND:VEVENT\r\n");
    const std::string plain_day = edited(zoned_day, {{"DTSTART;TZID=Europe/Berlin:", "DTSTART;VALUE=DATE:"},
                                                     {"DTEND;TZID=Europe/Berlin:", "DTEND;VALUE=DATE:"},
                                                     {"EXDATE;TZID=Europe/Berlin:", "EXDATE;VALUE=DATE:"}});
    const struct {
        const char* name;
        std::string source;
        std::string destination;
        bool same;
    } cases[] = {
        {"interval_one_dropped", edited(source, {{"FREQ=WEEKLY;", "FREQ=WEEKLY;INTERVAL=1;"}}), source, true},
        {"week_start_monday_written", source, edited(source, {{"COUNT=4", "COUNT=4;WKST=MO"}}), true},
        {"rule_part_names_and_empty_parts", source,
         edited(source, {{"FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4", "count=4;;byday=we,mo;freq=weekly"}}), true},
        {"until_on_the_start_clock", until,
         edited(until, {{"UNTIL=20240601T080000Z", "UNTIL=20240601T100000"}}), true},
        {"until_date_as_end_of_day", edited(until, {{"UNTIL=20240601T080000Z", "UNTIL=20240601"}}),
         edited(until, {{"UNTIL=20240601T080000Z", "UNTIL=20240601T215959Z"}}), true},
        {"categories_over_lines", listed,
         edited(listed, {{"CATEGORIES:Work,Home\\,Garden", "CATEGORIES:Home\\,Garden\r\nCATEGORIES:Work"}}),
         true},
        {"default_value_type_dropped", linked, edited(linked, {{"URL;VALUE=URI:", "URL:"}}), true},
        {"default_value_type_any_case", linked, edited(linked, {{"URL;VALUE=URI:", "URL;value=uri:"}}), true},
        {"jscalendar_defaults_left_out",
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nCLASS:PUBLIC\r\nPRIORITY:0"}}), source,
         true},
        // An INTEGER by its number: a store that reads it writes it back in plain decimal.
        {"integer_leading_zero",
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nPRIORITY:09\r\nX-N;VALUE=INTEGER:+007"}}),
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nPRIORITY:9\r\nX-N;VALUE=INTEGER:7"}}), true},
        {"integer_default_spelt_otherwise",
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nPRIORITY:00"}}), source, true},
        {"integer_other_number", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nPRIORITY:09"}}),
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nPRIORITY:8"}}), false},
        {"integer_sign", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nX-N;VALUE=INTEGER:-3"}}),
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nX-N;VALUE=INTEGER:3"}}), false},
        // Only an INTEGER's spelling is free: a text's leading zero is part of it.
        {"text_leading_zero", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nX-N:09"}}),
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nX-N:9"}}), false},
        {"interval_two", edited(source, {{"FREQ=WEEKLY;", "FREQ=WEEKLY;INTERVAL=2;"}}), source, false},
        {"week_start_sunday", source, edited(source, {{"COUNT=4", "COUNT=4;WKST=SU"}}), false},
        {"count", source, edited(source, {{"COUNT=4", "COUNT=5"}}), false},
        {"weekday_ordinal", source, edited(source, {{"BYDAY=MO,WE", "BYDAY=-1MO,WE"}}), false},
        {"until_one_second_later", until,
         edited(until, {{"UNTIL=20240601T080000Z", "UNTIL=20240601T080001Z"}}), false},
        {"until_date_is_not_its_midnight", edited(until, {{"UNTIL=20240601T080000Z", "UNTIL=20240601"}}),
         edited(until, {{"UNTIL=20240601T080000Z", "UNTIL=20240531T220000Z"}}), false},
        {"category_dropped", listed, edited(listed, {{"CATEGORIES:Work,Home\\,Garden", "CATEGORIES:Work"}}),
         false},
        {"escaped_comma_is_no_separator", listed,
         edited(listed, {{"CATEGORIES:Work,Home\\,Garden", "CATEGORIES:Work,Home,Garden"}}), false},
        {"other_value_type", linked, edited(linked, {{"URL;VALUE=URI:", "URL;VALUE=TEXT:"}}), false},
        {"private", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nCLASS:PRIVATE"}}), source, false},
        // Parameters the event model does not hold still count on the properties it covers.
        {"language_kept_other_parameters_modelled",
         edited(source, {{"SUMMARY:Planning", "SUMMARY;LANGUAGE=de:Planning"}}),
         edited(source, {{"SUMMARY:Planning", "SUMMARY;X-EXTRA=1;LANGUAGE=de:Planning"}}), true},
        {"language_dropped", edited(source, {{"SUMMARY:Planning", "SUMMARY;LANGUAGE=de:Planning"}}), source,
         false},
        {"alternative_text_dropped", edited(source, {{"DESCRIPTION:", "DESCRIPTION;ALTREP=\"cid:part1\":"}}),
         source, false},
        {"organizer_sent_by_dropped",
         edited(source, {{"ORGANIZER;CN=Olga:", "ORGANIZER;CN=Olga;SENT-BY=\"mailto:s@example.com\":"}}),
         source, false},
        {"delegation_dropped",
         edited(source, {{"ATTENDEE;CN=Ann;", "ATTENDEE;CN=Ann;DELEGATED-FROM=\"mailto:c@example.com\";"}}),
         source, false},
        {"priority", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nPRIORITY:1"}}), source, false},
        // The rest of what counts as equal in meaning, each with a real difference beside it.
        {"resources_over_lines", resourced,
         edited(resourced,
                {{"RESOURCES:Projector,Room\\,big", "RESOURCES:Room\\,big\r\nRESOURCES:Projector"}}),
         true},
        {"resource_dropped", resourced,
         edited(resourced, {{"RESOURCES:Projector,Room\\,big", "RESOURCES:Projector"}}), false},
        {"parameter_name_case", source, edited(source, {{"X-FOO;B=2;A=1", "X-FOO;a=1;b=2"}}), true},
        {"parameter_value", source, edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=3;A=1"}}), false},
        {"value_type_name_case", edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;VALUE=Uri"}}),
         edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;VALUE=URI"}}), true},
        {"parameter_spelling", edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;C=x^y"}}),
         edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;C=\"x^^y\""}}), true},
        {"parameter_list_spelling", edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;C=\"x\",y,\"\""}}),
         edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;C=x,y,"}}), true},
        {"one_value_with_a_comma_is_no_list", edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;C=\"x,y\""}}),
         edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;C=x,y"}}), false},
        {"value_type_changed", edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;VALUE=URI"}}),
         edited(source, {{"X-FOO;B=2;A=1", "X-FOO;B=2;A=1;VALUE=BINARY"}}), false},
        {"default_date_time_type", source,
         edited(source, {{"DTSTART;TZID=Europe/Berlin", "DTSTART;VALUE=DATE-TIME;TZID=Europe/Berlin"}}),
         true},
        {"rule_day_set", source, edited(source, {{"BYDAY=MO,WE", "BYDAY=MO,FR"}}), false},
        {"rule_month_days_in_any_order", monthly, edited(monthly, {{"BYMONTHDAY=1,15", "BYMONTHDAY=15,1"}}),
         true},
        {"rule_month_day_changed", monthly, edited(monthly, {{"BYMONTHDAY=1,15", "BYMONTHDAY=1,16"}}), false},
        {"free_busy_busy_left_out", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nTRANSP:OPAQUE"}}),
         source, true},
        {"free", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nTRANSP:TRANSPARENT"}}), source,
         false},
        // A server that reads GEO as two floats writes them back in their shortest form.
        {"geo_number_spelling", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nGEO:38.90;-77.010"}}),
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nGEO:38.9;-77.01"}}), true},
        {"geo_moved", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nGEO:38.90;-77.01"}}),
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nGEO:38.91;-77.01"}}), false},
        {"geo_sign", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nGEO:38.9;-77.01"}}),
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nGEO:38.9;77.01"}}), false},
        {"geo_not_numbers_as_written",
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nGEO:north;east"}}),
         edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nGEO:North;east"}}), false},
        {"tentative", edited(source, {{"CATEGORIES:Work", "CATEGORIES:Work\r\nSTATUS:TENTATIVE"}}), source,
         false},
        {"interval_one_is_not_two", edited(source, {{"FREQ=WEEKLY;", "FREQ=WEEKLY;INTERVAL=1;"}}),
         edited(source, {{"FREQ=WEEKLY;", "FREQ=WEEKLY;INTERVAL=2;"}}), false},
        // A number's leading zeros and a name's letter case say nothing, in a rule the model reads
        // and in one it cannot.
        {"count_leading_zeros", edited(source, {{"COUNT=4", "COUNT=000000000000004"}}), source, true},
        {"count_beyond_the_model_leading_zeros", edited(source, {{"COUNT=4", "count=0005000000000"}}),
         edited(source, {{"COUNT=4", "COUNT=5000000000"}}), true},
        {"count_beyond_the_model_differs", edited(source, {{"COUNT=4", "COUNT=5000000000"}}),
         edited(source, {{"COUNT=4", "COUNT=5000000001"}}), false},
        {"date_zone_left_out", zoned_day, plain_day, true},
        // In an event that starts at a time, such a date stays that day's midnight in the zone.
        {"zoned_date_in_timed_event_is_its_midnight",
         edited(source, {{"20240508T100000,20240513T100000", "20240508,20240513T100000"}}),
         edited(source, {{"20240508T100000,20240513T100000", "20240508T000000,20240513T100000"}}), true},
        {"date_zone_left_out_day_moved", zoned_day,
         edited(plain_day, {{"DTEND;VALUE=DATE:20240507", "DTEND;VALUE=DATE:20240508"}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matches = transfer_matches(c.source, c.destination);
        ASSERT_TRUE(matches.has_value()) << matches.error().message();
        EXPECT_EQ(*matches, c.same);
    }
}

// source_event as a producer that spells names in mixed and lower case writes it.
const std::string mixed_case_event =
    "Begin:Vevent\r\n"
    "Uid:ev1\r\n"
    "DtStamp:20240101T000000Z\r\n"
    "Sequence:0\r\n"
    "DtStart;Tzid=Europe/Berlin:20240506T100000\r\n"
    "dtend;tzid=Europe/Berlin:20240506T110000\r\n"
    "Summary:Planning\r\n"
    "Description:Agenda\\n\r\n"
    "Location:Room 1\r\n"
    "Organizer;Cn=Olga:mailto:olga@example.com\r\n"
    "Attendee;Cn=Ann;Role=REQ-PARTICIPANT;PartStat=ACCEPTED:mailto:ann@example.com\r\n"
    "attendee;cn=Bob;partstat=TENTATIVE;rsvp=TRUE:mailto:bob@example.com\r\n"
    "RRule:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4\r\n"
    "RDate:20240520T080000Z,20240601T080000Z\r\n"
    "ExDate;TzId=Europe/Berlin:20240508T100000,20240513T100000\r\n"
    "x-foo;b=2;a=1:bar\r\n"
    "Categories:Work\r\n"
    "begin:valarm\r\n"
    "Action:DISPLAY\r\n"
    "Description:Reminder\r\n"
    "Trigger:-PT15M\r\n"
    "end:valarm\r\n"
    "End:VEVENT\r\n";

// Names are case-insensitive: a server that writes every name in upper case (or the source's
// upper-case names in lower case) stores the same event. Values still count as written.
TEST(TransferMatches, ReadsNamesInAnyLetterCase) {
    const std::string mixed = "begin:vcalendar\r\nVersion:2.0\r\n" + mixed_case_event + "End:VCalendar\r\n";
    const struct {
        const char* name;
        std::string source;
        std::string destination;
        bool want;
    } cases[] = {
        {"destination_upper_cases_names", mixed, source, true},
        {"destination_lower_cases_names", source, mixed, true},
        {"location_value_case_counts", mixed, edited(source, {{"LOCATION:Room 1", "LOCATION:ROOM 1"}}),
         false},
        {"extra_value_case_counts", mixed, edited(source, {{"X-FOO;B=2;A=1:bar", "X-FOO;B=2;A=1:BAR"}}),
         false},
        {"parameter_value_case_counts", mixed, edited(source, {{"X-FOO;B=2;A=1:bar", "X-FOO;B=2;A=one:bar"}}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matches = transfer_matches(c.source, c.destination);
        ASSERT_TRUE(matches.has_value()) << matches.error().message();
        EXPECT_EQ(*matches, c.want);
    }
}

TEST(TransferMatches, NoticesWhatAUserWouldSee) {
    const struct {
        const char* name;
        std::string source;
        std::string destination;
    } cases[] = {
        {"participation_status", source, edited(source, {{"PARTSTAT=ACCEPTED", "PARTSTAT=DECLINED"}})},
        {"attendee_dropped", source,
         edited(source, {{"ATTENDEE;CN=Bob;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:bob@example.com\r\n", ""}})},
        {"attendee_address_case", source,
         edited(source, {{"mailto:bob@example.com", "mailto:Bob@example.com"}})},
        {"attendee_name_dropped", source, edited(source, {{"ATTENDEE;CN=Ann;", "ATTENDEE;"}})},
        {"organizer_name_dropped", source, edited(source, {{"ORGANIZER;CN=Olga:", "ORGANIZER:"}})},
        {"zone_of_start_dropped", source,
         edited(source, {{"DTSTART;TZID=Europe/Berlin:20240506T100000", "DTSTART:20240506T080000Z"},
                         {"DTEND;TZID=Europe/Berlin:20240506T110000", "DTEND:20240506T090000Z"}})},
        {"start_moved", source,
         edited(source, {{"DTSTART;TZID=Europe/Berlin:20240506T100000",
                          "DTSTART;TZID=Europe/Berlin:20240506T100100"}})},
        {"end_moved", source,
         edited(source, {{"DTEND;TZID=Europe/Berlin:20240506T110000", "DURATION:PT2H"}})},
        {"title_case", source, edited(source, {{"SUMMARY:Planning", "SUMMARY:planning"}})},
        {"description_leading_break", source,
         edited(source, {{"DESCRIPTION:Agenda", "DESCRIPTION:\\nAgenda"}})},
        {"location", source, edited(source, {{"LOCATION:Room 1", "LOCATION:Room 2"}})},
        {"date_dropped", source,
         edited(source, {{"RDATE:20240520T080000Z,20240601T080000Z", "RDATE:20240520T080000Z"}})},
        {"transparency", source,
         edited(source, {{"SUMMARY:Planning", "SUMMARY:Planning\r\nTRANSP:TRANSPARENT"}})},
        {"tentative", source, edited(source, {{"SUMMARY:Planning", "SUMMARY:Planning\r\nSTATUS:TENTATIVE"}})},
        {"alarm_moved", source, edited(source, {{"TRIGGER:-PT15M", "TRIGGER:-PT10M"}})},
        {"alarm_text", source, edited(source, {{"DESCRIPTION:Reminder", "DESCRIPTION:Reminder!"}})},
        {"alarm_order",
         edited(source, {{"END:VALARM",
                          "END:VALARM\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM"}}),
         edited(source, {{"BEGIN:VALARM",
                          "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nBEGIN:VALARM"}})},
        {"source_property_dropped", source, edited(source, {{"X-FOO;B=2;A=1:bar\r\n", ""}})},
        {"source_property_changed", source, edited(source, {{"X-FOO;B=2;A=1:bar", "X-FOO;B=2;A=1:baz"}})},
        {"source_parameter_added", source,
         edited(source, {{"CATEGORIES:Work", "CATEGORIES;LANGUAGE=en:Work"}})},
        {"meeting_room_dropped",
         edited(source, {{"CATEGORIES:Work", "CONFERENCE:https://m\r\nX-VANTREL-MEET-ROOM:r"}}),
         edited(source, {{"CATEGORIES:Work", "CONFERENCE:https://m"}})},
        {"all_day", calendar(other_event),
         calendar(edited(other_event, {{"DTSTART:20240507T100000Z", "DTSTART;VALUE=DATE:20240507"}}))},
        {"events_swapped", calendar(source_event + other_event), calendar(other_event + source_event)},
        {"override_added", calendar(source_event), calendar(source_event + override_event)},
        {"series_after_another_series", calendar(source_event + override_event + other_event),
         calendar(other_event + override_event + source_event)},
        // Models differ, so the source's EXRULE is never looked at.
        {"models_differ_before_source_extras",
         edited(source, {{"SUMMARY:Planning", "SUMMARY:Planning\r\nEXRULE:FREQ=DAILY"}}),
         edited(source, {{"SUMMARY:Planning", "SUMMARY:Other"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matches = transfer_matches(c.source, c.destination);
        ASSERT_TRUE(matches.has_value()) << matches.error().message();
        EXPECT_FALSE(*matches);
    }
}

TEST(TransferMatches, Failures) {
    const std::string with_exrule =
        edited(source, {{"SUMMARY:Planning", "SUMMARY:Planning\r\nEXRULE:FREQ=DAILY"}});
    const struct {
        const char* name;
        std::string source;
        std::string destination;
        ProviderError want;
    } cases[] = {
        {"source_unparsable_first", "nothing", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
         ProviderError::invalid("Expected one complete VCALENDAR")},
        {"destination_unparsable", source, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
         ProviderError::invalid("Calendar contains no events")},
        {"source_exrule_once_models_match", with_exrule, source,
         ProviderError::unsupported("Transferring this recurrence rule")},
        {"destination_extras_before_models", source,
         edited(with_exrule, {{"SUMMARY:Planning", "SUMMARY:Other"}}),
         ProviderError::unsupported("Transferring this recurrence rule")},
        {"stored_metadata_failure",
         edited(source, {{"SUMMARY:Planning", "SUMMARY:Planning\r\nSTATUS:cancelled"}}), source,
         ProviderError::unsupported("Calendar event status")},
        {"destination_metadata_failure", source,
         edited(source, {{"PARTSTAT=ACCEPTED", "PARTSTAT=IN-PROCESS"}}),
         ProviderError::unsupported("Calendar participation status")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matches = transfer_matches(c.source, c.destination);
        ASSERT_FALSE(matches.has_value()) << *matches;
        EXPECT_EQ(matches.error(), c.want);
    }
}

TEST(TransferModel, WritesTheComparisonText) {
    const auto document =
        parse(calendar(source_event +
                       "BEGIN:VEVENT\r\nUID:q\"\\\\\r\nDTSTART;VALUE=DATE:20240507\r\n"
                       "RECURRENCE-ID;VALUE=DATE:20240507\r\nSTATUS:CANCELLED\r\nTRANSP:TRANSPARENT\r\n"
                       "CONFERENCE:https://meet.example/r\r\nX-VANTREL-MEET-ROOM:r\r\n"
                       "ATTACH;FMTTYPE=text/plain;FILENAME=a.txt:https://files.example/a\r\nEND:VEVENT\r\n"),
              TimeZone::utc());
    ASSERT_TRUE(document.has_value()) << document.error().message();
    const auto models = transfer_model(document->events);
    ASSERT_TRUE(models.has_value()) << models.error().message();
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ(
        (*models)[0],
        R"(["ev1","Planning","Agenda","Room 1","2024-05-06T08:00:00Z","2024-05-06T09:00:00Z",false,null,false,)"
        R"({"email":"olga@example.com","name":"Olga"},)"
        R"(["{\"address\":{\"name\":\"Ann\",\"email\":\"ann@example.com\"},\"role\":\"Required\",\"partstat\":\"Accepted\",\"rsvp\":false}",)"
        R"("{\"address\":{\"name\":\"Bob\",\"email\":\"bob@example.com\"},\"role\":\"Required\",\"partstat\":\"Tentative\",\"rsvp\":true}"],)"
        R"([{"description":"Reminder","minutes_before":15}],"Confirmed","Busy",null,[],)"
        R"({"exdates":["2024-05-08T08:00:00Z","2024-05-13T08:00:00Z"],"rdates":["2024-05-20T08:00:00Z","2024-06-01T08:00:00Z"],)"
        R"("rrule":[4,1,4,null,[],[],[],[],[],[],[],[],[0,2],0]},"Europe/Berlin"])");
    EXPECT_EQ(
        (*models)[1],
        R"(["q\"\\","","","","2024-05-07T00:00:00Z","2024-05-08T00:00:00Z",true,"2024-05-07T00:00:00Z",true,)"
        R"(null,[],[],"Cancelled","Free",{"provider":"Vantrel","room_id":"r","url":"https://meet.example/r"},)"
        R"([{"blob_ref":null,"content_id":null,"filename":"a.txt","mime_type":"text/plain",)"
        R"("part_id":"ical-attachment-0","size":0}],null,null])");
}

TEST(ExtrasContained, LooksUpEachSourceLine) {
    const struct {
        const char* name;
        std::vector<std::string> source;
        std::vector<std::string> destination;
        bool want;
    } cases[] = {
        {"empty_source", {}, {"a"}, true},
        {"both_empty", {}, {}, true},
        {"subset", {"b"}, {"a", "b", "c"}, true},
        {"counts_not_compared", {"a", "a"}, {"a"}, true},
        {"unsorted_destination", {"a", "c"}, {"c", "b", "a"}, true},
        {"missing", {"a", "d"}, {"a", "b"}, false},
        {"exact_bytes", {"a;:X"}, {"a;:x"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extras_contained(c.source, c.destination), c.want);
    }
}

}  // namespace
}  // namespace quorvane::ical::transfer
