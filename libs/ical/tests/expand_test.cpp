#include "quorvane/ical/expand.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/parse.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical::expand_test {
namespace {

using contracts::ProviderError;

text::Instant at(std::string_view rfc3339) {
    return text::parse_rfc3339(rfc3339).value();
}

std::string vevent(std::string_view lines) {
    return "BEGIN:VEVENT\r\n" + std::string(lines) + "END:VEVENT\r\n";
}

// The events of several resources, one after the other, as a caller that gathers a calendar's
// resources passes them.
std::vector<IcalEvent> events_of(const std::vector<std::string>& resources,
                                 const TimeZone& default_zone = TimeZone::utc()) {
    std::vector<IcalEvent> events;
    for (const std::string& body : resources) {
        auto document =
            parse("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n", default_zone);
        EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().message());
        if (!document) continue;
        events.insert(events.end(), document->events.begin(), document->events.end());
    }
    return events;
}

std::string describe(const std::expected<std::vector<Occurrence>, ProviderError>& result) {
    return result ? std::to_string(result->size()) + " occurrences" : result.error().message();
}

// An expected occurrence; times in RFC 3339.
struct Want {
    std::string_view uid;
    std::size_t event_index = 0;
    std::string_view start;
    std::string_view end;
    std::string_view recurrence_id;  // empty: the start
    std::optional<std::string_view> line;
};

std::vector<Occurrence> occurrences(const std::vector<Want>& wants) {
    std::vector<Occurrence> out;
    for (const Want& w : wants) {
        out.push_back(Occurrence{
            .uid = std::string(w.uid),
            .title = "T " + std::string(w.uid),
            .recurrence_id_line = w.line ? std::optional<std::string>(*w.line) : std::nullopt,
            .event_index = w.event_index,
            .recurrence_id = at(w.recurrence_id.empty() ? w.start : w.recurrence_id),
            .start = at(w.start),
            .end = at(w.end),
        });
    }
    return out;
}

TimeZone berlin() {
    return TimeZone::find("Europe/Berlin").value();
}

// A daily series at 10:00 Berlin time (08:00 UTC in May), one hour long.
constexpr std::string_view daily_berlin =
    "UID:d\r\nSUMMARY:T d\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
    "DTEND;TZID=Europe/Berlin:20240506T110000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n";

TEST(ExpandTest, ListsTheInstancesInTheRange) {
    const struct {
        const char* name;
        std::vector<std::string> resources;
        TimeZone default_zone;
        std::string_view range_start;
        std::string_view range_end;
        std::vector<Want> want;
    } cases[] = {
        {"single_event",
         {vevent("UID:s\r\nSUMMARY:T s\r\nDTSTART:20240506T100000Z\r\nDTEND:20240506T110000Z\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         {{"s", 0, "2024-05-06T10:00:00Z", "2024-05-06T11:00:00Z", "", std::nullopt}}},
        // 31 March 02:30 is skipped in Berlin: the end one day after the 30th's start, and the
        // instance starting then, are read with the offset before the gap (RFC 5545 section 3.3.5),
        // which makes them 03:30; that instance is named, and lasts a day, from there.
        {"instance_and_end_in_the_spring_gap",
         {vevent("UID:g\r\nSUMMARY:T g\r\nDTSTART;TZID=Europe/Berlin:20240329T023000\r\nDURATION:P1D\r\n"
                 "RRULE:FREQ=DAILY;COUNT=3\r\n")},
         TimeZone::utc(),
         "2024-03-31T00:00:00Z",
         "2024-03-31T02:00:00Z",
         {{"g", 0, "2024-03-30T01:30:00Z", "2024-03-31T01:30:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240330T023000"},
          {"g", 0, "2024-03-31T01:30:00Z", "2024-04-01T01:30:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240331T033000"}}},
        {"weekly_three_weeks_of_ten",
         {vevent("UID:w\r\nSUMMARY:T w\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                 "DTEND;TZID=Europe/Berlin:20240506T110000\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n")},
         TimeZone::utc(),
         "2024-05-13T00:00:00Z",
         "2024-06-01T00:00:00Z",
         {{"w", 0, "2024-05-13T08:00:00Z", "2024-05-13T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240513T100000"},
          {"w", 0, "2024-05-20T08:00:00Z", "2024-05-20T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240520T100000"},
          {"w", 0, "2024-05-27T08:00:00Z", "2024-05-27T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240527T100000"}}},
        {"override_moves_the_second_day",
         {vevent(daily_berlin) +
          vevent("UID:d\r\nSUMMARY:T d\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240507T100000\r\n"
                 "DTSTART;TZID=Europe/Berlin:20240507T120000\r\n"
                 "DTEND;TZID=Europe/Berlin:20240507T130000\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-09T00:00:00Z",
         {{"d", 0, "2024-05-06T08:00:00Z", "2024-05-06T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240506T100000"},
          {"d", 1, "2024-05-07T10:00:00Z", "2024-05-07T11:00:00Z", "2024-05-07T08:00:00Z",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240507T100000"},
          {"d", 0, "2024-05-08T08:00:00Z", "2024-05-08T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240508T100000"}}},
        // The series names its instances; an override written in UTC is named the same way.
        {"override_written_with_the_masters_template",
         {vevent(daily_berlin) + vevent("UID:d\r\nSUMMARY:T d\r\nRECURRENCE-ID:20240507T080000Z\r\n"
                                        "DTSTART:20240507T150000Z\r\n")},
         TimeZone::utc(),
         "2024-05-07T12:00:00Z",
         "2024-05-08T00:00:00Z",
         {{"d", 1, "2024-05-07T15:00:00Z", "2024-05-07T15:00:00Z", "2024-05-07T08:00:00Z",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240507T100000"}}},
        {"override_without_its_master_uses_its_own_template",
         {vevent("UID:d\r\nSUMMARY:T d\r\nRECURRENCE-ID:20240507T080000Z\r\nDTSTART:20240507T150000Z\r\n")},
         TimeZone::utc(),
         "2024-05-07T00:00:00Z",
         "2024-05-08T00:00:00Z",
         {{"d", 0, "2024-05-07T15:00:00Z", "2024-05-07T15:00:00Z", "2024-05-07T08:00:00Z",
           "RECURRENCE-ID:20240507T080000Z"}}},
        // Two resources for the same series: the later master's template names the instances.
        {"last_master_of_a_uid_gives_the_template",
         {vevent(daily_berlin),
          vevent("UID:d\r\nSUMMARY:T d\r\nDTSTART:20240506T080000Z\r\nRRULE:FREQ=DAILY;COUNT=1\r\n"),
          vevent("UID:d\r\nSUMMARY:T d\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240507T100000\r\n"
                 "DTSTART:20240507T150000Z\r\n")},
         TimeZone::utc(),
         "2024-05-07T12:00:00Z",
         "2024-05-08T00:00:00Z",
         {{"d", 2, "2024-05-07T15:00:00Z", "2024-05-07T15:00:00Z", "2024-05-07T08:00:00Z",
           "RECURRENCE-ID:20240507T080000Z"}}},
        {"override_moved_out_of_the_range_removes_the_instance",
         {vevent(daily_berlin) +
          vevent("UID:d\r\nSUMMARY:T d\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240507T100000\r\n"
                 "DTSTART;TZID=Europe/Berlin:20240520T100000\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-09T00:00:00Z",
         {{"d", 0, "2024-05-06T08:00:00Z", "2024-05-06T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240506T100000"},
          {"d", 0, "2024-05-08T08:00:00Z", "2024-05-08T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240508T100000"}}},
        {"override_moved_before_its_series_sorts_first",
         {vevent(daily_berlin) +
          vevent("UID:d\r\nSUMMARY:T d\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240508T100000\r\n"
                 "DTSTART:20240505T080000Z\r\nDTEND:20240505T090000Z\r\n")},
         TimeZone::utc(),
         "2024-05-05T00:00:00Z",
         "2024-05-08T00:00:00Z",
         {{"d", 1, "2024-05-05T08:00:00Z", "2024-05-05T09:00:00Z", "2024-05-08T08:00:00Z",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240508T100000"},
          {"d", 0, "2024-05-06T08:00:00Z", "2024-05-06T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240506T100000"},
          {"d", 0, "2024-05-07T08:00:00Z", "2024-05-07T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240507T100000"}}},
        {"override_at_the_time_it_replaces",
         {vevent(daily_berlin) +
          vevent("UID:d\r\nSUMMARY:T d\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240507T100000\r\n"
                 "DTSTART;TZID=Europe/Berlin:20240507T100000\r\n"
                 "DTEND;TZID=Europe/Berlin:20240507T120000\r\n")},
         TimeZone::utc(),
         "2024-05-07T00:00:00Z",
         "2024-05-08T00:00:00Z",
         {{"d", 1, "2024-05-07T08:00:00Z", "2024-05-07T10:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240507T100000"}}},
        {"cancelled_override_removes_the_instance",
         {vevent(daily_berlin) +
          vevent("UID:d\r\nSUMMARY:T d\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240507T100000\r\n"
                 "DTSTART;TZID=Europe/Berlin:20240507T100000\r\nSTATUS:CANCELLED\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-09T00:00:00Z",
         {{"d", 0, "2024-05-06T08:00:00Z", "2024-05-06T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240506T100000"},
          {"d", 0, "2024-05-08T08:00:00Z", "2024-05-08T09:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240508T100000"}}},
        // The cancelled master lists nothing but still names its overrides.
        {"cancelled_master_keeps_its_overrides",
         {vevent(std::string(daily_berlin) + "STATUS:CANCELLED\r\n") +
          vevent("UID:d\r\nSUMMARY:T d\r\nRECURRENCE-ID:20240507T080000Z\r\nDTSTART:20240507T120000Z\r\n"
                 "DTEND:20240507T130000Z\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-09T00:00:00Z",
         {{"d", 1, "2024-05-07T12:00:00Z", "2024-05-07T13:00:00Z", "2024-05-07T08:00:00Z",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240507T100000"}}},
        {"event_across_midnight_overlaps_a_range_from_midnight",
         {vevent("UID:m\r\nSUMMARY:T m\r\nDTSTART:20240505T230000Z\r\nDTEND:20240506T010000Z\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         {{"m", 0, "2024-05-05T23:00:00Z", "2024-05-06T01:00:00Z", "", std::nullopt}}},
        {"event_ending_at_the_range_start_is_left_out",
         {vevent("UID:m\r\nSUMMARY:T m\r\nDTSTART:20240505T220000Z\r\nDTEND:20240506T000000Z\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         {}},
        {"event_starting_at_the_range_end_is_left_out",
         {vevent("UID:m\r\nSUMMARY:T m\r\nDTSTART:20240507T000000Z\r\nDTEND:20240507T010000Z\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         {}},
        {"zero_length_event_at_the_range_start_is_included",
         {vevent("UID:z\r\nSUMMARY:T z\r\nDTSTART:20240506T000000Z\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         {{"z", 0, "2024-05-06T00:00:00Z", "2024-05-06T00:00:00Z", "", std::nullopt}}},
        {"zero_length_event_at_the_range_end_is_left_out",
         {vevent("UID:z\r\nSUMMARY:T z\r\nDTSTART:20240507T000000Z\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         {}},
        {"zero_length_event_just_before_the_range_is_left_out",
         {vevent("UID:z\r\nSUMMARY:T z\r\nDTSTART:20240505T235959Z\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         {}},
        // Whole days on Berlin's clock, so the series is looked back for across days.
        {"multi_day_event_started_before_the_range",
         {vevent("UID:a\r\nSUMMARY:T a\r\nDTSTART;VALUE=DATE:20240504\r\nDTEND;VALUE=DATE:20240507\r\n")},
         berlin(),
         "2024-05-06T12:00:00Z",
         "2024-05-06T13:00:00Z",
         {{"a", 0, "2024-05-03T22:00:00Z", "2024-05-06T22:00:00Z", "", std::nullopt}}},
        // Clocks go back on 27 October: that day lasts 25 hours, longer than one day of seconds.
        {"all_day_event_on_a_25_hour_day",
         {vevent("UID:a\r\nSUMMARY:T a\r\nDTSTART;VALUE=DATE:20241027\r\n")},
         berlin(),
         "2024-10-27T22:30:00Z",
         "2024-10-28T00:00:00Z",
         {{"a", 0, "2024-10-26T22:00:00Z", "2024-10-27T23:00:00Z", "", std::nullopt}}},
        // Looking back over eight thousand years leaves the calendar; nothing lies before it.
        {"event_spanning_the_calendar",
         {vevent("UID:a\r\nSUMMARY:T a\r\nDTSTART;VALUE=DATE:00010101\r\nDTEND;VALUE=DATE:99991231\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         {{"a", 0, "0001-01-01T00:00:00Z", "9999-12-31T00:00:00Z", "", std::nullopt}}},
        // Clocks go forward on 31 March: that day lasts 23 hours and midnight moves from 23:00 to
        // 22:00 UTC.
        {"all_day_series_keeps_local_midnight_across_daylight_saving",
         {vevent("UID:a\r\nSUMMARY:T a\r\nDTSTART;VALUE=DATE:20240329\r\nRRULE:FREQ=DAILY;COUNT=4\r\n")},
         berlin(),
         "2024-03-28T00:00:00Z",
         "2024-04-05T00:00:00Z",
         {{"a", 0, "2024-03-28T23:00:00Z", "2024-03-29T23:00:00Z", "", "RECURRENCE-ID;VALUE=DATE:20240329"},
          {"a", 0, "2024-03-29T23:00:00Z", "2024-03-30T23:00:00Z", "", "RECURRENCE-ID;VALUE=DATE:20240330"},
          {"a", 0, "2024-03-30T23:00:00Z", "2024-03-31T22:00:00Z", "", "RECURRENCE-ID;VALUE=DATE:20240331"},
          {"a", 0, "2024-03-31T22:00:00Z", "2024-04-01T22:00:00Z", "", "RECURRENCE-ID;VALUE=DATE:20240401"}}},
        // Mondays from 1990; the 1882nd and last is 19 January 2026. COUNT is counted from the
        // start, yet the cap (164 with the limit of 100 used here) is not spent on the 36 years
        // before the range.
        {"count_series_from_decades_back",
         {vevent("UID:c\r\nSUMMARY:T c\r\nDTSTART;TZID=Europe/Berlin:19900101T090000\r\n"
                 "DURATION:PT30M\r\nRRULE:FREQ=WEEKLY;COUNT=1882\r\n")},
         TimeZone::utc(),
         "2026-01-01T00:00:00Z",
         "2026-02-01T00:00:00Z",
         {{"c", 0, "2026-01-05T08:00:00Z", "2026-01-05T08:30:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20260105T090000"},
          {"c", 0, "2026-01-12T08:00:00Z", "2026-01-12T08:30:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20260112T090000"},
          {"c", 0, "2026-01-19T08:00:00Z", "2026-01-19T08:30:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20260119T090000"}}},
        {"rule_ending_before_the_start_leaves_the_rdates",
         {vevent("UID:r\r\nSUMMARY:T r\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                 "RRULE:FREQ=DAILY;UNTIL=20240501T000000Z\r\nRDATE:20240510T080000Z,20240512T080000Z\r\n")},
         TimeZone::utc(),
         "2024-05-01T00:00:00Z",
         "2024-06-01T00:00:00Z",
         {{"r", 0, "2024-05-10T08:00:00Z", "2024-05-10T08:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240510T100000"},
          {"r", 0, "2024-05-12T08:00:00Z", "2024-05-12T08:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240512T100000"}}},
        {"rule_ending_before_the_start_with_an_rdate_at_the_start",
         {vevent("UID:r\r\nSUMMARY:T r\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                 "RRULE:FREQ=DAILY;UNTIL=20240501T000000Z\r\nRDATE:20240506T080000Z\r\n")},
         TimeZone::utc(),
         "2024-05-01T00:00:00Z",
         "2024-06-01T00:00:00Z",
         {{"r", 0, "2024-05-06T08:00:00Z", "2024-05-06T08:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240506T100000"}}},
        {"rule_ending_before_the_start_alone_gives_nothing",
         {vevent("UID:r\r\nSUMMARY:T r\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                 "RRULE:FREQ=DAILY;UNTIL=20240501T000000Z\r\n")},
         TimeZone::utc(),
         "2024-05-01T00:00:00Z",
         "2024-06-01T00:00:00Z",
         {}},
        {"rule_ending_before_the_start_beside_a_valid_rule",
         {vevent("UID:r\r\nSUMMARY:T r\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                 "RRULE:FREQ=DAILY;UNTIL=20240501T000000Z\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n")},
         TimeZone::utc(),
         "2024-05-01T00:00:00Z",
         "2024-06-01T00:00:00Z",
         {{"r", 0, "2024-05-06T08:00:00Z", "2024-05-06T08:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240506T100000"},
          {"r", 0, "2024-05-13T08:00:00Z", "2024-05-13T08:00:00Z", "",
           "RECURRENCE-ID;TZID=Europe/Berlin:20240513T100000"}}},
        {"equal_starts_keep_the_order_of_their_events",
         {vevent("UID:b\r\nSUMMARY:T b\r\nDTSTART:20240506T100000Z\r\n"),
          vevent("UID:a\r\nSUMMARY:T a\r\nDTSTART:20240506T090000Z\r\n"),
          vevent("UID:c\r\nSUMMARY:T c\r\nDTSTART:20240506T100000Z\r\n")},
         TimeZone::utc(),
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         {{"a", 1, "2024-05-06T09:00:00Z", "2024-05-06T09:00:00Z", "", std::nullopt},
          {"b", 0, "2024-05-06T10:00:00Z", "2024-05-06T10:00:00Z", "", std::nullopt},
          {"c", 2, "2024-05-06T10:00:00Z", "2024-05-06T10:00:00Z", "", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<IcalEvent> events = events_of(c.resources, c.default_zone);
        const auto got = expand(events, at(c.range_start), at(c.range_end), 100);
        ASSERT_TRUE(got.has_value()) << describe(got);
        EXPECT_EQ(*got, occurrences(c.want));
    }
}

TEST(ExpandTest, RefusesWithTheFirstFailure) {
    const std::string single = vevent("UID:s\r\nDTSTART:20240506T100000Z\r\n");
    const struct {
        const char* name;
        std::vector<std::string> resources;
        std::string_view range_start;
        std::string_view range_end;
        std::uint16_t limit;
        ProviderError want;
    } cases[] = {
        {"limit_zero",
         {single},
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         0,
         ProviderError::invalid("Invalid occurrence range or limit")},
        {"range_end_equals_start",
         {single},
         "2024-05-06T00:00:00Z",
         "2024-05-06T00:00:00Z",
         10,
         ProviderError::invalid("Invalid occurrence range or limit")},
        {"range_end_before_start",
         {single},
         "2024-05-07T00:00:00Z",
         "2024-05-06T00:00:00Z",
         10,
         ProviderError::invalid("Invalid occurrence range or limit")},
        {"range_checked_before_exrule",
         {vevent("UID:x\r\nDTSTART:20240506T100000Z\r\nRRULE:FREQ=DAILY\r\nEXRULE:FREQ=WEEKLY\r\n")},
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         0,
         ProviderError::invalid("Invalid occurrence range or limit")},
        {"cancelled_exrule_event_far_from_the_range",
         {single, vevent("UID:x\r\nDTSTART:20300506T100000Z\r\nRRULE:FREQ=DAILY\r\nEXRULE:FREQ=WEEKLY\r\n"
                         "STATUS:CANCELLED\r\n")},
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         10,
         ProviderError::unsupported("Range overrides or legacy EXRULE recurrence")},
        {"range_override",
         {single, vevent("UID:s\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20240506T100000Z\r\n"
                         "DTSTART:20240506T120000Z\r\n")},
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         10,
         ProviderError::unsupported("Range overrides or legacy EXRULE recurrence")},
        {"unknown_frequency",
         {vevent("UID:r\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\nRRULE:FREQ=FORTNIGHTLY\r\n")},
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         10,
         ProviderError::invalid("Unsupported recurrence rule or date")},
        {"rule_ending_before_the_start_beside_an_invalid_rule",
         {vevent("UID:r\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                 "RRULE:FREQ=DAILY;UNTIL=20240501T000000Z\r\nRRULE:FREQ=DAILY;BYWEEKNO=1\r\n")},
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         10,
         ProviderError::invalid("Unsupported recurrence rule or date")},
        {"invalid_rule_before_a_rule_ending_before_the_start",
         {vevent("UID:r\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                 "RRULE:FREQ=DAILY;COUNT=0\r\nRRULE:FREQ=DAILY;UNTIL=20240501T000000Z\r\n")},
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         10,
         ProviderError::invalid("Unsupported recurrence rule or date")},
        {"rule_ending_before_the_start_with_count_too",
         {vevent("UID:r\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                 "RRULE:FREQ=DAILY;UNTIL=20240501T000000Z;COUNT=2\r\n")},
         "2024-05-06T00:00:00Z",
         "2024-05-07T00:00:00Z",
         10,
         ProviderError::invalid("Unsupported recurrence rule or date")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<IcalEvent> events = events_of(c.resources);
        const auto got = expand(events, at(c.range_start), at(c.range_end), c.limit);
        ASSERT_FALSE(got.has_value()) << describe(got);
        EXPECT_EQ(got.error(), c.want) << got.error().message();
    }
}

TEST(ExpandTest, StopsAtTheOccurrenceLimitOrTheSeriesCap) {
    // Daily at 10:00 UTC without end; a range of n days from midnight holds n instants.
    const std::string daily = vevent("UID:d\r\nDTSTART:20240101T100000Z\r\nRRULE:FREQ=DAILY\r\n");
    const std::string minutely = vevent("UID:m\r\nDTSTART:20240101T000000Z\r\nRRULE:FREQ=MINUTELY\r\n");
    // An override of another series, outside every range: it only raises the cap.
    const std::string other_override =
        vevent("UID:o\r\nRECURRENCE-ID:20200101T100000Z\r\nDTSTART:20200101T110000Z\r\n");
    const auto occurrence_limit = ProviderError::invalid("Occurrence limit reached; request a smaller range");
    const auto recurrence_limit = ProviderError::invalid("Recurrence limit reached; request a smaller range");
    const auto minutes = [](std::int64_t n) {
        return text::format_rfc3339(*at("2024-01-01T00:00:00Z").plus(std::chrono::minutes{n}));
    };
    const struct {
        const char* name;
        std::vector<std::string> resources;
        std::string range_end;
        std::uint16_t limit;
        std::optional<ProviderError> want_error;
        std::size_t want_count = 0;
    } cases[] = {
        {"exactly_the_limit", {daily}, "2024-01-11T00:00:00Z", 10, std::nullopt, 10},
        {"one_over_the_limit", {daily}, "2024-01-12T00:00:00Z", 10, occurrence_limit},
        {"one_below_the_cap", {daily}, "2024-03-14T00:00:00Z", 10, occurrence_limit},
        {"cap_of_limit_plus_64", {daily}, "2024-03-15T00:00:00Z", 10, recurrence_limit},
        {"each_override_raises_the_cap",
         {daily, other_override},
         "2024-03-15T00:00:00Z",
         10,
         occurrence_limit},
        {"cap_with_one_override", {daily, other_override}, "2024-03-16T00:00:00Z", 10, recurrence_limit},
        // Every second period is an even second, so an odd BYSECOND never matches: the expander
        // gives up long before the cap.
        {"iteration_limit",
         {vevent("UID:f\r\nDTSTART:20240101T090000Z\r\nRRULE:FREQ=SECONDLY;INTERVAL=2;BYSECOND=1\r\n")},
         "2060-01-01T00:00:00Z",
         10,
         recurrence_limit},
        // limit + 64 would pass 65535: the cap stops there instead of wrapping or growing.
        {"cap_saturates_at_65535", {minutely}, minutes(65'560), 65'535, recurrence_limit},
        {"largest_limit_below_the_cap", {minutely}, minutes(65'525), 65'535, std::nullopt, 65'525},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<IcalEvent> events = events_of(c.resources);
        const auto got = expand(events, at("2024-01-01T00:00:00Z"), at(c.range_end), c.limit);
        if (c.want_error) {
            ASSERT_FALSE(got.has_value()) << describe(got);
            EXPECT_EQ(got.error(), *c.want_error) << got.error().message();
        } else {
            ASSERT_TRUE(got.has_value()) << describe(got);
            EXPECT_EQ(got->size(), c.want_count);
        }
    }
}

TEST(ExpandTest, RefusesSpansTooLongToLookBackOver) {
    const std::vector<IcalEvent> parsed = events_of({vevent("UID:s\r\nDTSTART:20240506T100000Z\r\n")});
    ASSERT_EQ(parsed.size(), 1u);
    constexpr std::int64_t longest = 9'223'372'036'854'775;
    const auto nominal = [](std::uint64_t days, std::int64_t seconds) {
        return EventSpan{EventSpan::Nominal{TimeZone::utc(), days, seconds}};
    };
    const auto exact = [](std::int64_t seconds) { return EventSpan{EventSpan::Exact{seconds, 0}}; };
    const auto duration_overflow = ProviderError::invalid("Event duration overflow");
    const struct {
        const char* name;
        EventSpan span;
        ProviderError want;
    } cases[] = {
        // Adding these days to an instant fails with "Event date overflow"; the look-back fails first.
        {"days_of_2_pow_63", nominal(std::uint64_t{1} << 63, 0), duration_overflow},
        {"days_of_u64_max", nominal(std::numeric_limits<std::uint64_t>::max(), 0), duration_overflow},
        {"days_in_seconds_overflow", nominal(106'751'991'167'301, 0), duration_overflow},
        {"days_in_seconds_beyond_the_longest", nominal(1'000'000'000'000, 0), duration_overflow},
        {"days_plus_seconds_overflow", nominal(1, std::numeric_limits<std::int64_t>::max()),
         duration_overflow},
        {"exact_beyond_the_longest", exact(longest + 1), duration_overflow},
        {"exact_negative_beyond_the_longest", exact(-longest - 1), duration_overflow},
        // The look-back accepts these; the end of the instance is what cannot be computed.
        {"exact_longest", exact(longest), ProviderError::invalid("Event date overflow")},
        // A negative look-back moves the bound past the end of the calendar.
        {"exact_negative_longest", exact(-longest), ProviderError::invalid("Occurrence range overflow")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IcalEvent> events = parsed;
        events[0].span = c.span;
        const auto got = expand(events, at("2024-05-06T00:00:00Z"), at("2024-05-07T00:00:00Z"), 10);
        ASSERT_FALSE(got.has_value()) << describe(got);
        EXPECT_EQ(got.error(), c.want) << got.error().message();
    }
}

}  // namespace
}  // namespace quorvane::ical::expand_test
