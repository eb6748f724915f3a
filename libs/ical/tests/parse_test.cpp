#include "quorvane/ical/parse.hpp"

#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical::parse_test {
namespace {

using contracts::ProviderError;

TimeZone zone(std::string_view name) {
    return TimeZone::find(name).value();
}
text::Instant at(std::string_view rfc3339) {
    return text::parse_rfc3339(rfc3339).value();
}

std::string calendar(std::string_view body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(body) + "END:VCALENDAR\r\n";
}
// A VEVENT with the given lines; UID and DTSTART are up to the caller.
std::string vevent(std::string_view lines) {
    return "BEGIN:VEVENT\r\n" + std::string(lines) + "END:VEVENT\r\n";
}
std::string one_event(std::string_view lines) {
    return calendar(vevent(lines));
}

IcalEvent only_event(std::string_view text, const TimeZone& default_zone = TimeZone::utc()) {
    auto document = parse(text, default_zone);
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().message());
    if (!document) return IcalEvent{};
    EXPECT_EQ(document->events.size(), 1u);
    return document->events.at(0);
}

std::string nested(std::size_t levels) {
    std::string text = "BEGIN:VCALENDAR\r\n";
    text += vevent("UID:a\r\nDTSTART:20240506T100000Z\r\n");
    for (std::size_t i = 1; i < levels; ++i)
        text += "BEGIN:X-NEST\r\n";
    for (std::size_t i = 1; i < levels; ++i)
        text += "END:X-NEST\r\n";
    return text + "END:VCALENDAR\r\n";
}

std::string with_begins(std::size_t count) {
    std::string body = vevent("UID:a\r\nDTSTART:20240506T100000Z\r\n");
    for (std::size_t i = 2; i < count; ++i)
        body += "BEGIN:X-C\r\nEND:X-C\r\n";
    return calendar(body);
}

// A VTIMEZONE under a name the database does not know, with the Central European rules.
std::string custom_berlin(std::string_view tzid) {
    return "BEGIN:VTIMEZONE\r\nTZID:" + std::string(tzid) +
           "\r\n"
           "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
           "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
           "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
           "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
           "END:VTIMEZONE\r\n";
}

TEST(ParseTest, RefusesEachFailureOfTheTable) {
    const std::string too_large = [] {
        std::string text = one_event("UID:a\r\nDTSTART:20240506T100000Z\r\n");
        text.insert(text.size() - std::string_view("END:VCALENDAR\r\n").size(),
                    "X-PAD:" + std::string(max_calendar_bytes, 'x') + "\r\n");
        return text;
    }();
    const struct {
        const char* name;
        std::string text;
        ProviderError want;
    } cases[] = {
        {"too_large", too_large, ProviderError::too_large(4'194'304)},
        {"no_envelope", vevent("UID:a\r\nDTSTART:20240506T100000Z\r\n"),
         ProviderError::invalid("Expected one complete VCALENDAR")},
        {"too_deep", nested(17), ProviderError::invalid("Calendar component limit exceeded")},
        {"too_many_components", with_begins(4'097),
         ProviderError::invalid("Calendar component limit exceeded")},
        {"end_at_depth_zero", one_event("UID:a\r\nDTSTART:20240506T100000Z\r\n") + "END:VCALENDAR\r\n",
         ProviderError::invalid("Invalid calendar nesting")},
        {"begin_left_open", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VCALENDAR\r\n",
         ProviderError::invalid("Incomplete calendar nesting")},
        {"reader_refuses", one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nNO-COLON\r\n"),
         ProviderError::invalid("Invalid iCalendar syntax")},
        {"mismatched_end_refused_by_reader",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
         ProviderError::invalid("Invalid iCalendar syntax")},
        {"duplicate_embedded_zone",
         calendar(custom_berlin("Custom") + custom_berlin("Custom") +
                  vevent("UID:a\r\nDTSTART:20240506T100000Z\r\n")),
         ProviderError::invalid("Duplicate embedded calendar timezone")},
        {"embedded_european_before_1996",
         calendar(custom_berlin("Custom") + vevent("UID:a\r\nDTSTART;TZID=Custom:19950506T100000\r\n")),
         ProviderError::unsupported("Embedded European timezone before 1996")},
        {"no_event", calendar("BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n"),
         ProviderError::invalid("Calendar contains no events")},
        {"missing_uid", one_event("DTSTART:20240506T100000Z\r\n"),
         ProviderError::invalid("Event UID is required")},
        {"empty_uid", one_event("UID:\r\nDTSTART:20240506T100000Z\r\n"),
         ProviderError::invalid("Event UID is required")},
        {"missing_dtstart", one_event("UID:a\r\n"), ProviderError::invalid("Event DTSTART is required")},
        {"dtend_and_duration",
         one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nDTEND:20240506T110000Z\r\nDURATION:PT1H\r\n"),
         ProviderError::invalid("Use either DTEND or DURATION")},
        {"date_start_timestamp_end",
         one_event("UID:a\r\nDTSTART;VALUE=DATE:20240506\r\nDTEND:20240507T000000Z\r\n"),
         ProviderError::invalid("DTSTART and DTEND must use the same value type")},
        {"timestamp_start_date_end",
         one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nDTEND;VALUE=DATE:20240507\r\n"),
         ProviderError::invalid("DTSTART and DTEND must use the same value type")},
        {"end_equals_start", one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nDTEND:20240506T100000Z\r\n"),
         ProviderError::invalid("DTEND must follow DTSTART")},
        {"end_before_start", one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nDTEND:20240506T090000Z\r\n"),
         ProviderError::invalid("DTEND must follow DTSTART")},
        {"until_timestamp_with_date_start",
         one_event("UID:a\r\nDTSTART;VALUE=DATE:20240506\r\nRRULE:FREQ=DAILY;UNTIL=20240510T000000Z\r\n"),
         ProviderError::invalid("UNTIL must use the DTSTART value type")},
        {"until_utc_with_floating_start",
         one_event("UID:a\r\nDTSTART:20240506T100000\r\nRRULE:FREQ=DAILY;UNTIL=20240510T000000Z\r\n"),
         ProviderError::invalid("UNTIL must use the DTSTART value type")},
        {"duplicate_uid",
         calendar(vevent("UID:a\r\nDTSTART:20240506T100000Z\r\n") +
                  vevent("UID:a\r\nDTSTART:20240507T100000Z\r\n")),
         ProviderError::invalid("Duplicate event UID and recurrence ID")},
        {"duplicate_uid_and_recurrence_id",
         calendar(vevent("UID:a\r\nDTSTART:20240506T100000Z\r\nRECURRENCE-ID:20240506T100000Z\r\n") +
                  vevent("UID:a\r\nDTSTART:20240507T100000Z\r\nRECURRENCE-ID;TZID=Europe/"
                         "Berlin:20240506T120000\r\n")),
         ProviderError::invalid("Duplicate event UID and recurrence ID")},
        {"malformed_dtstart", one_event("UID:a\r\nDTSTART:2024050\r\n"),
         ProviderError::invalid("Invalid iCalendar date or timestamp")},
        {"malformed_dtend_date",
         one_event("UID:a\r\nDTSTART;VALUE=DATE:20240506\r\nDTEND;VALUE=DATE:20240230\r\n"),
         ProviderError::invalid("Invalid iCalendar date")},
        {"malformed_recurrence_id",
         one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nRECURRENCE-ID:20240506T250000Z\r\n"),
         ProviderError::invalid("Invalid iCalendar timestamp")},
        {"malformed_rdate", one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nRDATE:20240507T100000Z,x\r\n"),
         ProviderError::invalid("Invalid iCalendar date or timestamp")},
        {"malformed_exdate", one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nEXDATE:2024050XT100000Z\r\n"),
         ProviderError::invalid("Invalid iCalendar timestamp")},
        {"malformed_until",
         one_event("UID:a\r\nDTSTART;VALUE=DATE:20240506\r\nRRULE:FREQ=DAILY;UNTIL=20241301\r\n"),
         ProviderError::invalid("Invalid iCalendar date")},
        {"unknown_zone", one_event("UID:a\r\nDTSTART;TZID=Mars/Olympus:20240506T100000\r\n"),
         ProviderError::invalid("Unsupported iCalendar timezone")},
        {"unknown_template_zone", one_event("UID:a\r\nDTSTART;TZID=Mars/Olympus:20240506T100000Z\r\n"),
         ProviderError::invalid("Unsupported recurrence timezone")},
        {"unknown_recurrence_id_zone",
         one_event(
             "UID:a\r\nDTSTART:20240506T100000Z\r\nRECURRENCE-ID;TZID=Mars/Olympus:20240506T100000Z\r\n"),
         ProviderError::invalid("Unsupported recurrence timezone")},
        {"malformed_duration", one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nDURATION:-PT1H\r\n"),
         ProviderError::invalid("Invalid event duration")},
        {"zero_duration", one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nDURATION:PT0S\r\n"),
         ProviderError::invalid("Event duration must be positive")},
        {"duration_number_overflow",
         one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nDURATION:PT99999999999999999999S\r\n"),
         ProviderError::invalid("Event duration overflow")},
        {"end_beyond_9999", one_event("UID:a\r\nDTSTART:99991231T000000Z\r\nDURATION:P2D\r\n"),
         ProviderError::invalid("Event date overflow")},
        {"seconds_beyond_add_range",
         one_event("UID:a\r\nDTSTART:20240506T100000Z\r\nDURATION:PT9223372036854775807S\r\n"),
         ProviderError::invalid("Event duration overflow")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse(c.text, TimeZone::utc());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want) << got.error().message();
    }
}

TEST(ParseTest, ReadsEveryFieldOfAnEvent) {
    const std::string text =
        calendar("BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n" +
                 vevent("UID:series@x.test\r\n"
                        "SUMMARY:Weekly\\, planning\r\n"
                        "DESCRIPTION:Line one\\nLine two\r\n"
                        "LOCATION:Room 1\r\n"
                        "DTSTART;TZID=\"W. Europe Standard Time\":20240506T100000\r\n"
                        "DTEND;TZID=Europe/Berlin:20240506T113000\r\n"
                        "RRULE:FREQ=WEEKLY;COUNT=3\r\n"
                        "EXDATE;TZID=Europe/Berlin:20240513T100000\r\n"
                        "STATUS:CONFIRMED\r\n"
                        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"));
    const IcalEvent event = only_event(text);
    EXPECT_EQ(event.uid, "series@x.test");
    EXPECT_EQ(event.title, "Weekly, planning");
    EXPECT_EQ(event.description, "Line one\nLine two");
    EXPECT_EQ(event.location, "Room 1");
    EXPECT_EQ(event.start, at("2024-05-06T08:00:00Z"));
    EXPECT_EQ(event.end, at("2024-05-06T09:30:00Z"));
    EXPECT_FALSE(event.all_day);
    EXPECT_EQ(event.tz, "Europe/Berlin");
    EXPECT_EQ(event.recurrence_id, std::nullopt);
    EXPECT_FALSE(event.cancelled);
    EXPECT_TRUE(event.recurring);
    EXPECT_FALSE(event.range_or_exrule);
    EXPECT_EQ(event.span, (EventSpan{EventSpan::Exact{5'400, 0}}));
    EXPECT_EQ(event.recurrence_text,
              "DTSTART;TZID=Europe/Berlin:20240506T100000\n"
              "RRULE:FREQ=WEEKLY;COUNT=3\n"
              "EXDATE:20240513T080000Z\n");
    EXPECT_EQ(event.recurrence_id_template,
              (RecurrenceIdTemplate{"RECURRENCE-ID;TZID=Europe/Berlin:", zone("Europe/Berlin"),
                                    RecurrenceIdTemplate::Format::LocalDateTime}));
    EXPECT_EQ(event.recurrence_id_line, std::nullopt);
    const std::string standalone =
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:series@x.test\r\nSUMMARY:Weekly\\, planning\r\n"
        "DESCRIPTION:Line one\\nLine two\r\nLOCATION:Room 1\r\n"
        "DTSTART;TZID=\"W. Europe Standard Time\":20240506T100000\r\n"
        "DTEND;TZID=Europe/Berlin:20240506T113000\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
        "EXDATE;TZID=Europe/Berlin:20240513T100000\r\nSTATUS:CONFIRMED\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    EXPECT_EQ(event.text_size, standalone.size());
    ASSERT_TRUE(event.metadata.has_value());
    EXPECT_EQ(event.metadata->reminders, (std::vector<contracts::Reminder>{{15, std::nullopt}}));
    ASSERT_TRUE(event.metadata->recurrence.has_value());
    EXPECT_EQ(event.metadata->recurrence->exdates, std::vector<text::Instant>{at("2024-05-13T08:00:00Z")});
}

TEST(ParseTest, KeepsTheSourceAndTheDefaultZone) {
    const std::string text =
        "\r\n  BEGIN:VCALENDAR\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240506T1\r\n 00000\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n\r\n";
    const TimeZone berlin = zone("Europe/Berlin");
    const auto document = parse(text, berlin);
    ASSERT_TRUE(document.has_value()) << document.error().message();
    EXPECT_EQ(document->source, text);
    EXPECT_EQ(document->default_zone, berlin);
    EXPECT_EQ(document->events.at(0).start, at("2024-05-06T08:00:00Z"));
}

TEST(ParseTest, AppliesTheLimitsAtTheirEdges) {
    const std::string exactly_max = [] {
        std::string text = one_event("UID:a\r\nDTSTART:20240506T100000Z\r\n");
        const std::string pad_line_start = "X-PAD:";
        const std::size_t pad = max_calendar_bytes - text.size() - pad_line_start.size() - 2;
        text.insert(text.size() - std::string_view("END:VCALENDAR\r\n").size(),
                    pad_line_start + std::string(pad, 'x') + "\r\n");
        return text;
    }();
    ASSERT_EQ(exactly_max.size(), max_calendar_bytes);
    const struct {
        const char* name;
        std::string text;
    } accepted[] = {
        {"exactly_4_mib", exactly_max},
        {"sixteen_levels", nested(16)},
        {"4096_begin_lines", with_begins(4'096)},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        const auto got = parse(c.text, TimeZone::utc());
        EXPECT_TRUE(got.has_value()) << got.error().message();
    }
    const auto one_more = parse(exactly_max + " ", TimeZone::utc());
    ASSERT_FALSE(one_more.has_value());
    EXPECT_EQ(one_more.error(), ProviderError::too_large(4'194'304));
}

TEST(ParseTest, ChecksTheEnvelope) {
    const std::string body = vevent("UID:a\r\nDTSTART:20240506T100000Z\r\n");
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"leading_blank_lines_and_spaces", "\r\n\n   BEGIN:VCALENDAR\r\n" + body + "END:VCALENDAR", true},
        {"trailing_line_breaks", calendar(body) + "\r\n\r\n", true},
        // Names are case-insensitive (RFC 5545 section 2).
        {"lower_case", "begin:vcalendar\r\n" + body + "end:vcalendar\r\n", true},
        {"mixed_case", "BEGIN:Vcalendar\r\n" + body + "End:VCalendar\r\n", true},
        {"text_before", "X:1\r\nBEGIN:VCALENDAR\r\n" + body + "END:VCALENDAR\r\n", false},
        {"text_after", calendar(body) + "X:1\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse(c.text, TimeZone::utc());
        if (c.accepted) {
            EXPECT_TRUE(got.has_value()) << got.error().message();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), ProviderError::invalid("Expected one complete VCALENDAR"));
        }
    }
}

TEST(ParseTest, SkipsEverythingButTopLevelEvents) {
    const std::string text =
        calendar("BEGIN:VTODO\r\nUID:t\r\n" + vevent("UID:inner\r\nDTSTART:20240506T100000Z\r\n") +
                 "END:VTODO\r\n" + vevent("UID:outer\r\nDTSTART:20240506T100000Z\r\n"));
    const auto document = parse(text, TimeZone::utc());
    ASSERT_TRUE(document.has_value()) << document.error().message();
    ASSERT_EQ(document->events.size(), 1u);
    EXPECT_EQ(document->events[0].uid, "outer");

    const auto only_nested =
        parse(calendar("BEGIN:VTODO\r\nUID:t\r\n" + vevent("UID:inner\r\nDTSTART:20240506T100000Z\r\n") +
                       "END:VTODO\r\n"),
              TimeZone::utc());
    ASSERT_FALSE(only_nested.has_value());
    EXPECT_EQ(only_nested.error(), ProviderError::invalid("Calendar contains no events"));
}

TEST(ParseTest, WorksOutTheEnd) {
    const TimeZone utc = TimeZone::utc();
    const TimeZone berlin = zone("Europe/Berlin");
    const struct {
        const char* name;
        std::string lines;
        TimeZone default_zone;
        text::Instant start;
        text::Instant end;
        bool all_day;
        EventSpan span;
    } cases[] = {
        {"date_alone_one_day",
         "DTSTART;VALUE=DATE:20240506\r\n",
         utc,
         at("2024-05-06T00:00:00Z"),
         at("2024-05-07T00:00:00Z"),
         true,
         {EventSpan::Nominal{utc, 1, 0}}},
        {"date_alone_in_default_zone",
         "DTSTART;VALUE=DATE:20240506\r\n",
         berlin,
         at("2024-05-05T22:00:00Z"),
         at("2024-05-06T22:00:00Z"),
         true,
         {EventSpan::Nominal{berlin, 1, 0}}},
        {"timestamp_alone_ends_at_start",
         "DTSTART:20240506T100000Z\r\n",
         utc,
         at("2024-05-06T10:00:00Z"),
         at("2024-05-06T10:00:00Z"),
         false,
         {EventSpan::Exact{0, 0}}},
        {"p1d_across_spring_change",
         "DTSTART;TZID=Europe/Berlin:20240330T100000\r\nDURATION:P1D\r\n",
         utc,
         at("2024-03-30T09:00:00Z"),
         at("2024-03-31T08:00:00Z"),
         false,
         {EventSpan::Nominal{berlin, 1, 0}}},
        {"pt24h_across_spring_change",
         "DTSTART;TZID=Europe/Berlin:20240330T100000\r\nDURATION:PT24H\r\n",
         utc,
         at("2024-03-30T09:00:00Z"),
         at("2024-03-31T09:00:00Z"),
         false,
         {EventSpan::Nominal{berlin, 0, 86'400}}},
        {"dtend_across_spring_change",
         "DTSTART;TZID=Europe/Berlin:20240330T100000\r\nDTEND;TZID=Europe/Berlin:20240331T100000\r\n",
         utc,
         at("2024-03-30T09:00:00Z"),
         at("2024-03-31T08:00:00Z"),
         false,
         {EventSpan::Exact{82'800, 0}}},
        {"all_day_dtend_counts_local_days",
         "DTSTART;TZID=Europe/Berlin;VALUE=DATE:20240330\r\nDTEND;TZID=Europe/Berlin;VALUE=DATE:20240402\r\n",
         utc,
         at("2024-03-29T23:00:00Z"),
         at("2024-04-01T22:00:00Z"),
         true,
         {EventSpan::Nominal{berlin, 3, 0}}},
        {"floating_duration_in_default_zone",
         "DTSTART:20240330T100000\r\nDURATION:P1D\r\n",
         berlin,
         at("2024-03-30T09:00:00Z"),
         at("2024-03-31T08:00:00Z"),
         false,
         {EventSpan::Nominal{berlin, 1, 0}}},
        // Skipped wall-clock times are read with the offset before the gap (RFC 5545 section 3.3.5).
        {"start_in_the_spring_gap",
         "DTSTART;TZID=Europe/Berlin:20240331T023000\r\n",
         utc,
         at("2024-03-31T01:30:00Z"),
         at("2024-03-31T01:30:00Z"),
         false,
         {EventSpan::Exact{0, 0}}},
        {"end_moved_into_the_spring_gap",
         "DTSTART;TZID=Europe/Berlin:20240330T023000\r\nDURATION:P1D\r\n",
         utc,
         at("2024-03-30T01:30:00Z"),
         at("2024-03-31T01:30:00Z"),
         false,
         {EventSpan::Nominal{berlin, 1, 0}}},
        {"utc_start_counts_days_in_utc",
         "DTSTART;TZID=Europe/Berlin:20240330T100000Z\r\nDURATION:P1D\r\n",
         berlin,
         at("2024-03-30T10:00:00Z"),
         at("2024-03-31T10:00:00Z"),
         false,
         {EventSpan::Nominal{utc, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IcalEvent event = only_event(one_event("UID:a\r\n" + c.lines), c.default_zone);
        EXPECT_EQ(event.start, c.start);
        EXPECT_EQ(event.end, c.end);
        EXPECT_EQ(event.all_day, c.all_day);
        EXPECT_EQ(event.span, c.span);
    }
}

TEST(ParseTest, WritesTheRecurrenceText) {
    const TimeZone utc = TimeZone::utc();
    const struct {
        const char* name;
        std::string lines;
        TimeZone default_zone;
        std::string want;
    } cases[] = {
        {"zoned_weekly", "DTSTART;TZID=Europe/Berlin:20240506T100000\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n", utc,
         "DTSTART;TZID=Europe/Berlin:20240506T100000\nRRULE:FREQ=WEEKLY;COUNT=3\n"},
        {"all_day_single", "DTSTART;VALUE=DATE:20240506\r\n", utc,
         "DTSTART;TZID=UTC:20240506T000000\nRRULE:FREQ=DAILY;COUNT=1\n"},
        {"all_day_until_date", "DTSTART;VALUE=DATE:20240506\r\nRRULE:FREQ=DAILY;UNTIL=20240510\r\n", utc,
         "DTSTART;TZID=UTC:20240506T000000\nRRULE:FREQ=DAILY;UNTIL=20240510T000000Z\n"},
        {"floating_until_in_default_zone",
         "DTSTART:20240506T100000\r\nRRULE:FREQ=DAILY;UNTIL=20240510T100000;INTERVAL=2\r\n",
         zone("Europe/Berlin"),
         "DTSTART;TZID=Europe/Berlin:20240506T100000\nRRULE:FREQ=DAILY;UNTIL=20240510T080000Z;INTERVAL=2\n"},
        {"zoned_until_copied_unchecked",
         "DTSTART;TZID=Europe/Berlin:20240506T100000\r\nRRULE:FREQ=DAILY;UNTIL=x\r\n", utc,
         "DTSTART;TZID=Europe/Berlin:20240506T100000\nRRULE:FREQ=DAILY;UNTIL=x\n"},
        {"utc_until_copied_unchecked", "DTSTART:20240506T100000Z\r\nRRULE:FREQ=DAILY;UNTIL=20240510\r\n", utc,
         "DTSTART;TZID=UTC:20240506T100000\nRRULE:FREQ=DAILY;UNTIL=20240510\n"},
        {"empty_parts_kept", "DTSTART:20240506T100000Z\r\nRRULE:FREQ=DAILY;;COUNT=2;\r\n", utc,
         "DTSTART;TZID=UTC:20240506T100000\nRRULE:FREQ=DAILY;;COUNT=2;\n"},
        {"two_rrules_in_order",
         "RRULE:FREQ=DAILY;COUNT=2\r\nDTSTART:20240506T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n", utc,
         "RRULE:FREQ=DAILY;COUNT=2\nDTSTART;TZID=UTC:20240506T100000\nRRULE:FREQ=WEEKLY;COUNT=2\n"},
        {"dates_in_utc",
         "DTSTART;TZID=Europe/Berlin:20240506T100000\r\nRDATE;VALUE=DATE:20240601,20240602\r\n"
         "EXDATE;TZID=America/New_York:20240506T040000\r\n",
         utc,
         "DTSTART;TZID=Europe/Berlin:20240506T100000\nRDATE:20240601T000000Z\nRDATE:20240602T000000Z\n"
         "EXDATE:20240506T080000Z\nRRULE:FREQ=DAILY;COUNT=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(only_event(one_event("UID:a\r\n" + c.lines), c.default_zone).recurrence_text, c.want);
    }
}

TEST(ParseTest, RefusesEmptyDateItems) {
    for (const std::string_view lines :
         {"RDATE:20240507T100000Z,\r\n", "EXDATE:20240507T100000Z,,20240508T100000Z\r\n"}) {
        SCOPED_TRACE(lines);
        const auto got =
            parse(one_event("UID:a\r\nDTSTART:20240506T100000Z\r\n" + std::string(lines)), TimeZone::utc());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), ProviderError::invalid("Invalid iCalendar date or timestamp"));
    }
}

TEST(ParseTest, RefusesPeriodRecurrenceDatesAsUnsupported) {
    const struct {
        const char* name;
        std::string_view lines;
        ProviderError want;
    } cases[] = {
        {"start_and_end", "RDATE;VALUE=PERIOD:19960403T020000Z/19960403T040000Z\r\n",
         ProviderError::unsupported("Recurrence dates given as periods")},
        {"start_and_duration_after_a_date_time",
         "RDATE:20240510T100000Z\r\nRDATE;Value=Period;TZID=Europe/Berlin:20240507T100000/PT1H\r\n",
         ProviderError::unsupported("Recurrence dates given as periods")},
        // Without VALUE=PERIOD a period is no valid value at all.
        {"period_without_value_type", "RDATE:19960403T020000Z/19960403T040000Z\r\n",
         ProviderError::invalid("Invalid iCalendar date or timestamp")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got =
            parse(one_event("UID:a\r\nDTSTART:20240506T100000Z\r\n" + std::string(c.lines)), TimeZone::utc());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
    }
}

TEST(ParseTest, ReadsComponentNamesInAnyCase) {
    const std::string text =
        "begin:vcalendar\r\nBegin:Vevent\r\nUID:a\r\nDTSTART:20240506T100000Z\r\n"
        "begin:valarm\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nend:VALARM\r\nEnd:vevent\r\n"
        "BEGIN:vtodo\r\nUID:t\r\nEND:VTODO\r\nend:vcalendar\r\n";
    const IcalEvent event = only_event(text);
    EXPECT_EQ(event.uid, "a");
    ASSERT_TRUE(event.metadata.has_value()) << event.metadata.error().message();
    EXPECT_EQ(event.metadata->reminders.size(), 1u);

    // The nesting scan counts BEGIN lines however they are spelt, as the reader takes them.
    std::string body = vevent("UID:a\r\nDTSTART:20240506T100000Z\r\n");
    for (std::size_t i = 2; i <= max_calendar_components; ++i)
        body += "begin:x-c\r\nend:x-c\r\n";
    const auto too_many = parse(calendar(body), TimeZone::utc());
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error(), ProviderError::invalid("Calendar component limit exceeded"));
}

TEST(ParseTest, BuildsTheRecurrenceIdTemplate) {
    const TimeZone utc = TimeZone::utc();
    const TimeZone berlin = zone("Europe/Berlin");
    using Format = RecurrenceIdTemplate::Format;
    const struct {
        const char* name;
        std::string lines;
        TimeZone default_zone;
        RecurrenceIdTemplate want;
        std::optional<std::string> line;
    } cases[] = {
        {"zoned_master",
         "DTSTART;TZID=Europe/Berlin:20240506T100000\r\n",
         utc,
         {"RECURRENCE-ID;TZID=Europe/Berlin:", berlin, Format::LocalDateTime},
         std::nullopt},
        {"windows_zone_translated",
         "DTSTART;TZID=\"W. Europe Standard Time\":20240506T100000\r\n",
         utc,
         {"RECURRENCE-ID;TZID=Europe/Berlin:", berlin, Format::LocalDateTime},
         std::nullopt},
        {"utc_master",
         "DTSTART:20240506T100000Z\r\n",
         berlin,
         {"RECURRENCE-ID:", utc, Format::UtcDateTime},
         std::nullopt},
        {"all_day_master",
         "DTSTART;VALUE=DATE:20240506\r\n",
         berlin,
         {"RECURRENCE-ID;VALUE=DATE:", berlin, Format::Date},
         std::nullopt},
        {"floating_master",
         "DTSTART:20240506T100000\r\n",
         berlin,
         {"RECURRENCE-ID:", berlin, Format::LocalDateTime},
         std::nullopt},
        {"from_recurrence_id_zoned",
         "DTSTART:20240514T090000Z\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240513T100000\r\n",
         utc,
         {"RECURRENCE-ID;TZID=Europe/Berlin:", berlin, Format::LocalDateTime},
         "RECURRENCE-ID;TZID=Europe/Berlin:20240513T100000"},
        {"from_recurrence_id_utc",
         "DTSTART;TZID=Europe/Berlin:20240514T100000\r\nRECURRENCE-ID:20240513T080000Z\r\n",
         utc,
         {"RECURRENCE-ID:", utc, Format::UtcDateTime},
         "RECURRENCE-ID:20240513T080000Z"},
        {"from_recurrence_id_date",
         "DTSTART;VALUE=DATE:20240514\r\nRECURRENCE-ID;VALUE=DATE:20240513\r\n",
         berlin,
         {"RECURRENCE-ID;VALUE=DATE:", berlin, Format::Date},
         "RECURRENCE-ID;VALUE=DATE:20240513"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IcalEvent event = only_event(one_event("UID:a\r\n" + c.lines), c.default_zone);
        EXPECT_EQ(event.recurrence_id_template, c.want);
        EXPECT_EQ(event.recurrence_id_line, c.line);
    }
    EXPECT_EQ(write_recurrence_id({"RECURRENCE-ID;TZID=Europe/Berlin:", berlin, Format::LocalDateTime},
                                  at("2024-05-13T08:00:00Z")),
              "RECURRENCE-ID;TZID=Europe/Berlin:20240513T100000");
}

TEST(ParseTest, SetsTheFlags) {
    const struct {
        const char* name;
        std::string lines;
        bool cancelled;
        bool recurring;
        bool range_or_exrule;
    } cases[] = {
        {"plain", "", false, false, false},
        {"cancelled", "STATUS:CANCELLED\r\n", true, false, false},
        {"cancelled_lower_case", "STATUS:cancelled\r\n", false, false, false},
        {"only_first_status", "STATUS:TENTATIVE\r\nSTATUS:CANCELLED\r\n", false, false, false},
        {"rrule", "RRULE:FREQ=DAILY;COUNT=2\r\n", false, true, false},
        {"rdate", "RDATE:20240507T100000Z\r\n", false, true, false},
        {"exdate_alone", "EXDATE:20240507T100000Z\r\n", false, false, false},
        {"exrule", "EXRULE:FREQ=DAILY\r\n", false, false, true},
        {"range", "RECURRENCE-ID;RANGE=THISANDFUTURE:20240506T100000Z\r\n", false, false, true},
        {"range_without_value", "RECURRENCE-ID;RANGE:20240506T100000Z\r\n", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IcalEvent event = only_event(one_event("UID:a\r\nDTSTART:20240506T100000Z\r\n" + c.lines));
        EXPECT_EQ(event.cancelled, c.cancelled);
        EXPECT_EQ(event.recurring, c.recurring);
        EXPECT_EQ(event.range_or_exrule, c.range_or_exrule);
    }
}

TEST(ParseTest, KeepsMetadataFailuresInTheEvent) {
    const struct {
        const char* name;
        std::string lines;
        ProviderError want;
    } cases[] = {
        {"in_process_attendee", "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=IN-PROCESS:mailto:a@x.test\r\n",
         ProviderError::unsupported("Calendar participation status")},
        {"lower_case_status", "STATUS:cancelled\r\n", ProviderError::unsupported("Calendar event status")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IcalEvent event = only_event(one_event("UID:a\r\nDTSTART:20240506T100000Z\r\n" + c.lines));
        ASSERT_FALSE(event.metadata.has_value());
        EXPECT_EQ(event.metadata.error(), c.want);
    }
}

TEST(ParseTest, AcceptsOneUidWithDifferentRecurrenceIds) {
    const auto document =
        parse(calendar(vevent("UID:a\r\nDTSTART:20240506T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n") +
                       vevent("UID:a\r\nDTSTART:20240507T120000Z\r\nRECURRENCE-ID:20240507T100000Z\r\n") +
                       vevent("UID:b\r\nDTSTART:20240507T120000Z\r\n")),
              TimeZone::utc());
    ASSERT_TRUE(document.has_value()) << document.error().message();
    ASSERT_EQ(document->events.size(), 3u);
    EXPECT_EQ(document->events[1].recurrence_id, at("2024-05-07T10:00:00Z"));
    EXPECT_EQ(document->events[1].recurrence_id_line, "RECURRENCE-ID:20240507T100000Z");
}

TEST(ParseTest, ReadsEventsThatUseARecognisedEmbeddedZone) {
    const IcalEvent event = only_event(
        calendar(custom_berlin("Custom Berlin") +
                 vevent("UID:a\r\nDTSTART;TZID=\"Custom Berlin\":20240506T100000\r\nDURATION:PT1H\r\n")));
    EXPECT_EQ(event.start, at("2024-05-06T08:00:00Z"));
    EXPECT_EQ(event.tz, "Europe/Berlin");
    EXPECT_EQ(event.recurrence_text,
              "DTSTART;TZID=Europe/Berlin:20240506T100000\nRRULE:FREQ=DAILY;COUNT=1\n");

    const auto unrecognised = parse(calendar("BEGIN:VTIMEZONE\r\nTZID:Custom\r\nEND:VTIMEZONE\r\n" +
                                             vevent("UID:a\r\nDTSTART;TZID=Custom:20240506T100000\r\n")),
                                    TimeZone::utc());
    ASSERT_FALSE(unrecognised.has_value());
    EXPECT_EQ(unrecognised.error(), ProviderError::invalid("Unsupported iCalendar timezone"));
}

}  // namespace
}  // namespace quorvane::ical::parse_test
