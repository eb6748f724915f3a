#include "quorvane/text/instant.hpp"

#include "quorvane/text/civil.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvane::text {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Instant at(std::int64_t unix_seconds, std::uint32_t nanos = 0) {
    const auto instant = Instant::from_unix(unix_seconds, nanos);
    EXPECT_TRUE(instant.has_value()) << unix_seconds << "." << nanos;
    return instant.value_or(Instant{});
}

TEST(Instant, FromUnixBounds) {
    const struct {
        const char* name;
        std::int64_t seconds;
        std::uint32_t nanos;
        bool accepted;
    } cases[] = {
        {"epoch", 0, 0, true},
        {"first_of_year_0000", Instant::min_unix_seconds, 0, true},
        {"before_year_0000", Instant::min_unix_seconds - 1, 999'999'999, false},
        {"last_of_year_9999", Instant::max_unix_seconds, 999'999'999, true},
        {"after_year_9999", Instant::max_unix_seconds + 1, 0, false},
        {"nanos_too_large", 0, 1'000'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto instant = Instant::from_unix(c.seconds, c.nanos);
        ASSERT_EQ(instant.has_value(), c.accepted);
        if (instant) {
            EXPECT_EQ(instant->unix_seconds(), c.seconds);
            EXPECT_EQ(instant->nanoseconds(), c.nanos);
        }
    }
    EXPECT_EQ(format_rfc3339(at(Instant::min_unix_seconds)), "0000-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(at(Instant::max_unix_seconds, 999'999'999)), "9999-12-31T23:59:59.999999999Z");
}

// Parse, check the Unix time, write back: the writer keeps the fewest of 3, 6 or 9 digits that
// hold the fraction exactly.
TEST(Rfc3339, RoundTrips) {
    const struct {
        std::string_view text;
        std::int64_t unix_seconds;
        std::uint32_t nanos;
        std::string_view written;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
        {"0001-01-01T00:00:00Z", -62135596800, 0, "0001-01-01T00:00:00Z"},
        {"0001-01-01T00:00:00.5Z", -62135596800, 500'000'000, "0001-01-01T00:00:00.500Z"},
        {"0001-01-01T00:00:00.000001Z", -62135596800, 1'000, "0001-01-01T00:00:00.000001Z"},
        {"0001-01-01T00:00:00.000000001Z", -62135596800, 1, "0001-01-01T00:00:00.000000001Z"},
        {"1601-01-01T00:00:00Z", -11644473600, 0, "1601-01-01T00:00:00Z"},
        {"1601-01-01T00:00:00.120000Z", -11644473600, 120'000'000, "1601-01-01T00:00:00.120Z"},
        {"1601-01-01T00:00:00.123456Z", -11644473600, 123'456'000, "1601-01-01T00:00:00.123456Z"},
        {"1601-01-01T00:00:00.123456789Z", -11644473600, 123'456'789, "1601-01-01T00:00:00.123456789Z"},
        {"9999-12-31T23:59:59Z", 253402300799, 0, "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59.999Z", 253402300799, 999'000'000, "9999-12-31T23:59:59.999Z"},
        {"9999-12-31T23:59:59.100200Z", 253402300799, 100'200'000, "9999-12-31T23:59:59.100200Z"},
        {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
        {"2000-02-29T12:00:00.000Z", 951825600, 0, "2000-02-29T12:00:00Z"},
        {"1969-12-31T23:59:59.75Z", -1, 750'000'000, "1969-12-31T23:59:59.750Z"},
        {"2024-05-06t07:08:09z", 1714979289, 0, "2024-05-06T07:08:09Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->unix_seconds(), c.unix_seconds);
        EXPECT_EQ(parsed->nanoseconds(), c.nanos);
        EXPECT_EQ(format_rfc3339(*parsed), c.written);
        EXPECT_EQ(parse_rfc3339(c.written), *parsed);
    }
}

TEST(Rfc3339, OffsetsConvertToUtc) {
    const struct {
        std::string_view text;
        std::string_view utc;
    } cases[] = {
        {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
        {"2023-12-31T23:30:00-01:00", "2024-01-01T00:30:00Z"},
        {"2023-12-31T00:00:00-23:59", "2023-12-31T23:59:00Z"},
        {"2023-12-31T00:01:00-23:59", "2024-01-01T00:00:00Z"},
        {"2024-01-01T23:58:00+23:59", "2023-12-31T23:59:00Z"},
        {"2024-03-01T00:00:00+00:01", "2024-02-29T23:59:00Z"},
        {"2023-03-01T00:00:00.25+01:00", "2023-02-28T23:00:00.250Z"},
        {"2024-06-01T12:00:00-00:00", "2024-06-01T12:00:00Z"},
        {"0000-01-01T00:00:00-00:01", "0000-01-01T00:01:00Z"},
        {"9999-12-31T23:59:59+00:01", "9999-12-31T23:58:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(format_rfc3339(*parsed), c.utc);
    }
}

TEST(Rfc3339, Refusals) {
    constexpr std::string_view syntax = "invalid RFC 3339 date-time";
    constexpr std::string_view date = "invalid calendar date";
    constexpr std::string_view time = "invalid time of day";
    constexpr std::string_view offset = "invalid time zone offset";
    constexpr std::string_view range = "date-time out of range";
    const struct {
        const char* name;
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {"empty", "", syntax},
        {"february_30", "2024-02-30T00:00:00Z", date},
        {"february_29_common_year", "2023-02-29T00:00:00Z", date},
        {"february_29_century", "1900-02-29T00:00:00Z", date},
        {"april_31", "2023-04-31T00:00:00Z", date},
        {"month_00", "2023-00-10T00:00:00Z", date},
        {"month_13", "2023-13-10T00:00:00Z", date},
        {"day_00", "2023-01-00T00:00:00Z", date},
        {"hour_24", "2023-01-01T24:00:00Z", time},
        {"minute_60", "2023-01-01T23:60:00Z", time},
        {"second_60", "2016-12-31T23:59:60Z", time},
        {"offset_hour_24", "2023-01-01T00:00:00+24:00", offset},
        {"offset_minute_60", "2023-01-01T00:00:00-01:60", offset},
        {"missing_offset", "2023-01-01T00:00:00", syntax},
        {"offset_without_colon", "2023-01-01T00:00:00+0100", syntax},
        {"ten_fraction_digits", "2023-01-01T00:00:00.1234567890Z", syntax},
        {"empty_fraction", "2023-01-01T00:00:00.Z", syntax},
        {"trailing_space", "2023-01-01T00:00:00Z ", syntax},
        {"leading_space", " 2023-01-01T00:00:00Z", syntax},
        {"double_zone", "2023-01-01T00:00:00ZZ", syntax},
        {"space_separator", "2023-01-01 00:00:00Z", syntax},
        {"short_month", "2023-1-01T00:00:00Z", syntax},
        {"missing_seconds", "2023-01-01T00:00Z", syntax},
        {"five_digit_year", "12023-01-01T00:00:00Z", syntax},
        {"signed_year", "+2023-01-01T00:00:00Z", syntax},
        {"year_0000_east_offset", "0000-01-01T00:00:00+00:01", range},
        {"year_9999_west_offset", "9999-12-31T23:59:59-00:01", range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed.has_value()) << format_rfc3339(*parsed);
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

TEST(Instant, Plus) {
    const auto max = at(Instant::max_unix_seconds, 999'999'999);
    const auto min = at(Instant::min_unix_seconds);
    const struct {
        const char* name;
        Instant start;
        nanoseconds delta;
        std::optional<Instant> want;
    } cases[] = {
        {"one_nanosecond", at(0), nanoseconds(1), at(0, 1)},
        {"carry_into_seconds", at(0, 999'999'999), nanoseconds(1), at(1)},
        {"borrow_from_seconds", at(1), nanoseconds(-1), at(0, 999'999'999)},
        {"before_epoch", at(0), nanoseconds(-1), at(-1, 999'999'999)},
        {"whole_and_fraction_back", at(10, 200), -seconds(3) - nanoseconds(300), at(6, 999'999'900)},
        {"past_year_9999", max, nanoseconds(1), std::nullopt},
        {"before_year_0000", min, nanoseconds(-1), std::nullopt},
        {"zero_at_max", max, nanoseconds(0), max},
        {"largest_delta", at(0), nanoseconds::max(), at(9223372036, 854775807)},
        {"smallest_delta", at(0), nanoseconds::min(), at(-9223372037, 145224192)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.start.plus(c.delta), c.want);
    }
}

TEST(Instant, MinusSaturates) {
    const auto max = at(Instant::max_unix_seconds, 999'999'999);
    const auto min = at(Instant::min_unix_seconds);
    const struct {
        const char* name;
        Instant a;
        Instant b;
        nanoseconds want;
    } cases[] = {
        {"positive_with_borrow", at(5), at(3, 500'000'000), nanoseconds(1'500'000'000)},
        {"negative_with_borrow", at(3, 500'000'000), at(5), nanoseconds(-1'500'000'000)},
        {"same", max, max, nanoseconds(0)},
        {"largest_exact", at(9223372036, 854775807), at(0), nanoseconds::max()},
        // The seconds alone overflow in these two while the full difference does not.
        {"near_largest_exact", at(9223372037), at(0, 145'224'194), nanoseconds::max() - nanoseconds(1)},
        {"near_smallest_exact", at(-9223372037, 145224193), at(0), nanoseconds::min() + nanoseconds(1)},
        {"saturates_up", max, min, nanoseconds::max()},
        {"saturates_down", min, max, nanoseconds::min()},
        {"just_past_largest", at(9223372036, 854775808), at(0), nanoseconds::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.minus(c.b), c.want);
    }
}

TEST(Instant, FromSystem) {
    using std::chrono::system_clock;
    const system_clock::time_point after(std::chrono::duration_cast<system_clock::duration>(
        seconds(1'700'000'000) + nanoseconds(123'456'789)));
    EXPECT_EQ(Instant::from_system(after), at(1'700'000'000, 123'456'789));
    const system_clock::time_point before(
        std::chrono::duration_cast<system_clock::duration>(-nanoseconds(1)));
    EXPECT_EQ(Instant::from_system(before), at(-1, 999'999'999));
    EXPECT_EQ(Instant::from_system(system_clock::time_point{}), Instant{});
    // Nanosecond clocks reach only about 1677 to 2262, so both extremes are inside the range.
    EXPECT_EQ(Instant::from_system(system_clock::time_point::min()), at(-9223372037, 145224192));
    EXPECT_EQ(Instant::from_system(system_clock::time_point::max()), at(9223372036, 854775807));
}

TEST(Instant, OrdersBySecondsThenNanoseconds) {
    EXPECT_LT(at(-1, 999'999'999), at(0));
    EXPECT_LT(at(0, 1), at(0, 2));
    EXPECT_EQ(at(7, 8), at(7, 8));
}

// Walks every day of the supported years with a plain calendar stepper, so any slip of the
// conversions in any era, century or month shows at the first day it happens.
TEST(Civil, EveryDayOfYears0000To9999) {
    civil::Date date{0, 1, 1};
    std::int64_t days = civil::days_from_civil(date);
    ASSERT_EQ(days * civil::seconds_per_day, Instant::min_unix_seconds);
    ASSERT_EQ(civil::weekday_from_days(days), 6u);  // proleptic Gregorian 0000-01-01 was a Saturday
    unsigned weekday = 6;
    while (date.year <= 9999) {
        ASSERT_EQ(civil::days_from_civil(date), days) << date.year << "-" << date.month << "-" << date.day;
        ASSERT_EQ(civil::civil_from_days(days), date) << days;
        ASSERT_EQ(civil::weekday_from_days(days), weekday) << days;
        ++days;
        weekday = (weekday + 1) % 7;
        if (++date.day > civil::days_in_month(date.year, date.month)) {
            date.day = 1;
            if (++date.month > 12) {
                date.month = 1;
                ++date.year;
            }
        }
    }
    EXPECT_EQ(days * civil::seconds_per_day, Instant::max_unix_seconds + 1);
}

TEST(Civil, LeapYears) {
    const struct {
        std::int64_t year;
        bool leap;
    } cases[] = {{0, true},    {1, false},    {4, true},    {1600, true},  {1700, false}, {1900, false},
                 {2000, true}, {2023, false}, {2024, true}, {2100, false}, {9996, true},  {9999, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(civil::is_leap_year(c.year), c.leap);
        EXPECT_EQ(civil::days_in_month(c.year, 2), c.leap ? 29u : 28u);
    }
}

// Wall-clock times outside the years an Instant holds (a long all-day event's end) still convert;
// 400 Gregorian years are always 146'097 days.
TEST(Civil, YearsBeyondInstants) {
    const struct {
        civil::Date date;
        std::int64_t days;
    } cases[] = {
        {{2000, 1, 1}, 10'957},
        {{40'000, 1, 1}, 10'957 + 95 * 146'097},
        {{-398'000, 1, 1}, 10'957 - 1'000 * 146'097},
        {{-1, 12, 31}, -719'529},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date.year);
        EXPECT_EQ(civil::days_from_civil(c.date), c.days);
        EXPECT_EQ(civil::civil_from_days(c.days), c.date);
    }
}

TEST(Civil, DayAndSecondRoundsDown) {
    const struct {
        std::int64_t seconds;
        civil::DayAndSecond want;
    } cases[] = {
        {0, {0, 0}},        {86'399, {0, 86'399}}, {86'400, {1, 0}},
        {-1, {-1, 86'399}}, {-86'400, {-1, 0}},    {-86'401, {-2, 86'399}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(civil::day_and_second(c.seconds), c.want);
    }
}

TEST(DateError, PrintsItsMessage) {
    EXPECT_EQ(testing::PrintToString(DateError{"date-time out of range"}),
              "DateError{\"date-time out of range\"}");
    EXPECT_EQ(testing::PrintToString(at(0, 5'000'000)), "1970-01-01T00:00:00.005Z");
}

}  // namespace
}  // namespace quorvane::text
