#include "quorvane/ical/date_time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical {
namespace {

using contracts::ProviderError;

Property property(std::string value, std::vector<Parameter> parameters = {}) {
    return Property{"DTSTART", std::move(parameters), std::move(value)};
}

Parameter tzid(std::string value) {
    return Parameter{"TZID", std::move(value)};
}

TimeZone zone(std::string_view name) {
    return TimeZone::find(name).value();
}

struct Case {
    std::string name;
    Property property;
    std::string_view default_zone;
    std::string_view expected;  // RFC 3339 instant, or the error text
};

TEST(DateTimeTest, ResolvesValuesToInstants) {
    const Case cases[] = {
        {"date is midnight in the default zone", property("20240506"), "Europe/Amsterdam",
         "2024-05-05T22:00:00Z"},
        {"date is midnight in its TZID", property("20240506", {tzid("America/New_York")}), "Europe/Amsterdam",
         "2024-05-06T04:00:00Z"},
        {"Z is UTC whatever the TZID", property("20240506T100000Z", {tzid("America/New_York")}),
         "Europe/Amsterdam", "2024-05-06T10:00:00Z"},
        {"Z ignores a TZID the database lacks", property("20240506T100000Z", {tzid("Mars/Olympus")}),
         "Europe/Amsterdam", "2024-05-06T10:00:00Z"},
        {"no TZID takes the default zone", property("20240506T100000"), "America/New_York",
         "2024-05-06T14:00:00Z"},
        {"TZID over the default zone", property("20240506T100000", {tzid("Europe/Amsterdam")}),
         "America/New_York", "2024-05-06T08:00:00Z"},
        {"Windows zone name", property("20240506T100000", {tzid("W. Europe Standard Time")}),
         "America/New_York", "2024-05-06T08:00:00Z"},
        {"quoted TZID", property("20240506T100000", {tzid("\"Europe/Amsterdam\"")}), "America/New_York",
         "2024-05-06T08:00:00Z"},
        {"first TZID counts", property("20240506T100000", {tzid("Europe/Amsterdam"), tzid("Asia/Tokyo")}),
         "America/New_York", "2024-05-06T08:00:00Z"},
        {"TZID without a value takes the default zone",
         property("20240506T100000", {Parameter{"TZID", std::nullopt}}), "Asia/Tokyo",
         "2024-05-06T01:00:00Z"},
        {"parameter names are compared exactly",
         property("20240506T100000", {Parameter{"tzid", "Asia/Tokyo"}}), "Europe/Amsterdam",
         "2024-05-06T08:00:00Z"},
        {"UTC default", property("20240506T100000"), "UTC", "2024-05-06T10:00:00Z"},
        {"older identifier", property("20240506T100000", {tzid("India Standard Time")}), "UTC",
         "2024-05-06T04:30:00Z"},
        // RFC 5545 section 3.3.5: a skipped time is read with the offset before the gap, so it moves
        // forward by the gap; a repeated time is its first occurrence. The RFC's own two examples first.
        {"RFC example, skipped", property("20070311T023000", {tzid("America/New_York")}), "UTC",
         "2007-03-11T07:30:00Z"},
        {"RFC example, repeated", property("20071104T013000", {tzid("America/New_York")}), "UTC",
         "2007-11-04T05:30:00Z"},
        {"spring gap, Amsterdam", property("20240331T023000", {tzid("Europe/Amsterdam")}), "UTC",
         "2024-03-31T01:30:00Z"},
        {"spring gap, Berlin", property("20240331T023000", {tzid("Europe/Berlin")}), "UTC",
         "2024-03-31T01:30:00Z"},
        {"first second of the gap", property("20240331T020000", {tzid("Europe/Berlin")}), "UTC",
         "2024-03-31T01:00:00Z"},
        {"last second of the gap", property("20240331T025959", {tzid("Europe/Berlin")}), "UTC",
         "2024-03-31T01:59:59Z"},
        {"spring gap, New York", property("20240310T023000"), "America/New_York", "2024-03-10T07:30:00Z"},
        {"half-hour gap, Lord Howe", property("20241006T021500", {tzid("Australia/Lord_Howe")}), "UTC",
         "2024-10-05T15:45:00Z"},
        {"spring gap beyond the listed transitions", property("20500327T023000", {tzid("Europe/Berlin")}),
         "UTC", "2050-03-27T01:30:00Z"},
        {"autumn repeat takes the earlier, Berlin", property("20241027T023000", {tzid("Europe/Berlin")}),
         "UTC", "2024-10-27T00:30:00Z"},
        {"autumn repeat takes the earlier, New York", property("20241103T013000"), "America/New_York",
         "2024-11-03T05:30:00Z"},
        {"autumn repeat beyond the listed transitions", property("20501106T013000"), "America/New_York",
         "2050-11-06T05:30:00Z"},
        {"unknown TZID", property("20240506T100000", {tzid("Mars/Olympus")}), "UTC",
         "Unsupported iCalendar timezone"},
        {"TZID in another letter case", property("20240506T100000", {tzid("europe/amsterdam")}), "UTC",
         "Unsupported iCalendar timezone"},
        {"unknown TZID on a date", property("20240506", {tzid("Mars/Olympus")}), "UTC",
         "Unsupported iCalendar timezone"},
        {"empty", property(""), "UTC", "Invalid iCalendar date or timestamp"},
        {"14 characters", property("20240506T10000"), "UTC", "Invalid iCalendar date or timestamp"},
        {"17 characters", property("20240506T100000ZZ"), "UTC", "Invalid iCalendar date or timestamp"},
        {"16 without Z", property("20240506T1000000"), "UTC", "Invalid iCalendar date or timestamp"},
        {"16 with lower-case z", property("20240506T100000z"), "UTC", "Invalid iCalendar date or timestamp"},
        {"non-ASCII date length", property("202405\xC3\xA9"), "UTC", "Invalid iCalendar date or timestamp"},
        {"non-ASCII timestamp length", property("20240506T1000\xC3\xA9"), "UTC",
         "Invalid iCalendar date or timestamp"},
        {"date with a letter", property("2024O506"), "UTC", "Invalid iCalendar date"},
        {"date with a sign", property("+2024050"), "UTC", "Invalid iCalendar date"},
        {"month 13", property("20241306"), "UTC", "Invalid iCalendar date"},
        {"February 30", property("20240230"), "UTC", "Invalid iCalendar date"},
        {"February 29 of a common year", property("20230229"), "UTC", "Invalid iCalendar date"},
        {"February 29 of a leap year", property("20240229"), "UTC", "2024-02-29T00:00:00Z"},
        {"timestamp without T", property("20240506 100000"), "UTC", "Invalid iCalendar timestamp"},
        {"15 characters ending in Z", property("20240506T10000Z"), "UTC", "Invalid iCalendar timestamp"},
        {"16 characters ending in ZZ", property("20240506T10000ZZ"), "UTC", "Invalid iCalendar timestamp"},
        {"hour 24", property("20240506T240000"), "UTC", "Invalid iCalendar timestamp"},
        {"minute 60", property("20240506T106000"), "UTC", "Invalid iCalendar timestamp"},
        {"leap second", property("20241231T235960Z"), "UTC", "Invalid iCalendar timestamp"},
        {"bad date in a timestamp", property("20240231T100000"), "UTC", "Invalid iCalendar timestamp"},
        {"year 0000", property("00000101T000000Z"), "UTC", "0000-01-01T00:00:00Z"},
        {"year 9999", property("99991231T235959Z"), "UTC", "9999-12-31T23:59:59Z"},
        {"before year 0000 in UTC", property("00000101T000000"), "Asia/Tokyo", "Invalid iCalendar timestamp"},
        {"after year 9999 in UTC", property("99991231T220000"), "America/New_York",
         "Invalid iCalendar timestamp"},
        {"date before year 0000 in UTC", property("00000101"), "Asia/Tokyo", "Invalid iCalendar date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_date_time(c.property, zone(c.default_zone));
        if (const auto expected = text::parse_rfc3339(c.expected)) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *expected);
        } else {
            ASSERT_FALSE(got.has_value()) << text::format_rfc3339(*got);
            EXPECT_EQ(got.error(), ProviderError::invalid(std::string(c.expected)));
        }
    }
}

// One value of a multi-valued RDATE or EXDATE is read with its property's parameters.
TEST(DateTimeTest, ReadsOneListValueWithThePropertysParameters) {
    const Property exdate{"EXDATE", {tzid("Europe/Amsterdam")}, "20240506T100000,20240507T100000"};
    const auto got = parse_date_time(exdate, "20240507T100000", TimeZone::utc());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, text::parse_rfc3339("2024-05-07T08:00:00Z").value());
    EXPECT_EQ(parse_date_time(exdate, TimeZone::utc()).error(),
              ProviderError::invalid("Invalid iCalendar date or timestamp"));
}

TEST(DateTimeTest, TzidParameter) {
    struct TzidCase {
        std::string name;
        std::vector<Parameter> parameters;
        std::optional<std::string_view> expected;
    };
    const TzidCase cases[] = {
        {"none", {}, std::nullopt},
        {"plain", {tzid("Europe/Paris")}, "Europe/Paris"},
        {"every quote at either end", {tzid("\"\"Europe/Paris\"")}, "Europe/Paris"},
        {"inner quotes stay", {tzid("Europe/\"Paris")}, "Europe/\"Paris"},
        {"Windows name", {tzid("\"Eastern Standard Time\"")}, "America/New_York"},
        {"first without a value", {Parameter{"TZID", std::nullopt}, tzid("Europe/Paris")}, std::nullopt},
        {"other parameters skipped", {Parameter{"VALUE", "DATE"}, tzid("Asia/Tokyo")}, "Asia/Tokyo"},
        {"unknown names unchanged", {tzid("Custom Zone")}, "Custom Zone"},
        {"vendor prefix", {tzid("/mozilla.org/20050126_1/Europe/Berlin")}, "Europe/Berlin"},
        {"vendor prefix quoted",
         {tzid("\"/freeassociation.sourceforge.net/Tzfile/Europe/London\"")},
         "Europe/London"},
        {"longest zone tail first",
         {tzid("/softwarestudio.org/Olson_20011030_5/America/Argentina/Buenos_Aires")},
         "America/Argentina/Buenos_Aires"},
        {"vendor prefix without a zone",
         {tzid("/mozilla.org/20050126_1/Nowhere/City")},
         "/mozilla.org/20050126_1/Nowhere/City"},
        {"no leading slash no cut", {tzid("Vendor/Europe/Berlin")}, "Vendor/Europe/Berlin"},
    };
    for (const TzidCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tzid_parameter(Property{"DTSTART", c.parameters, "20240506"}), c.expected);
    }
}

TEST(DateTimeTest, ParameterText) {
    struct TextCase {
        std::string name;
        std::vector<Parameter> parameters;
        std::optional<std::string> expected;
    };
    const TextCase cases[] = {
        {"absent", {Parameter{"ROLE", "CHAIR"}}, std::nullopt},
        {"without a value", {Parameter{"CN", std::nullopt}, Parameter{"CN", "Later"}}, std::nullopt},
        {"quoted", {Parameter{"CN", "\"Ann Lee\""}}, "Ann Lee"},
        {"nickname in caret quotes", {Parameter{"CN", "\"Jim ^'JJ^' Smith\""}}, "Jim \"JJ\" Smith"},
        {"caret caret and caret n", {Parameter{"CN", "a^^b^nc"}}, "a^b\nc"},
        {"caret before anything else stays", {Parameter{"CN", "a^xb^N"}}, "a^xb^N"},
        {"caret at the end stays", {Parameter{"CN", "Ann^"}}, "Ann^"},
        {"decoded once, left to right", {Parameter{"CN", "^^n"}}, "^n"},
        {"name compared exactly", {Parameter{"cn", "lower"}, Parameter{"CN", "upper"}}, "upper"},
        {"first of two", {Parameter{"CN", "one"}, Parameter{"CN", "two"}}, "one"},
        {"empty value", {Parameter{"CN", "\"\""}}, ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parameter_text(Property{"ATTENDEE", c.parameters, "mailto:a@example.org"}, "CN"),
                  c.expected);
    }
}

TEST(DateTimeTest, ReadsValuesAsWritten) {
    using Form = DateTimeValue::Form;
    const struct {
        const char* name;
        std::string_view text;
        std::optional<DateTimeValue> expected;
    } cases[] = {
        {"date", "20240229", DateTimeValue{Form::Date, 1'709'164'800}},
        {"local", "20240506T100000", DateTimeValue{Form::Local, 1'714'989'600}},
        {"utc", "20240506T100000Z", DateTimeValue{Form::Utc, 1'714'989'600}},
        {"before 1970", "19691231T235959", DateTimeValue{Form::Local, -1}},
        {"leap second is the one before", "20161231T235960Z", DateTimeValue{Form::Utc, 1'483'228'799}},
        {"no leap day", "20230229", std::nullopt},
        {"month 13", "20241301", std::nullopt},
        {"hour 24", "20240506T240000", std::nullopt},
        {"second 61", "20240506T100061", std::nullopt},
        {"lower-case t", "20240506t100000", std::nullopt},
        {"lower-case z", "20240506T100000z", std::nullopt},
        {"offset instead of Z", "20240506T100000+", std::nullopt},
        {"short", "2024050", std::nullopt},
        {"date and hour", "20240506T10", std::nullopt},
        {"sign", "+2024050", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_date_time_value(c.text), c.expected);
    }
}

TEST(DateTimeTest, FormatsLocalSeconds) {
    const struct {
        std::int64_t seconds;
        std::string_view date;
        std::string_view date_time;
    } cases[] = {
        {0, "19700101", "19700101T000000"},
        {1'714'989'659, "20240506", "20240506T100059"},
        {-1, "19691231", "19691231T235959"},
        {text::Instant::min_unix_seconds, "00000101", "00000101T000000"},
        // An all-day event of 14 million days ends in a year the zone database never reaches.
        {(10'957 + 95 * 146'097) * std::int64_t{86'400}, "400000101", "400000101T000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(format_local_date(c.seconds), c.date);
        EXPECT_EQ(format_local_date_time(c.seconds), c.date_time);
    }
}

TEST(DateTimeTest, WritesParameterValuesThatReadBack) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view written;
    } cases[] = {
        {"plain", "Ann Lee", "Ann Lee"},
        {"separators are quoted", "Lee, Ann: chair; 2", "\"Lee, Ann: chair; 2\""},
        {"quotes caret and line feed escaped", "Jim \"JJ\" ^\nSmith", "Jim ^'JJ^' ^^^nSmith"},
        {"carriage return dropped", "a\r\nb", "a^nb"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_parameter_value(c.text), c.written);
        std::string expected(c.text);
        std::erase(expected, '\r');
        EXPECT_EQ(read_parameter_value(c.written), expected);
    }
    // Only one pair of quotes is taken off: what remains is part of the value.
    EXPECT_EQ(read_parameter_value("\"\"Ann\"\""), "\"Ann\"");
    EXPECT_EQ(read_parameter_value("\"Ann"), "\"Ann");
}

}  // namespace
}  // namespace quorvane::ical
