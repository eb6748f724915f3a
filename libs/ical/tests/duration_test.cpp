#include "quorvane/ical/duration.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical::duration_test {
namespace {

using contracts::ProviderError;

TimeZone zone(std::string_view name) {
    return TimeZone::find(name).value();
}
text::Instant at(std::string_view rfc3339) {
    return text::parse_rfc3339(rfc3339).value();
}

TEST(DurationTest, ReadsDurations) {
    struct Case {
        std::string_view text;
        bool start_is_date;
        std::uint64_t days;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"P2W", false, 14, 0},
        {"P2W", true, 14, 0},
        {"+P1D", false, 1, 0},
        {"P1D", true, 1, 0},
        {"P1DT2H", false, 1, 7'200},
        {"PT24H", false, 0, 86'400},
        {"PT1H30M", false, 0, 5'400},
        {"PT1M1S", false, 0, 61},
        {"P0DT1S", false, 0, 1},
        {"PT0H0M1S", false, 0, 1},
        {"P1DT0S", false, 1, 0},
        {"P0010D", false, 10, 0},
        {"P18446744073709551615D", false, 18'446'744'073'709'551'615u, 0},
        {"P2635249153387078802W", false, 18'446'744'073'709'551'614u, 0},
        {"PT9223372036854775807S", false, 0, 9'223'372'036'854'775'807},
        {"PT2562047788015215H", false, 0, 9'223'372'036'854'774'000},
    };
    const TimeZone amsterdam = zone("Europe/Amsterdam");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_duration(c.text, amsterdam, c.start_is_date);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, (EventSpan{EventSpan::Nominal{amsterdam, c.days, c.seconds}}));
    }
}

TEST(DurationTest, RefusesMalformedDurations) {
    struct Case {
        std::string_view text;
        bool start_is_date;
        std::string_view error;
    };
    constexpr std::string_view malformed = "Invalid event duration";
    constexpr std::string_view positive = "Event duration must be positive";
    constexpr std::string_view overflow = "Event duration overflow";
    const Case cases[] = {
        {"", false, malformed},
        {"-PT1H", false, malformed},
        {"+-PT1H", false, malformed},
        {"++P1D", false, malformed},
        {"p1d", false, malformed},
        {"P1d", false, malformed},
        {"1D", false, malformed},
        {" P1D", false, malformed},
        {"P1D ", false, malformed},
        {"P\xC3\xA9"
         "1D",
         false, malformed},
        {"PT1H", true, malformed},
        {"P1DT1H", true, malformed},
        {"PT", false, malformed},
        {"P1DT", false, malformed},
        {"PT1HT1M", false, malformed},
        {"PTT1H", false, malformed},
        {"P1H", false, malformed},
        {"P1M", false, malformed},
        {"PT1D", false, malformed},
        {"PT1M1H", false, malformed},
        {"PT1S1M", false, malformed},
        {"PT1H1H", false, malformed},
        {"P1D1D", false, malformed},
        {"PD", false, malformed},
        {"PTH", false, malformed},
        {"PT1", false, malformed},
        {"P1", false, malformed},
        {"P1W1D", false, malformed},
        {"P1DT1W", false, malformed},
        {"PW", false, malformed},
        {"P1Y", false, malformed},
        {"P1.5D", false, malformed},
        {"P99999999999999999999X", false, malformed},
        {"P", false, positive},
        {"+P", false, positive},
        {"PT0S", false, positive},
        {"P0W", false, positive},
        {"P0D", false, positive},
        {"P0DT0H0M0S", false, positive},
        {"P18446744073709551616D", false, overflow},
        {"P2635249153387078803W", false, overflow},
        {"P99999999999999999999W", false, overflow},
        {"PT9223372036854775808S", false, overflow},
        {"PT2562047788015216H", false, overflow},
        {"PT9223372036854775807S1S", false, malformed},
        {"PT1M9223372036854775807S", false, overflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_duration(c.text, TimeZone::utc(), c.start_is_date);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), ProviderError::invalid(std::string(c.error)));
    }
}

TEST(DurationTest, AddsSpans) {
    using Nominal = EventSpan::Nominal;
    using Exact = EventSpan::Exact;
    const TimeZone berlin = zone("Europe/Berlin");
    const TimeZone new_york = zone("America/New_York");
    struct Case {
        std::string name;
        std::string_view start;
        EventSpan span;
        std::string_view expected;  // RFC 3339 instant, or the error text
    };
    const Case cases[] = {
        // 2024-03-30 10:00 Berlin is 09:00 UTC; the next day 10:00 Berlin is 08:00 UTC.
        {"one day across the spring change is 23 hours",
         "2024-03-30T09:00:00Z",
         {Nominal{berlin, 1, 0}},
         "2024-03-31T08:00:00Z"},
        {"24 hours across the spring change",
         "2024-03-30T09:00:00Z",
         {Nominal{berlin, 0, 86'400}},
         "2024-03-31T09:00:00Z"},
        {"one day across the autumn change is 25 hours",
         "2024-10-26T08:00:00Z",
         {Nominal{berlin, 1, 0}},
         "2024-10-27T09:00:00Z"},
        {"days then elapsed seconds",
         "2024-03-30T09:00:00Z",
         {Nominal{berlin, 1, 7'200}},
         "2024-03-31T10:00:00Z"},
        {"negative elapsed seconds",
         "2024-03-30T09:00:00Z",
         {Nominal{berlin, 0, -3'600}},
         "2024-03-30T08:00:00Z"},
        {"fraction of the start is kept",
         "2024-03-30T09:00:00.25Z",
         {Nominal{berlin, 1, 0}},
         "2024-03-31T08:00:00.25Z"},
        // 02:30 Berlin time, one day on, falls in the skipped hour: read with the offset before it.
        {"day into the spring gap moves forward by the gap",
         "2024-03-30T01:30:00Z",
         {Nominal{berlin, 1, 0}},
         "2024-03-31T01:30:00Z"},
        {"day into the autumn repeat takes the earlier",
         "2024-10-26T00:30:00Z",
         {Nominal{berlin, 1, 0}},
         "2024-10-27T00:30:00Z"},
        {"day into the New York gap moves forward by the gap",
         "2024-03-09T07:30:00Z",
         {Nominal{new_york, 1, 0}},
         "2024-03-10T07:30:00Z"},
        {"weeks in New York", "2024-03-01T15:00:00Z", {Nominal{new_york, 14, 0}}, "2024-03-15T14:00:00Z"},
        {"UTC days", "2024-03-30T09:00:00Z", {Nominal{TimeZone::utc(), 2, 0}}, "2024-04-01T09:00:00Z"},
        {"most days",
         "0000-01-01T00:00:00Z",
         {Nominal{TimeZone::utc(), 2'147'483'647, 0}},
         "Event date overflow"},
        {"too many days",
         "2024-03-30T09:00:00Z",
         {Nominal{TimeZone::utc(), 2'147'483'648, 0}},
         "Event date overflow"},
        {"past year 9999 by days",
         "9999-12-31T00:00:00Z",
         {Nominal{TimeZone::utc(), 1, 0}},
         "Event date overflow"},
        {"last day of year 9999",
         "9999-12-30T00:00:00Z",
         {Nominal{TimeZone::utc(), 1, 0}},
         "9999-12-31T00:00:00Z"},
        {"most elapsed seconds",
         "2024-03-30T09:00:00Z",
         {Nominal{berlin, 0, 9'223'372'036'854'775}},
         "Event date overflow"},
        {"too many elapsed seconds",
         "2024-03-30T09:00:00Z",
         {Nominal{berlin, 0, 9'223'372'036'854'776}},
         "Event duration overflow"},
        {"too many negative elapsed seconds",
         "2024-03-30T09:00:00Z",
         {Nominal{berlin, 0, -9'223'372'036'854'776}},
         "Event duration overflow"},
        {"bad days are reported before bad seconds",
         "9999-12-31T00:00:00Z",
         {Nominal{TimeZone::utc(), 1, 9'223'372'036'854'776}},
         "Event date overflow"},
        {"past year 9999 by seconds", "9999-12-31T23:59:59Z", {Nominal{berlin, 0, 1}}, "Event date overflow"},
        {"before year 0000 by seconds",
         "0000-01-01T00:00:00Z",
         {Nominal{berlin, 0, -1}},
         "Event date overflow"},
        {"exact", "2024-03-30T09:00:00Z", {Exact{86'400, 0}}, "2024-03-31T09:00:00Z"},
        {"exact with nanoseconds carrying",
         "2024-03-30T09:00:00.75Z",
         {Exact{1, 500'000'000}},
         "2024-03-30T09:00:02.25Z"},
        {"exact negative half second",
         "2024-03-30T09:00:00Z",
         {Exact{-1, 500'000'000}},
         "2024-03-30T08:59:59.5Z"},
        {"exact past year 9999", "9999-12-31T23:59:59.5Z", {Exact{0, 500'000'000}}, "Event date overflow"},
        {"exact at the 64-bit limit", "2024-03-30T09:00:00Z", {Exact{INT64_MAX, 0}}, "Event date overflow"},
        {"exact at the negative 64-bit limit",
         "2024-03-30T09:00:00Z",
         {Exact{INT64_MIN, 0}},
         "Event date overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = add_span(at(c.start), c.span);
        if (const auto expected = text::parse_rfc3339(c.expected)) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *expected);
        } else {
            ASSERT_FALSE(got.has_value()) << text::format_rfc3339(*got);
            EXPECT_EQ(got.error(), ProviderError::invalid(std::string(c.expected)));
        }
    }
}

// The difference the two kinds of duration text make, read and added the way an event's end is
// computed from DTSTART and DURATION.
TEST(DurationTest, DaysAreCalendarDaysAndHoursAreElapsed) {
    const TimeZone berlin = zone("Europe/Berlin");
    const text::Instant start = at("2024-03-30T09:00:00Z");  // 10:00 Berlin time
    const auto one_day = parse_duration("P1D", berlin, false);
    const auto day_of_hours = parse_duration("PT24H", berlin, false);
    ASSERT_TRUE(one_day.has_value());
    ASSERT_TRUE(day_of_hours.has_value());
    const auto by_day = add_span(start, *one_day);
    const auto by_hours = add_span(start, *day_of_hours);
    ASSERT_TRUE(by_day.has_value());
    ASSERT_TRUE(by_hours.has_value());
    EXPECT_EQ(berlin.local_seconds(*by_day) - berlin.local_seconds(start), 86'400);  // 10:00 again
    EXPECT_EQ(by_day->unix_seconds() - start.unix_seconds(), 23 * 3'600);
    EXPECT_EQ(by_hours->unix_seconds() - start.unix_seconds(), 24 * 3'600);  // 11:00 local

    const auto into_gap = parse_duration("P1D", berlin, false);
    ASSERT_TRUE(into_gap.has_value());
    // 02:30 Berlin time the next day is skipped; it reads as 03:30, 23 hours later.
    const auto moved = add_span(at("2024-03-30T01:30:00Z"), *into_gap);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(*moved, at("2024-03-31T01:30:00Z"));
}

}  // namespace
}  // namespace quorvane::ical::duration_test
