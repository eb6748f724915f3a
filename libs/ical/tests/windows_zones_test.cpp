#include "quorvane/ical/windows_zones.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvane/ical/time_zone.hpp"

namespace quorvane::ical {
namespace {

TEST(WindowsZonesTest, IanaOfWindowsNames) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"UTC", "Etc/UTC"},
        {"Coordinated Universal Time", "Etc/UTC"},
        {"tzone://Microsoft/Utc", "Etc/UTC"},
        {"W. Europe Standard Time", "Europe/Berlin"},
        {"Central European Standard Time", "Europe/Warsaw"},
        {"Central Europe Standard Time", "Europe/Budapest"},
        {"India Standard Time", "Asia/Calcutta"},
        {"FLE Standard Time", "Europe/Kiev"},
        {"AUS Central Standard Time", "Australia/Darwin"},
        {"Aus Central W. Standard Time", "Australia/Eucla"},
        {"Afghanistan Standard Time", "Asia/Kabul"},
        {"Yukon Standard Time", "America/Whitehorse"},
        {"Mountain Standard Time (Mexico)", "America/Mazatlan"},
        // The Etc zones carry the reverse sign of the Windows names.
        {"UTC-02", "Etc/GMT+2"},
        {"UTC+12", "Etc/GMT-12"},
        {"Dateline Standard Time", "Etc/GMT+12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(windows_zones::iana(c.input), c.expected);
    }
}

TEST(WindowsZonesTest, IanaGivesBackAnythingElseItself) {
    const std::string_view inputs[] = {
        "w. europe standard time",
        "W. Europe  Standard Time",
        "W. Europe Standard Time ",
        " UTC",
        "utc",
        "Europe/Paris",
        "Etc/UTC",
        "",
        "Coordinated Universal Time (UTC)",
    };
    for (std::string_view input : inputs) {
        SCOPED_TRACE(input);
        const std::string_view out = windows_zones::iana(input);
        // The very same text, not a copy: callers keep views into their own input.
        EXPECT_EQ(out.data(), input.data());
        EXPECT_EQ(out.size(), input.size());
    }
}

TEST(WindowsZonesTest, WindowsOfZones) {
    struct Case {
        std::string_view zone;
        std::optional<std::string_view> expected;
    };
    const Case cases[] = {
        {"Etc/UTC", "UTC"},
        {"UTC", "UTC"},
        {"Etc/GMT", "UTC"},
        {"Europe/Berlin", "W. Europe Standard Time"},
        {"Europe/Rome", "W. Europe Standard Time"},
        {"Europe/Amsterdam", "W. Europe Standard Time"},
        {"Europe/Prague", "Central European Standard Time"},
        {"Europe/Zagreb", "Central European Standard Time"},
        {"Europe/Warsaw", "Central European Standard Time"},
        {"Europe/Budapest", "Central Europe Standard Time"},
        {"Europe/Lisbon", "GMT Standard Time"},
        {"US/Eastern", "Eastern Standard Time"},
        {"America/Toronto", "Eastern Standard Time"},
        {"Asia/Calcutta", "India Standard Time"},
        {"Etc/GMT+2", "UTC-02"},
        {"Etc/GMT-12", "UTC+12"},
        // Only the names listed are known, in their exact spelling.
        {"Asia/Kolkata", std::nullopt},
        {"America/Argentina/Cordoba", std::nullopt},
        {"europe/rome", std::nullopt},
        {"W. Europe Standard Time", std::nullopt},
        {"Coordinated Universal Time", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(windows_zones::windows(c.zone), c.expected);
    }
}

// Zones that share a Windows name lead back to that name's one zone, whose Windows name is the same.
TEST(WindowsZonesTest, SharedNamesLeadBackToOneZone) {
    struct Case {
        std::string_view zone;
        std::string_view back;
    };
    const Case cases[] = {
        {"Europe/Amsterdam", "Europe/Berlin"},
        {"Europe/Oslo", "Europe/Berlin"},
        {"Europe/Stockholm", "Europe/Berlin"},
        {"Europe/Vienna", "Europe/Berlin"},
        {"Europe/Zurich", "Europe/Berlin"},
        {"Europe/Rome", "Europe/Berlin"},
        {"Europe/Brussels", "Europe/Paris"},
        {"Europe/Madrid", "Europe/Paris"},
        {"Europe/Dublin", "Europe/London"},
        {"Europe/Lisbon", "Europe/London"},
        {"Europe/Prague", "Europe/Warsaw"},
        {"Europe/Zagreb", "Europe/Warsaw"},
        {"America/Toronto", "America/New_York"},
        {"US/Eastern", "America/New_York"},
        {"America/Vancouver", "America/Los_Angeles"},
        {"US/Pacific", "America/Los_Angeles"},
        {"Etc/GMT", "Etc/UTC"},
        {"UTC", "Etc/UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const auto name = windows_zones::windows(c.zone);
        ASSERT_TRUE(name.has_value());
        EXPECT_EQ(windows_zones::iana(*name), c.back);
        EXPECT_EQ(windows_zones::windows(c.back), name);
    }
}

// The mapping's older identifiers must still be known to the system's database, or events that
// Exchange writes in those zones could not be read.
TEST(WindowsZonesTest, OlderIdentifiersExistInTheDatabase) {
    const std::string_view names[] = {
        "India Standard Time",
        "Nepal Standard Time",
        "Myanmar Standard Time",
        "Greenland Standard Time",
        "Argentina Standard Time",
        "US Eastern Standard Time",
        "FLE Standard Time",
        "UTC",
        "tzone://Microsoft/Utc",
        "Dateline Standard Time",
        "UTC+13",
        "Yukon Standard Time",
    };
    for (std::string_view name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(TimeZone::find(windows_zones::iana(name)).has_value());
    }
}

}  // namespace
}  // namespace quorvane::ical
