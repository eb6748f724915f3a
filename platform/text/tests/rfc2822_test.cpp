/*
 * Runs tables of date texts through parse_rfc2822 and compares the outcomes as plain strings. One
 * helper turns either outcome into text, a UTC instant written by format_rfc3339 or the parser's
 * message, so good and bad input are checked by the same comparison. The formatter sits on that
 * path, so a fault in it would fail rows here too. The tables share no state.
 */
#include "quorvane/text/instant.hpp"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

// The "error: " prefix keeps the two outcomes apart, since no RFC 3339 text begins that way. A
// failing row therefore shows the parser's reason and not just that parsing failed.
std::string parsed_as_rfc3339(std::string_view text) {
    const auto parsed = parse_rfc2822(text);
    // Has to come before the dereference below, which needs a result that holds a value.
    if (!parsed) return "error: " + parsed.error().message;
    return format_rfc3339(*parsed);
}

// Numeric offsets are subtracted from local time to reach UTC: 10:52:37 +0200 becomes 08:52:37,
// and 23:32 -0330 on 13 Feb becomes 03:02 on 14 Feb. Absent seconds count as 0. Second 60 is
// accepted as the start of the next minute, so 23:59:60 on 31 Dec 2016 gives 00:00:00 on 1 Jan
// 2017.
TEST(Rfc2822, Accepted) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view utc;
    } cases[] = {
        // RFC 9110 section 5.6.7.
        {"http_date", "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {"without_day_name", "06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {"one_digit_day_no_seconds", "6 Nov 1994 08:49 +0000", "1994-11-06T08:49:00Z"},
        {"names_any_case", "sUN, 06 nOV 1994 08:49:37 gmt", "1994-11-06T08:49:37Z"},
        {"no_space_after_comma", "Sun,06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {"space_before_comma", "Sun , 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {"tabs_and_runs_of_space", "Sun,\t06  Nov\t1994   08:49:37 \t GMT", "1994-11-06T08:49:37Z"},
        // RFC 2822 appendix A.1.1, A.1.2 and A.5 (folded, with a trailing comment).
        {"rfc_a11", "Fri, 21 Nov 1997 09:55:06 -0600", "1997-11-21T15:55:06Z"},
        {"rfc_a12", "Tue, 1 Jul 2003 10:52:37 +0200", "2003-07-01T08:52:37Z"},
        {"rfc_a5_folded",
         "Thu,\r\n      13\r\n        Feb\r\n          1969\r\n      23:32\r\n   -0330 (Newfoundland Time)",
         "1969-02-14T03:02:00Z"},
        {"leading_and_trailing_comments", "(sent) Sun, 06 Nov 1994 08:49:37 GMT (end)",
         "1994-11-06T08:49:37Z"},
        {"nested_comment_with_quoted_pair", "06 Nov 1994 08:49:37 (a (nested \\) one) here) GMT",
         "1994-11-06T08:49:37Z"},
        {"comment_as_separator", "06(x)Nov(y)1994(z)08:49:37(w)GMT", "1994-11-06T08:49:37Z"},
        {"cfws_inside_time", "06 Nov 1994 08 : 49 (m) : 37 GMT", "1994-11-06T08:49:37Z"},
        {"offset_crosses_year", "Mon, 01 Jan 2024 00:30:00 +0100", "2023-12-31T23:30:00Z"},
        {"offset_crosses_leap_day", "Fri, 01 Mar 2024 23:30:00 -0100", "2024-03-02T00:30:00Z"},
        {"leap_second_lands_on_next_minute", "31 Dec 2016 23:59:60 +0000", "2017-01-01T00:00:00Z"},
        {"leap_day", "Thu, 29 Feb 2024 12:00:00 +0000", "2024-02-29T12:00:00Z"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since all rows share one EXPECT line. EXPECT
        // rather than ASSERT lets the later rows run after a mismatch.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsed_as_rfc3339(c.text), c.utc);
    }
}

// Two digits up to 49 get 2000 added and from 50 on 1900, so 49 is 2049 and 50 is 1950. Three
// digits get 1900: 124 is 2024. The last row's day name must match the widened year, and 6 Nov
// 2024 is a Wednesday.
TEST(Rfc2822, TwoAndThreeDigitYears) {
    const struct {
        std::string_view text;
        std::string_view utc;
    } cases[] = {
        {"06 Nov 94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {"06 Nov 50 08:49:37 GMT", "1950-11-06T08:49:37Z"},
        {"06 Nov 49 08:49:37 GMT", "2049-11-06T08:49:37Z"},
        {"06 Nov 00 08:49:37 GMT", "2000-11-06T08:49:37Z"},
        {"06 Nov 99 08:49:37 GMT", "1999-11-06T08:49:37Z"},
        {"06 Nov 094 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {"06 Nov 124 08:49:37 GMT", "2024-11-06T08:49:37Z"},
        {"Wed, 06 Nov 24 08:49:37 GMT", "2024-11-06T08:49:37Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed_as_rfc3339(c.text), c.utc);
    }
}

// Each row reads noon in another zone, so the expected hour shows the offset: EST is five hours
// behind UTC and yields 17:00. With +1345 the subtraction passes midnight, 12:00 less 13:45 being
// 22:15 on 14 Jan.
TEST(Rfc2822, ObsoleteZones) {
    const struct {
        std::string_view zone;
        std::string_view utc;
    } cases[] = {
        {"UT", "2024-01-15T12:00:00Z"},
        {"GMT", "2024-01-15T12:00:00Z"},
        {"EST", "2024-01-15T17:00:00Z"},
        {"EDT", "2024-01-15T16:00:00Z"},
        {"CST", "2024-01-15T18:00:00Z"},
        {"CDT", "2024-01-15T17:00:00Z"},
        {"MST", "2024-01-15T19:00:00Z"},
        {"MDT", "2024-01-15T18:00:00Z"},
        {"PST", "2024-01-15T20:00:00Z"},
        {"pdt", "2024-01-15T19:00:00Z"},
        // Every military letter counts as -0000, whatever RFC 822 meant by it.
        {"A", "2024-01-15T12:00:00Z"},
        {"I", "2024-01-15T12:00:00Z"},
        {"K", "2024-01-15T12:00:00Z"},
        {"M", "2024-01-15T12:00:00Z"},
        {"N", "2024-01-15T12:00:00Z"},
        {"Y", "2024-01-15T12:00:00Z"},
        {"Z", "2024-01-15T12:00:00Z"},
        {"z", "2024-01-15T12:00:00Z"},
        {"-0000", "2024-01-15T12:00:00Z"},
        {"+1345", "2024-01-14T22:15:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // 15 Jan 2024 is a Monday, so the fixed part passes the day name check and the zone alone
        // decides the result.
        EXPECT_EQ(parsed_as_rfc3339("Mon, 15 Jan 2024 12:00:00 " + std::string(c.zone)), c.utc);
    }
}

// Malformed text gets the general syntax message, while well-formed text with an impossible value,
// such as hour 24 or 31 Feb, gets a message of its own. In after_year_9999 the local time is still
// in 9999, but adding the minute for -0001 gives 00:00:59 on 1 Jan 10000.
TEST(Rfc2822, Refusals) {
    constexpr std::string_view syntax = "error: invalid RFC 2822 date-time";
    const struct {
        const char* name;
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {"empty", "", syntax},
        {"garbage", "garbage", syntax},
        {"rfc3339_text", "1994-11-06T08:49:37Z", syntax},
        {"february_31", "Sun, 31 Feb 2020 08:49:37 GMT", "error: invalid calendar date"},
        {"february_29_common_year", "29 Feb 2023 08:49:37 GMT", "error: invalid calendar date"},
        {"day_00", "00 Nov 1994 08:49:37 GMT", "error: invalid calendar date"},
        {"wrong_day_name", "Mon, 06 Nov 1994 08:49:37 GMT", "error: day name does not match the date"},
        {"unknown_zone", "Sun, 06 Nov 1994 08:49:37 XYZ", "error: unknown time zone"},
        {"military_j", "Sun, 06 Nov 1994 08:49:37 J", "error: unknown time zone"},
        {"missing_time", "Sun, 06 Nov 1994 GMT", syntax},
        {"missing_zone", "Sun, 06 Nov 1994 08:49:37", syntax},
        {"missing_comma", "Sun 06 Nov 1994 08:49:37 GMT", syntax},
        {"long_day_name", "Sunday, 06 Nov 1994 08:49:37 GMT", syntax},
        {"unknown_month", "06 Nop 1994 08:49:37 GMT", syntax},
        {"three_digit_day", "006 Nov 1994 08:49:37 GMT", syntax},
        {"one_digit_year", "06 Nov 4 08:49:37 GMT", syntax},
        {"one_digit_hour", "06 Nov 1994 8:49:37 GMT", syntax},
        {"no_space_before_month", "06Nov 1994 08:49:37 GMT", syntax},
        {"no_space_before_zone", "06 Nov 1994 08:49:37+0000", syntax},
        {"short_numeric_zone", "06 Nov 1994 08:49:37 +100", syntax},
        {"trailing_text", "06 Nov 1994 08:49:37 GMT x", syntax},
        {"unclosed_comment", "06 Nov 1994 08:49:37 GMT (open (nested)", syntax},
        {"crlf_without_fold", "06 Nov 1994 08:49:37 GMT\r\n", syntax},
        {"dangling_seconds_colon", "06 Nov 1994 08:49: GMT", syntax},
        {"hour_24", "06 Nov 1994 24:00:00 GMT", "error: invalid time of day"},
        {"minute_60", "06 Nov 1994 08:60 GMT", "error: invalid time of day"},
        {"second_61", "06 Nov 1994 08:49:61 GMT", "error: invalid time of day"},
        {"zone_minutes_60", "06 Nov 1994 08:49:37 +0060", "error: invalid time zone offset"},
        {"after_year_9999", "Fri, 31 Dec 9999 23:59:59 -0001", "error: date-time out of range"},
        {"five_digit_year", "06 Nov 10000 08:49:37 GMT", "error: date-time out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole message, so rewording one in the parser means changing it here too.
        EXPECT_EQ(parsed_as_rfc3339(c.text), c.error);
    }
}

}  // namespace
}  // namespace quorvane::text
