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

}  // namespace
}  // namespace quorvane::ical
