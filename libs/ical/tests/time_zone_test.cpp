#include "quorvane/ical/time_zone.hpp"

#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/text/instant.hpp"

namespace quorvane::ical {
namespace {

std::int64_t unix_seconds(std::string_view rfc3339) {
    return text::parse_rfc3339(rfc3339).value().unix_seconds();
}

// Local seconds of a wall-clock time, written as if it were UTC.
std::int64_t wall(std::string_view local) {
    return unix_seconds(std::string(local) + "Z");
}

TEST(TimeZoneTest, FindsDatabaseNamesExactly) {
    struct Case {
        std::string_view name;
        bool found;
    };
    const Case cases[] = {
        {"Europe/Amsterdam", true},
        {"America/New_York", true},
        {"Asia/Calcutta", true},
        {"Asia/Kolkata", true},
        {"US/Eastern", true},
        {"Etc/GMT+2", true},
        {"UTC", true},
        {"europe/amsterdam", false},
        {"Europe/Amsterdam ", false},
        {"Nowhere/Zone", false},
        {"", false},
        {"localtime", false},
        {"W. Europe Standard Time", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto zone = TimeZone::find(c.name);
        ASSERT_EQ(zone.has_value(), c.found);
        if (zone) {
            EXPECT_EQ(zone->name(), c.name);
        }
    }
}

TEST(TimeZoneTest, RepeatedLookupsGiveTheSameZone) {
    EXPECT_EQ(TimeZone::find("Europe/Amsterdam"), TimeZone::find("Europe/Amsterdam"));
    EXPECT_NE(TimeZone::find("Europe/Amsterdam"), TimeZone::find("Europe/Berlin"));
    EXPECT_EQ(TimeZone::utc().name(), "UTC");
}

TEST(TimeZoneTest, ConcurrentLookupsAgree) {
    const std::string_view names[] = {"Europe/Paris", "Asia/Tokyo", "America/Chicago", "No/Such"};
    std::vector<std::vector<std::optional<TimeZone>>> seen(4);
    std::vector<std::thread> threads;
    for (auto& out : seen) {
        threads.emplace_back([&out, &names] {
            for (int round = 0; round < 50; ++round) {
                for (std::string_view name : names)
                    out.push_back(TimeZone::find(name));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& out : seen)
        EXPECT_EQ(out, seen.front());
    EXPECT_FALSE(seen.front().back().has_value());
}

TEST(TimeZoneTest, OffsetsFollowDaylightSaving) {
    struct Case {
        std::string_view zone;
        std::string_view at;
        std::int64_t offset;
    };
    const Case cases[] = {
        {"Europe/Amsterdam", "2024-01-15T12:00:00Z", 3'600},
        {"Europe/Amsterdam", "2024-07-15T12:00:00Z", 7'200},
        {"Europe/Amsterdam", "2024-03-31T00:59:59Z", 3'600},
        {"Europe/Amsterdam", "2024-03-31T01:00:00Z", 7'200},
        {"America/New_York", "2024-01-15T12:00:00Z", -18'000},
        {"America/New_York", "2024-07-15T12:00:00Z", -14'400},
        {"Asia/Calcutta", "2024-07-15T12:00:00Z", 19'800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.at));
        const auto zone = TimeZone::find(c.zone).value();
        const auto at = text::parse_rfc3339(c.at).value();
        EXPECT_EQ(zone.offset_at(at).count(), c.offset);
        EXPECT_EQ(zone.local_seconds(at), at.unix_seconds() + c.offset);
    }
    EXPECT_EQ(TimeZone::utc().offset_at(text::parse_rfc3339("2024-07-15T12:00:00Z").value()).count(), 0);
}

TEST(TimeZoneTest, ResolvesWallClockTimes) {
    using Kind = LocalResolution::Kind;
    struct Case {
        std::string_view zone;
        std::string_view local;
        Kind kind;
        std::string_view earlier;  // empty in a gap
        std::string_view later;
    };
    const Case cases[] = {
        {"Europe/Amsterdam", "2024-07-01T10:00:00", Kind::Unique, "2024-07-01T08:00:00Z",
         "2024-07-01T08:00:00Z"},
        {"Europe/Amsterdam", "2024-03-31T01:59:59", Kind::Unique, "2024-03-31T00:59:59Z",
         "2024-03-31T00:59:59Z"},
        {"Europe/Amsterdam", "2024-03-31T02:00:00", Kind::Gap, "", ""},
        {"Europe/Amsterdam", "2024-03-31T02:59:59", Kind::Gap, "", ""},
        {"Europe/Amsterdam", "2024-03-31T03:00:00", Kind::Unique, "2024-03-31T01:00:00Z",
         "2024-03-31T01:00:00Z"},
        {"Europe/Amsterdam", "2024-10-27T02:30:00", Kind::Repeated, "2024-10-27T00:30:00Z",
         "2024-10-27T01:30:00Z"},
        {"America/New_York", "2024-03-10T02:30:00", Kind::Gap, "", ""},
        {"America/New_York", "2024-11-03T01:30:00", Kind::Repeated, "2024-11-03T05:30:00Z",
         "2024-11-03T06:30:00Z"},
        {"America/New_York", "2024-11-03T02:00:00", Kind::Unique, "2024-11-03T07:00:00Z",
         "2024-11-03T07:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.local));
        const LocalResolution got = TimeZone::find(c.zone).value().resolve(wall(c.local));
        EXPECT_EQ(got.kind, c.kind);
        if (c.kind != Kind::Gap) {
            EXPECT_EQ(got.earlier, unix_seconds(c.earlier));
            EXPECT_EQ(got.later, unix_seconds(c.later));
        }
    }
}

// Zone files list transitions only up to 2037; later years come from the rule at their end.
TEST(TimeZoneTest, OffsetsAfterTheListedTransitions) {
    struct Case {
        std::string_view zone;
        std::string_view at;
        std::int64_t offset;
    };
    const Case cases[] = {
        {"America/New_York", "2040-07-15T12:00:00Z", -14'400},
        {"America/New_York", "2040-01-15T12:00:00Z", -18'000},
        {"America/New_York", "2100-07-15T12:00:00Z", -14'400},
        {"America/New_York", "2100-01-15T12:00:00Z", -18'000},
        {"Europe/Berlin", "2040-07-15T12:00:00Z", 7'200},
        {"Europe/Berlin", "2040-01-15T12:00:00Z", 3'600},
        {"Europe/Berlin", "2100-07-15T12:00:00Z", 7'200},
        {"Europe/Berlin", "2100-01-15T12:00:00Z", 3'600},
        // Last Sunday of March 2050 is the 27th; the change is at 01:00 UTC.
        {"Europe/Berlin", "2050-03-27T00:59:59Z", 3'600},
        {"Europe/Berlin", "2050-03-27T01:00:00Z", 7'200},
        {"Europe/Berlin", "2050-10-30T00:59:59Z", 7'200},
        {"Europe/Berlin", "2050-10-30T01:00:00Z", 3'600},
        {"Asia/Kolkata", "2100-07-15T12:00:00Z", 19'800},
        // The southern hemisphere has daylight time across the new year.
        {"Australia/Sydney", "2060-01-15T12:00:00Z", 39'600},
        {"Australia/Sydney", "2060-07-15T12:00:00Z", 36'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.at));
        const auto zone = TimeZone::find(c.zone).value();
        const auto at = text::parse_rfc3339(c.at).value();
        EXPECT_EQ(zone.offset_at(at).count(), c.offset);
        EXPECT_EQ(zone.local_seconds(at), at.unix_seconds() + c.offset);
    }
}

TEST(TimeZoneTest, ResolvesWallClockTimesAfterTheListedTransitions) {
    using Kind = LocalResolution::Kind;
    struct Case {
        std::string_view zone;
        std::string_view local;
        Kind kind;
        std::string_view earlier;  // empty in a gap
        std::string_view later;
    };
    const Case cases[] = {
        {"America/New_York", "2050-03-13T02:30:00", Kind::Gap, "", ""},
        {"America/New_York", "2050-03-13T01:59:59", Kind::Unique, "2050-03-13T06:59:59Z",
         "2050-03-13T06:59:59Z"},
        {"America/New_York", "2050-03-13T03:00:00", Kind::Unique, "2050-03-13T07:00:00Z",
         "2050-03-13T07:00:00Z"},
        {"America/New_York", "2050-11-06T01:30:00", Kind::Repeated, "2050-11-06T05:30:00Z",
         "2050-11-06T06:30:00Z"},
        {"America/New_York", "2050-07-01T09:00:00", Kind::Unique, "2050-07-01T13:00:00Z",
         "2050-07-01T13:00:00Z"},
        {"Europe/Berlin", "2050-03-27T02:00:00", Kind::Gap, "", ""},
        {"Europe/Berlin", "2050-10-30T02:30:00", Kind::Repeated, "2050-10-30T00:30:00Z",
         "2050-10-30T01:30:00Z"},
        {"Europe/Berlin", "2100-01-01T00:00:00", Kind::Unique, "2099-12-31T23:00:00Z",
         "2099-12-31T23:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.local));
        const LocalResolution got = TimeZone::find(c.zone).value().resolve(wall(c.local));
        EXPECT_EQ(got.kind, c.kind);
        if (c.kind != Kind::Gap) {
            EXPECT_EQ(got.earlier, unix_seconds(c.earlier));
            EXPECT_EQ(got.later, unix_seconds(c.later));
        }
    }
}

TEST(PosixZoneRuleTest, ReadsTheFormsOfTzStrings) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view at;                 // an instant to ask about
        std::optional<std::int32_t> offset;  // nullopt: the text is refused
    };
    const Case cases[] = {
        {"standard_only", "IST-5:30", "2100-07-01T00:00:00Z", 19'800},
        {"angle_bracket_names", "<+0330>-3:30", "2100-07-01T00:00:00Z", 12'600},
        {"month_week_day_summer", "CET-1CEST,M3.5.0,M10.5.0/3", "2100-07-01T00:00:00Z", 7'200},
        {"month_week_day_winter", "CET-1CEST,M3.5.0,M10.5.0/3", "2100-12-01T00:00:00Z", 3'600},
        {"explicit_daylight_offset", "LHST-10:30LHDT-11,M10.1.0,M4.1.0", "2100-01-15T00:00:00Z", 39'600},
        // J60 is 1 March even in a leap year; n = 59 is 29 February in one.
        {"julian_before", "AAA5BBB,J60/0,J300", "2096-02-29T12:00:00Z", -18'000},
        {"julian_after", "AAA5BBB,J60/0,J300", "2096-03-01T06:00:00Z", -14'400},
        {"zero_based_counts_leap_day", "AAA5BBB,59/0,300", "2096-02-29T06:00:00Z", -14'400},
        {"zero_based_before", "AAA5BBB,59/0,300", "2096-02-28T12:00:00Z", -18'000},
        // RFC 8536: negative and over-24-hour times; daylight time all year.
        {"negative_time", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "2100-03-28T00:59:59Z", -10'800},
        {"negative_time_after", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "2100-03-28T01:00:00Z", -7'200},
        {"over_24_hours", "AAA5BBB,M3.2.0/26,M11.1.0", "2100-03-15T06:59:59Z", -18'000},
        {"over_24_hours_after", "AAA5BBB,M3.2.0/26,M11.1.0", "2100-03-15T07:00:00Z", -14'400},
        {"daylight_all_year", "EST5EDT,0/0,J365/25", "2100-01-01T05:00:00Z", -14'400},
        {"daylight_all_year_december", "EST5EDT,0/0,J365/25", "2100-12-31T23:00:00Z", -14'400},
        {"short_name", "AB5", "", std::nullopt},
        {"no_offset", "CET", "", std::nullopt},
        {"daylight_without_rule", "EST5EDT", "", std::nullopt},
        {"week_six", "CET-1CEST,M3.6.0,M10.5.0", "", std::nullopt},
        {"julian_zero", "CET-1CEST,J0,M10.5.0", "", std::nullopt},
        {"hours_over_167", "CET-1CEST,M3.5.0/168,M10.5.0", "", std::nullopt},
        {"trailing_text", "CET-1CEST,M3.5.0,M10.5.0/3x", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rule = parse_posix_zone_rule(c.text);
        ASSERT_EQ(rule.has_value(), c.offset.has_value());
        if (rule) {
            EXPECT_EQ(rule->offset_at(unix_seconds(c.at)), *c.offset);
        }
    }
}

}  // namespace
}  // namespace quorvane::ical
