/*
 * Checks how recurrence rules and sets are read, refused, edited and expanded into instants inside
 * a window. Expected results are written as compact UTC stamps: at() turns a stamp into an
 * instant, stamp() and stamps() turn instants back into text, and list() joins parsing and listing
 * in one call. Several tests walk a local table of named cases, so a new case there is one more
 * row. The last test takes its answers from outside: it writes a shared table of sets to a file,
 * runs a Python script over it and compares what the script prints with what the lister returns.
 * That test is skipped when the build was configured without the interpreter or the script.
 */
#include "quorvane/ical/recurrence_set.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/testing/build_path.hpp"
#include "quorvane/testing/temp_dir.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical {
namespace {

using Stop = RecurrenceListing::Stop;

// "19970902T130000Z" as an instant.
text::Instant at(std::string_view stamp) {
    // The fields are cut out at fixed positions: year at 0, month at 4, day at 6, hour at 9,
    // minute at 11, second at 13. The separator at 8 and anything from 15 on are not looked at,
    // and a Z is appended whatever the stamp ends in. A stamp must therefore have its full width,
    // and its digits are always taken as UTC.
    const std::string rfc3339 = std::string(stamp.substr(0, 4)) + "-" + std::string(stamp.substr(4, 2)) +
                                "-" + std::string(stamp.substr(6, 2)) + "T" +
                                std::string(stamp.substr(9, 2)) + ":" + std::string(stamp.substr(11, 2)) +
                                ":" + std::string(stamp.substr(13, 2)) + "Z";
    // The result is unwrapped without a check, so a stamp has to name a real date and time. A
    // typing mistake in a table shows up here and not as a failed comparison.
    return text::parse_rfc3339(rfc3339).value();
}

// The inverse of at() for whole seconds. Erasing each dash and colon leaves the T and the Z, so
// 1997-09-02T13:00:00Z becomes 19970902T130000Z.
std::string stamp(text::Instant instant) {
    std::string s = text::format_rfc3339(instant);  // 1997-09-02T13:00:00Z
    std::erase(s, '-');
    std::erase(s, ':');
    return s;
}

// Joins the stamps with single spaces in the order given, with none at either end; an empty list
// gives an empty string. Comparing two such strings therefore checks values, order, number and
// duplicates at once, and a failure prints both lists readably.
std::string stamps(const std::vector<text::Instant>& instants) {
    std::string out;
    // The separator is chosen by whether anything has been written yet, so it goes before every
    // stamp but the first.
    for (const auto& i : instants)
        out += (out.empty() ? "" : " ") + stamp(i);
    return out;
}

// Both bounds are UTC stamps in the form at() reads. The default cap of 1,000 is well above what
// the cases relying on it expect, so they end for other reasons than the cap.
RecurrenceListing list(std::string_view set_text, std::string_view lower, std::string_view upper,
                       std::size_t cap = 1'000) {
    const auto set = RecurrenceSet::parse(set_text);
    // This has to be EXPECT and not ASSERT, because a fatal assertion returns without a value and
    // this function returns a listing. The message is only built when the check fails, which is
    // also the only time there is an error to read.
    EXPECT_TRUE(set.has_value()) << set.error().message;
    // After a failed parse the caller gets a default listing. The test is already marked as
    // failed, and the caller's own comparisons still run against that empty result.
    if (!set) return {};
    return set->list(at(lower), at(upper), cap);
}

// ---- reading rules and sets ---------------------------------------------------------------------

TEST(RecurrenceRuleTest, ReadsEveryPart) {
    // One text mixes the spellings a reader has to accept: a part name and values in lower case, a
    // plus sign before a weekday number, and a semicolon after the last part.
    const auto rule = parse_recurrence_rule(
        "freq=yearly;INTERVAL=2;COUNT=10;BYSECOND=0,30;BYMINUTE=15;BYHOUR=9,17;BYDAY=-1SU,+2MO,TU;"
        "BYMONTHDAY=1,-1;BYMONTH=3,10;BYSETPOS=-1;WKST=su;");
    ASSERT_TRUE(rule.has_value()) << rule.error().message;
    RecurrenceRule want;
    want.frequency = Frequency::Yearly;
    want.interval = 2;
    want.count = 10;
    want.by_second = {0, 30};
    want.by_minute = {15};
    want.by_hour = {9, 17};
    // The first member is the number before the weekday, and 0 stands for a weekday without one:
    // -1SU is the last Sunday, +2MO the second Monday, and plain TU is every Tuesday of the
    // period.
    want.by_day = {{-1, Weekday::Sunday}, {2, Weekday::Monday}, {0, Weekday::Tuesday}};
    want.by_month_day = {1, -1};
    want.by_month = {3, 10};
    want.by_set_pos = {-1};
    want.week_start = Weekday::Sunday;
    EXPECT_EQ(*rule, want);

    // Refused because BYYEARDAY does not go with FREQ=DAILY, even though the UNTIL itself is well
    // formed. The next rule is the same text without that part, and it parses.
    const auto until = parse_recurrence_rule("FREQ=DAILY;UNTIL=19971224T000000Z;BYYEARDAY=1");
    ASSERT_FALSE(until.has_value());
    // UNTIL comes in three forms, and the rule remembers which one it read. A trailing Z means a
    // real UTC instant, so the seconds can be compared with other instants directly.
    const auto utc = parse_recurrence_rule("FREQ=DAILY;UNTIL=19971224T000000Z").value();
    EXPECT_EQ(utc.until,
              (RecurrenceUntil{RecurrenceUntil::Form::Utc, at("19971224T000000Z").unix_seconds()}));
    // Without the Z the value is a clock reading in a zone the rule does not know. It is stored as
    // the seconds that reading would have if it were UTC, which is why at() with a Z builds the
    // expected number.
    const auto local = parse_recurrence_rule("FREQ=DAILY;UNTIL=19971224T090000").value();
    EXPECT_EQ(local.until,
              (RecurrenceUntil{RecurrenceUntil::Form::Local, at("19971224T090000Z").unix_seconds()}));
    // A bare date is stored as its midnight, in the same as-if-UTC way. The number equals that of
    // the Utc case above, so only the form tells them apart.
    const auto date = parse_recurrence_rule("FREQ=DAILY;UNTIL=19971224").value();
    EXPECT_EQ(date.until,
              (RecurrenceUntil{RecurrenceUntil::Form::Date, at("19971224T000000Z").unix_seconds()}));
}

// Each text breaks a rule that can be judged from the text alone, since no start is passed. Many
// sit just beyond a limit: 24 for an hour, 60 for a minute, 61 for a second. BYSECOND=60 is left
// out because it is legal; the leap_second_only case further down uses it.
TEST(RecurrenceRuleTest, RefusesWhatRfc5545Forbids) {
    const struct {
        const char* name;
        std::string_view text;
        // Compared word for word, so changing the wording of an error in the parser means changing
        // it here too.
        std::string_view message;
    } cases[] = {
        {"no_freq", "COUNT=3", "Recurrence rule has no FREQ"},
        {"empty", "", "Recurrence rule has no FREQ"},
        {"unknown_freq", "FREQ=FORTNIGHTLY", "Invalid recurrence FREQ"},
        {"unknown_part", "FREQ=DAILY;X-NAME=1", "Unknown recurrence rule part"},
        {"part_without_value", "FREQ=DAILY;COUNT", "Invalid recurrence rule part"},
        {"repeated_part", "FREQ=DAILY;COUNT=2;count=3", "Recurrence rule part is repeated"},
        {"count_and_until", "FREQ=DAILY;COUNT=2;UNTIL=20240101T000000Z",
         "Recurrence rule has both COUNT and UNTIL"},
        {"count_zero", "FREQ=DAILY;COUNT=0", "Invalid recurrence COUNT"},
        {"count_negative", "FREQ=DAILY;COUNT=-1", "Invalid recurrence COUNT"},
        {"count_huge", "FREQ=DAILY;COUNT=99999999999", "Invalid recurrence COUNT"},
        {"interval_zero", "FREQ=DAILY;INTERVAL=0", "Invalid recurrence INTERVAL"},
        {"interval_text", "FREQ=DAILY;INTERVAL=two", "Invalid recurrence INTERVAL"},
        {"until_bad_date", "FREQ=DAILY;UNTIL=20230229", "Invalid recurrence UNTIL"},
        {"until_bad_time", "FREQ=DAILY;UNTIL=20240101T250000Z", "Invalid recurrence UNTIL"},
        {"until_offset", "FREQ=DAILY;UNTIL=20240101T000000+0100", "Invalid recurrence UNTIL"},
        {"second_61", "FREQ=DAILY;BYSECOND=61", "Invalid recurrence BYSECOND"},
        {"minute_60", "FREQ=DAILY;BYMINUTE=60", "Invalid recurrence BYMINUTE"},
        {"hour_24", "FREQ=DAILY;BYHOUR=24", "Invalid recurrence BYHOUR"},
        {"hour_negative", "FREQ=DAILY;BYHOUR=-1", "Invalid recurrence BYHOUR"},
        {"empty_list_item", "FREQ=DAILY;BYHOUR=9,,10", "Invalid recurrence BYHOUR"},
        {"month_day_zero", "FREQ=MONTHLY;BYMONTHDAY=0", "Invalid recurrence BYMONTHDAY"},
        {"month_day_32", "FREQ=MONTHLY;BYMONTHDAY=-32", "Invalid recurrence BYMONTHDAY"},
        {"year_day_367", "FREQ=YEARLY;BYYEARDAY=367", "Invalid recurrence BYYEARDAY"},
        {"week_no_54", "FREQ=YEARLY;BYWEEKNO=54", "Invalid recurrence BYWEEKNO"},
        {"month_13", "FREQ=YEARLY;BYMONTH=13", "Invalid recurrence BYMONTH"},
        {"set_pos_zero", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0", "Invalid recurrence BYSETPOS"},
        {"day_name", "FREQ=WEEKLY;BYDAY=MON", "Invalid recurrence BYDAY"},
        {"day_ordinal_54", "FREQ=YEARLY;BYDAY=54MO", "Invalid recurrence BYDAY"},
        {"day_ordinal_zero", "FREQ=YEARLY;BYDAY=0MO", "Invalid recurrence BYDAY"},
        {"week_start", "FREQ=WEEKLY;WKST=XX", "Invalid recurrence WKST"},
        {"numbered_day_weekly", "FREQ=WEEKLY;BYDAY=1MO", "BYDAY with a number needs FREQ=MONTHLY or YEARLY"},
        {"numbered_day_with_week_no", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=1MO",
         "BYDAY with a number cannot be used with BYWEEKNO"},
        {"month_day_weekly", "FREQ=WEEKLY;BYMONTHDAY=1", "BYMONTHDAY cannot be used with FREQ=WEEKLY"},
        {"year_day_monthly", "FREQ=MONTHLY;BYYEARDAY=1",
         "BYYEARDAY cannot be used with FREQ=DAILY, WEEKLY or MONTHLY"},
        {"week_no_monthly", "FREQ=MONTHLY;BYWEEKNO=1", "BYWEEKNO needs FREQ=YEARLY"},
        {"set_pos_alone", "FREQ=MONTHLY;BYSETPOS=1", "BYSETPOS needs another BY rule part"},
    };
    for (const auto& c : cases) {
        // Puts the case name into any failure reported in this pass, since the assertion lines are
        // the same for every row.
        SCOPED_TRACE(c.name);
        const auto rule = parse_recurrence_rule(c.text);
        // Fatal, because the next line reads the error and there is none if the text was accepted.
        // It ends the whole test, so rows after the first wrongly accepted one are not tried.
        ASSERT_FALSE(rule.has_value());
        EXPECT_EQ(rule.error(), (RecurrenceError{RecurrenceError::Kind::Invalid, std::string(c.message)}));
    }
}

// Whether UNTIL comes too early depends on its form: a UTC value is held against the start's
// instant, a local value against the start's clock reading, and a date against the start's day. An
// UNTIL equal to the start passes. 07:59:59Z is refused and 08:00:00Z accepted, 09:59:59 local is
// refused and 10:00:00 accepted, and the date 20240506 passes although its midnight lies before
// 10:00.
TEST(RecurrenceRuleTest, TellsAnUntilBeforeTheStartApart) {
    RecurrenceStart start;
    start.zone = TimeZone::find("Europe/Berlin").value();
    // The clock reading is held as if it were UTC. Berlin is two hours ahead in May, so this
    // number is 7,200 greater than the seconds of the instant below; both must describe the same
    // moment or the cases below lose their meaning.
    start.local_seconds = at("20240506T100000Z").unix_seconds();  // 10:00 on the Berlin clock
    start.instant = at("20240506T080000Z");
    // A kind of its own lets a caller recognise this one fault without comparing message texts,
    // and repair it as shown at the end of this test.
    const RecurrenceError before{RecurrenceError::Kind::UntilBeforeStart,
                                 "Recurrence UNTIL is before DTSTART"};
    const struct {
        const char* name;
        std::string_view text;
        // An empty value marks a text that must be accepted.
        std::optional<RecurrenceError> error;
    } cases[] = {
        {"utc_before", "FREQ=DAILY;UNTIL=20240506T075959Z", before},
        {"utc_at_start", "FREQ=DAILY;UNTIL=20240506T080000Z", std::nullopt},
        {"local_before", "FREQ=DAILY;UNTIL=20240506T095959", before},
        {"local_at_start", "FREQ=DAILY;UNTIL=20240506T100000", std::nullopt},
        {"date_before", "FREQ=DAILY;UNTIL=20240505", before},
        {"date_of_start", "FREQ=DAILY;UNTIL=20240506", std::nullopt},
        // Other faults are reported as such even when UNTIL is early too.
        {"invalid_wins", "FREQ=DAILY;UNTIL=20200101T000000Z;COUNT=2",
         RecurrenceError{RecurrenceError::Kind::Invalid, "Recurrence rule has both COUNT and UNTIL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing the start is what turns on the comparison with UNTIL. Without one, a rule with
        // an early UNTIL parses, as the last part of this test relies on.
        const auto rule = parse_recurrence_rule(c.text, start);
        // Fatal, so that past this point a refused rule is known to have an expected error to
        // dereference.
        ASSERT_EQ(rule.has_value(), !c.error.has_value());
        if (!rule) {
            EXPECT_EQ(rule.error(), *c.error);
        }
    }
    // The caller's way out: the same rule with UNTIL moved to the start is valid.
    auto rule = parse_recurrence_rule("FREQ=DAILY;UNTIL=20200101T000000Z").value();
    // The limit is inclusive, so an UNTIL placed exactly on the start still leaves the start
    // itself inside the rule. The Utc form fits because the seconds are taken from the instant and
    // not from the clock reading.
    rule.until = RecurrenceUntil{RecurrenceUntil::Form::Utc, start.instant.unix_seconds()};
    // Checks a rule that was changed after parsing, against the same start, without going through
    // text again.
    EXPECT_TRUE(validate_recurrence_rule(rule, start).has_value());
}

// One bad line refuses the whole set. In bad_rule the message of the rule parser comes through
// unchanged, and in until_before_start the set hands its own DTSTART to the rule check: 31
// December 00:00Z is earlier than 1 January 10:00 in Berlin, which is 09:00Z.
TEST(RecurrenceSetTest, RefusesMalformedSets) {
    const struct {
        const char* name;
        std::string_view text;
        // Holds the kind as well as the message, because these cases do not all share one kind.
        RecurrenceError error;
    } cases[] = {
        {"no_start",
         "RRULE:FREQ=DAILY\n",
         {RecurrenceError::Kind::Invalid, "Recurrence set needs exactly one DTSTART"}},
        {"two_starts",
         "DTSTART:20240101T000000Z\nDTSTART:20240102T000000Z\n",
         {RecurrenceError::Kind::Invalid, "Recurrence set needs exactly one DTSTART"}},
        {"unknown_zone",
         "DTSTART;TZID=Mars/Olympus:20240101T000000\n",
         {RecurrenceError::Kind::Invalid, "Unknown recurrence time zone"}},
        {"zoned_start_in_utc",
         "DTSTART;TZID=Europe/Berlin:20240101T000000Z\n",
         {RecurrenceError::Kind::Invalid, "Invalid recurrence DTSTART"}},
        {"date_start",
         "DTSTART;TZID=Europe/Berlin:20240101\n",
         {RecurrenceError::Kind::Invalid, "Invalid recurrence DTSTART"}},
        {"local_rdate",
         "DTSTART:20240101T000000Z\nRDATE:20240102T000000\n",
         {RecurrenceError::Kind::Invalid, "Invalid recurrence date"}},
        {"empty_exdate_value",
         "DTSTART:20240101T000000Z\nEXDATE:20240102T000000Z,\n",
         {RecurrenceError::Kind::Invalid, "Invalid recurrence date"}},
        {"exrule",
         "DTSTART:20240101T000000Z\nEXRULE:FREQ=DAILY\n",
         {RecurrenceError::Kind::Invalid, "Invalid recurrence set line"}},
        {"no_colon",
         "DTSTART:20240101T000000Z\nRRULE\n",
         {RecurrenceError::Kind::Invalid, "Invalid recurrence set line"}},
        {"bad_rule",
         "DTSTART:20240101T000000Z\nRRULE:FREQ=DAILY;BYHOUR=25\n",
         {RecurrenceError::Kind::Invalid, "Invalid recurrence BYHOUR"}},
        {"until_before_start",
         "DTSTART;TZID=Europe/Berlin:20240101T100000\nRRULE:FREQ=DAILY;UNTIL=20231231T000000Z\n",
         {RecurrenceError::Kind::UntilBeforeStart, "Recurrence UNTIL is before DTSTART"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = RecurrenceSet::parse(c.text);
        // Fatal for the same reason as in the rule test: an accepted set has no error to read.
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error(), c.error);
    }
}

TEST(RecurrenceSetTest, ReadsStartDatesAndExclusions) {
    // The rule stands before DTSTART, so lines may come in any order and a rule can only be held
    // against the start once the whole text has been read. The text also mixes CRLF and LF endings
    // and finishes with a blank line, all of which must be accepted.
    const auto set = RecurrenceSet::parse(
        "RRULE:FREQ=WEEKLY;COUNT=3\r\n"
        "DTSTART;TZID=Europe/Berlin:20240506T100000\n"
        "RDATE:20240601T080000Z,20240602T080000Z\n"
        "EXDATE:20240513T080000Z\n"
        "\n");
    ASSERT_TRUE(set.has_value()) << set.error().message;
    EXPECT_EQ(set->start().zone.name(), "Europe/Berlin");
    // The start keeps both views of one moment: 10:00 on the Berlin clock and, with the two hours
    // of summer time taken off, 08:00Z.
    EXPECT_EQ(set->start().instant, at("20240506T080000Z"));
    EXPECT_EQ(set->start().local_seconds, at("20240506T100000Z").unix_seconds());
    ASSERT_EQ(set->rules().size(), 1U);
    EXPECT_EQ(set->rules()[0].count, 3U);
    // Dates and exclusions are kept as they were written, apart from the rules; they are only
    // combined when the set is listed.
    EXPECT_EQ(stamps(set->dates()), "20240601T080000Z 20240602T080000Z");
    EXPECT_EQ(stamps(set->exclusions()), "20240513T080000Z");
    // COUNT=3 produces 6, 13 and 20 May. The exclusion then takes out 13 May, and 27 May does not
    // move up in its place, because an excluded instance has already used one of the count. The
    // two RDATE values follow in time order.
    EXPECT_EQ(stamps(set->list(at("20240101T000000Z"), at("20250101T000000Z"), 100).instants),
              "20240506T080000Z 20240520T080000Z 20240601T080000Z 20240602T080000Z");
}

// ---- listing ------------------------------------------------------------------------------------

TEST(RecurrenceSetTest, ListsInstants) {
    // The rows cover how rules, dates and exclusions combine. In two_rules_merge the first rule
    // gives 1, 2 and 3 January and the second gives 1, 3 and 5; the result is their union in time
    // order, with the shared days listed once.
    const struct {
        const char* name;
        // Complete set text with its line endings. A TZID only affects the reading of DTSTART and
        // the stepping of the rules; the expected stamps are always UTC, so 10:00 in Berlin in May
        // appears as 080000Z.
        std::string_view set;
        // An instance exactly on either bound is listed. In bounds_are_inclusive the window runs
        // from 08:00Z on 7 May to 08:00Z on 9 May, and both ends appear although the rule itself
        // never ends.
        std::string_view lower;
        std::string_view upper;
        // For secondly_far_from_the_start, the start is 23:00Z on 31 December 1989. From there to
        // midnight UTC on 1 January 2030 is 1,262,307,600 seconds, which leaves remainder 1 when
        // divided by 7. The next multiple of 7 therefore falls 6 seconds after midnight, and the
        // others at 13 and 20.
        std::string_view want;
    } cases[] = {
        // RFC 5545 section 3.8.5.3: the start always counts as the first instance, so a start the
        // rule does not produce takes one of its COUNT.
        {"unsynchronised_start_counts",
         "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=WEEKLY;COUNT=3;BYDAY=FR\n",
         "19970101T000000Z", "19980101T000000Z", "19970902T130000Z 19970905T130000Z 19970912T130000Z"},
        {"single_event", "DTSTART;TZID=Europe/Berlin:20240506T100000\nRRULE:FREQ=DAILY;COUNT=1\n",
         "20240101T000000Z", "20250101T000000Z", "20240506T080000Z"},
        {"bounds_are_inclusive", "DTSTART;TZID=Europe/Berlin:20240506T100000\nRRULE:FREQ=DAILY\n",
         "20240507T080000Z", "20240509T080000Z", "20240507T080000Z 20240508T080000Z 20240509T080000Z"},
        {"exdate_removes_the_start",
         "DTSTART;TZID=Europe/Berlin:20240506T100000\nRRULE:FREQ=DAILY;COUNT=3\nEXDATE:20240506T080000Z\n",
         "20240101T000000Z", "20250101T000000Z", "20240507T080000Z 20240508T080000Z"},
        {"rdate_equal_to_an_instance_counts_once",
         "DTSTART;TZID=Europe/Berlin:20240506T100000\nRRULE:FREQ=DAILY;COUNT=2\nRDATE:20240507T080000Z\n",
         "20240101T000000Z", "20250101T000000Z", "20240506T080000Z 20240507T080000Z"},
        {"two_rules_merge",
         "DTSTART;TZID=UTC:20240101T090000\nRRULE:FREQ=DAILY;COUNT=3\nRRULE:FREQ=DAILY;INTERVAL=2;COUNT=3\n",
         "20240101T000000Z", "20250101T000000Z",
         "20240101T090000Z 20240102T090000Z 20240103T090000Z 20240105T090000Z"},
        {"no_rule_is_start_and_dates", "DTSTART:20240101T090000Z\nRDATE:20240301T090000Z\n",
         "20240101T000000Z", "20250101T000000Z", "20240101T090000Z 20240301T090000Z"},
        // Lenient UNTIL forms read on the start's clock; a date includes its whole day.
        {"until_date_includes_the_day",
         "DTSTART;TZID=Europe/Berlin:20240506T230000\nRRULE:FREQ=DAILY;UNTIL=20240508\n", "20240101T000000Z",
         "20250101T000000Z", "20240506T210000Z 20240507T210000Z 20240508T210000Z"},
        {"until_local",
         "DTSTART;TZID=Europe/Berlin:20240506T100000\nRRULE:FREQ=DAILY;UNTIL=20240507T100000\n",
         "20240101T000000Z", "20250101T000000Z", "20240506T080000Z 20240507T080000Z"},
        // A whole week is the interval of a weekly rule, so BYSETPOS counts the days before the start.
        {"weekly_set_pos_counts_whole_weeks",
         "DTSTART;TZID=UTC:20240103T090000\nRRULE:FREQ=WEEKLY;COUNT=2;BYDAY=MO,FR;BYSETPOS=1\n",
         "20240101T000000Z", "20250101T000000Z", "20240103T090000Z 20240108T090000Z"},
        // BYDAY mixes numbered and plain days as a union.
        {"mixed_by_day", "DTSTART;TZID=UTC:20240101T090000\nRRULE:FREQ=MONTHLY;COUNT=6;BYDAY=MO,1FR\n",
         "20240101T000000Z", "20250101T000000Z",
         "20240101T090000Z 20240105T090000Z 20240108T090000Z 20240115T090000Z 20240122T090000Z "
         "20240129T090000Z"},
        {"leap_second_only", "DTSTART;TZID=UTC:20240101T090000\nRRULE:FREQ=SECONDLY;BYSECOND=60;COUNT=3\n",
         "20240101T000000Z", "20240102T000000Z", "20240101T090000Z"},
        // Started in 1990, listed in 2030: only the window is walked.
        {"secondly_far_from_the_start",
         "DTSTART;TZID=Europe/Berlin:19900101T000000\nRRULE:FREQ=SECONDLY;INTERVAL=7\n", "20300101T000000Z",
         "20300101T000020Z", "20300101T000006Z 20300101T000013Z 20300101T000020Z"},
        {"impossible_day_without_count",
         "DTSTART;TZID=UTC:20240131T090000\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=31\n", "20240101T000000Z",
         "21000101T000000Z", "20240131T090000Z"},
        {"impossible_day_with_count",
         "DTSTART;TZID=UTC:20240131T090000\nRRULE:FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30,31;COUNT=5\n",
         "20240101T000000Z", "99991231T235959Z", "20240131T090000Z"},
        // Counted from 1990 through fifty thousand days.
        {"long_count", "DTSTART;TZID=Europe/Berlin:19900101T120000\nRRULE:FREQ=DAILY;COUNT=50000\n",
         "21261121T000000Z", "21270101T000000Z", "21261121T110000Z 21261122T110000Z 21261123T110000Z"},
    };
    // In long_count the start is instance 1, so instance 50,000 lies 49,999 days after 1 January
    // 1990, on 23 November 2126. The window opens two days earlier and stays open past it, so
    // exactly three instants are left, at 12:00 in Berlin, which is 11:00Z in winter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecurrenceListing got = list(c.set, c.lower, c.upper);
        // Complete means that nothing in the window was left out. For the impossible_day rows it
        // also says that the search for a 30 or 31 February ended by itself, even in the row whose
        // COUNT can never be filled and whose window reaches the year 9999.
        EXPECT_EQ(got.stop, Stop::Complete);
        // Repeats and order show up here as well as missing instants. In mixed_by_day, January
        // 2024 has Mondays on 1, 8, 15, 22 and 29 and its first Friday on 5, so the six counted
        // instances must come out interleaved and not one weekday after the other.
        EXPECT_EQ(stamps(got.instants), c.want);
    }
}

// Covers the three ways a listing can end. In each of them the instants found so far are returned,
// so a caller has to look at the stop reason to know whether the list is whole.
TEST(RecurrenceSetTest, StopsAtTheCapOrTheIterationLimit) {
    const struct {
        const char* name;
        std::string_view set;
        std::string_view lower;
        std::string_view upper;
        // The largest number of instants to return. It counts what remains after exclusions, and
        // RDATE values count like rule instances: with a cap of 2 and 2 and 3 January excluded,
        // the result is 1 and 4 January.
        std::size_t cap;
        // Cap is reported as soon as the list is full, whether or not more would follow. The same
        // three instances give Complete under a cap of 4 and Cap under a cap of 3, so Cap means
        // there may be more, not that there is.
        Stop stop;
        std::string_view want;
    } cases[] = {
        {"below_cap", "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;COUNT=3\n", "20240101T000000Z",
         "20250101T000000Z", 4, Stop::Complete, "20240101T090000Z 20240102T090000Z 20240103T090000Z"},
        {"exactly_cap", "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;COUNT=3\n", "20240101T000000Z",
         "20250101T000000Z", 3, Stop::Cap, "20240101T090000Z 20240102T090000Z 20240103T090000Z"},
        {"over_cap", "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY\n", "20240101T000000Z", "20250101T000000Z",
         2, Stop::Cap, "20240101T090000Z 20240102T090000Z"},
        // Exclusions do not eat into the cap.
        {"cap_after_exclusions",
         "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY\nEXDATE:20240102T090000Z,20240103T090000Z\n",
         "20240101T000000Z", "20250101T000000Z", 2, Stop::Cap, "20240101T090000Z 20240104T090000Z"},
        {"rdates_count_too", "DTSTART:20240101T090000Z\nRDATE:20240105T090000Z,20240106T090000Z\n",
         "20240101T000000Z", "20250101T000000Z", 2, Stop::Cap, "20240101T090000Z 20240105T090000Z"},
        // Every second period is an even second, so an odd BYSECOND never matches: only the
        // iteration limit ends the walk.
        {"iteration_limit_secondly", "DTSTART:20240101T090000Z\nRRULE:FREQ=SECONDLY;INTERVAL=2;BYSECOND=1\n",
         "20240101T000000Z", "20600101T000000Z", 100, Stop::IterationLimit, "20240101T090000Z"},
        {"iteration_limit_counting",
         "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;COUNT=2\n", "20240101T000000Z",
         "99991231T235959Z", 100, Stop::IterationLimit, "20240101T090000Z"},
        // Days, hours and minutes that cannot match are stepped over whole.
        {"sparse_secondly_rule",
         "DTSTART:20240101T090000Z\nRRULE:FREQ=SECONDLY;BYMONTH=1;BYMONTHDAY=1;BYHOUR=9;"
         "BYMINUTE=0;BYSECOND=0;COUNT=3\n",
         "20240101T000000Z", "20600101T000000Z", 100, Stop::Complete,
         "20240101T090000Z 20250101T090000Z 20260101T090000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The iteration limit is about work done, not about instants found. In
        // sparse_secondly_rule the third instance lies 731 days, or 63,158,400 seconds, after the
        // start, yet the listing is Complete because whole stretches are skipped. In
        // iteration_limit_secondly the seconds inside a matching minute offer nothing to skip by,
        // and the limit is reached.
        const RecurrenceListing got = list(c.set, c.lower, c.upper, c.cap);
        EXPECT_EQ(got.stop, c.stop);
        EXPECT_EQ(stamps(got.instants), c.want);
    }
}

TEST(RecurrenceSetTest, ReplacesRules) {
    // Starts with a rule that yields only the start, so the longer list after the replacement can
    // only come from the new rule.
    auto set = RecurrenceSet::parse("DTSTART;TZID=UTC:20240101T090000\nRRULE:FREQ=DAILY;COUNT=1\n").value();
    RecurrenceRule weekly = parse_recurrence_rule("FREQ=WEEKLY;COUNT=2").value();
    // The start stays as it was. The new rule is counted from it, which gives 1 and 8 January at
    // 09:00Z.
    ASSERT_TRUE(set.replace_rules({weekly}).has_value());
    EXPECT_EQ(stamps(set.list(at("20240101T000000Z"), at("20250101T000000Z"), 10).instants),
              "20240101T090000Z 20240108T090000Z");

    // Accepted here because no start is given to the parser. Only the set knows that it begins on
    // 1 January 2024, a month after this UNTIL.
    RecurrenceRule early = parse_recurrence_rule("FREQ=DAILY;UNTIL=20231201T000000Z").value();
    // The new list is taken as a whole or not at all: the second rule is refused, and the valid
    // first one must not get in on its own.
    const auto refused = set.replace_rules({weekly, early});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RecurrenceError::Kind::UntilBeforeStart);
    // A refused replacement has to leave the earlier rules in place, so a caller can go on using
    // the set.
    EXPECT_EQ(set.rules(), std::vector<RecurrenceRule>{weekly});

    RecurrenceRule broken = weekly;
    // Set directly in the struct, past the text parser. replace_rules must check ranges itself and
    // report the same error as the parser would.
    broken.interval = 0;
    EXPECT_EQ(set.replace_rules({broken}).error(),
              (RecurrenceError{RecurrenceError::Kind::Invalid, "Invalid recurrence INTERVAL"}));

    // An empty list is allowed and removes all rules. The set still lists its start, as a set
    // without any RRULE does.
    ASSERT_TRUE(set.replace_rules({}).has_value());
    EXPECT_EQ(stamps(set.list(at("20240101T000000Z"), at("20250101T000000Z"), 10).instants),
              "20240101T090000Z");
}

// ---- python-dateutil as oracle --------------------------------------------------------------------

struct OracleCase {
    // Also the key by which an answer is found again. It must be unique and hold no colon, because
    // the reader cuts each answer line at its first colon and a later line with the same name
    // would replace the earlier one.
    const char* name;
    // The window goes both to the script and to list(), so the two sides look at the same stretch
    // of time. Most rows open it near the start; the count_1990 rows open it decades later, where
    // the count must be right without having been seen.
    std::string_view lower;
    std::string_view upper;
    // Holds its lines without a final newline; the input file and the call to list() each add one.
    // In rfc_friday_13th the start is a Tuesday that the rule cannot produce, and its EXDATE at
    // 13:00Z, 09:00 in New York, takes it out, so the two sides cannot differ over it.
    std::string_view set;
};

// Every start is one its rules produce, the case where RFC 5545 and dateutil agree (dateutil
// leaves out a start its rule does not produce; see unsynchronised_start_counts above).
const OracleCase oracle_cases[] = {
    // RFC 5545 section 3.8.5.3
    {"rfc_daily_count", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=DAILY;COUNT=10"},
    {"rfc_daily_until", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=DAILY;UNTIL=19971224T000000Z"},
    {"rfc_every_other_day", "19970101T000000Z", "19971201T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=DAILY;INTERVAL=2"},
    {"rfc_every_10_days", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=DAILY;INTERVAL=10;COUNT=5"},
    {"rfc_january_yearly", "19980101T000000Z", "20010101T000000Z",
     "DTSTART;TZID=America/New_York:19980101T090000\nRRULE:FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;"
     "BYDAY=SU,MO,TU,WE,TH,FR,SA"},
    {"rfc_january_daily", "19980101T000000Z", "20010101T000000Z",
     "DTSTART;TZID=America/New_York:19980101T090000\nRRULE:FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1"},
    {"rfc_weekly_count", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=WEEKLY;COUNT=10"},
    {"rfc_weekly_until", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=WEEKLY;UNTIL=19971224T000000Z"},
    {"rfc_every_other_week", "19970101T000000Z", "19980301T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=WEEKLY;INTERVAL=2;WKST=SU"},
    {"rfc_tue_thu_until", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/"
     "New_York:19970902T090000\nRRULE:FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH"},
    {"rfc_tue_thu_count", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH"},
    {"rfc_mo_we_fr_other_week", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/"
     "New_York:19970901T090000\nRRULE:FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;"
     "BYDAY=MO,WE,FR"},
    {"rfc_tu_th_other_week", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/"
     "New_York:19970902T090000\nRRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH"},
    {"rfc_first_friday_count", "19970101T000000Z", "19990101T000000Z",
     "DTSTART;TZID=America/New_York:19970905T090000\nRRULE:FREQ=MONTHLY;COUNT=10;BYDAY=1FR"},
    {"rfc_first_friday_until", "19970101T000000Z", "19990101T000000Z",
     "DTSTART;TZID=America/New_York:19970905T090000\nRRULE:FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR"},
    {"rfc_first_last_sunday", "19970101T000000Z", "19990101T000000Z",
     "DTSTART;TZID=America/New_York:19970907T090000\nRRULE:FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU"},
    {"rfc_second_to_last_monday", "19970101T000000Z", "19990101T000000Z",
     "DTSTART;TZID=America/New_York:19970922T090000\nRRULE:FREQ=MONTHLY;COUNT=6;BYDAY=-2MO"},
    {"rfc_third_to_last_day", "19970101T000000Z", "19980401T000000Z",
     "DTSTART;TZID=America/New_York:19970928T090000\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-3"},
    {"rfc_2nd_and_15th", "19970101T000000Z", "19990101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15"},
    {"rfc_first_and_last_day", "19970101T000000Z", "19990101T000000Z",
     "DTSTART;TZID=America/New_York:19970930T090000\nRRULE:FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1"},
    {"rfc_every_18_months", "19970101T000000Z", "20010101T000000Z",
     "DTSTART;TZID=America/New_York:19970910T090000\nRRULE:FREQ=MONTHLY;INTERVAL=18;COUNT=10;"
     "BYMONTHDAY=10,11,12,13,14,15"},
    {"rfc_tuesdays_other_month", "19970101T000000Z", "19980401T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=TU"},
    {"rfc_june_july", "19970101T000000Z", "20030101T000000Z",
     "DTSTART;TZID=America/New_York:19970610T090000\nRRULE:FREQ=YEARLY;COUNT=10;BYMONTH=6,7"},
    {"rfc_jan_feb_mar_other_year", "19970101T000000Z", "20050101T000000Z",
     "DTSTART;TZID=America/New_York:19970310T090000\nRRULE:FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3"},
    {"rfc_year_days", "19970101T000000Z", "20070101T000000Z",
     "DTSTART;TZID=America/"
     "New_York:19970101T090000\nRRULE:FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200"},
    {"rfc_20th_monday", "19970101T000000Z", "20000101T000000Z",
     "DTSTART;TZID=America/New_York:19970519T090000\nRRULE:FREQ=YEARLY;BYDAY=20MO"},
    {"rfc_monday_week_20", "19970101T000000Z", "20000101T000000Z",
     "DTSTART;TZID=America/New_York:19970512T090000\nRRULE:FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO"},
    {"rfc_thursdays_in_march", "19970101T000000Z", "20000101T000000Z",
     "DTSTART;TZID=America/New_York:19970313T090000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=TH"},
    {"rfc_summer_thursdays", "19970101T000000Z", "19990101T000000Z",
     "DTSTART;TZID=America/New_York:19970605T090000\nRRULE:FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8"},
    {"rfc_friday_13th", "19970101T000000Z", "20010101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nEXDATE:19970902T130000Z\n"
     "RRULE:FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13"},
    {"rfc_saturday_after_first_sunday", "19970101T000000Z", "19980701T000000Z",
     "DTSTART;TZID=America/"
     "New_York:19970913T090000\nRRULE:FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13"},
    {"rfc_election_day", "19960101T000000Z", "20250101T000000Z",
     "DTSTART;TZID=America/New_York:19961105T090000\nRRULE:FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;"
     "BYMONTHDAY=2,3,4,5,6,7,8"},
    {"rfc_third_tu_we_th", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970904T090000\nRRULE:FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3"},
    {"rfc_second_to_last_weekday", "19970101T000000Z", "19980701T000000Z",
     "DTSTART;TZID=America/New_York:19970929T090000\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2"},
    {"rfc_every_3_hours", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z"},
    {"rfc_every_15_minutes", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=MINUTELY;INTERVAL=15;COUNT=6"},
    {"rfc_every_90_minutes", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/New_York:19970902T090000\nRRULE:FREQ=MINUTELY;INTERVAL=90;COUNT=4"},
    {"rfc_every_20_minutes_daily", "19970902T000000Z", "19970904T000000Z",
     "DTSTART;TZID=America/"
     "New_York:19970902T090000\nRRULE:FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40"},
    {"rfc_every_20_minutes_minutely", "19970902T000000Z", "19970904T000000Z",
     "DTSTART;TZID=America/"
     "New_York:19970902T090000\nRRULE:FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16"},
    {"rfc_week_start_monday", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/"
     "New_York:19970805T090000\nRRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO"},
    {"rfc_week_start_sunday", "19970101T000000Z", "19980101T000000Z",
     "DTSTART;TZID=America/"
     "New_York:19970805T090000\nRRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU"},
    {"rfc_no_february_30", "20070101T000000Z", "20080101T000000Z",
     "DTSTART;TZID=America/New_York:20070115T090000\nRRULE:FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5"},
    // Daylight-saving weeks: 02:30 falls in the gap and 02:30 (Amsterdam) or 01:30 (New York)
    // twice in the overlap.
    {"amsterdam_spring_daily", "20240301T000000Z", "20240501T000000Z",
     "DTSTART;TZID=Europe/Amsterdam:20240327T023000\nRRULE:FREQ=DAILY;COUNT=8"},
    {"amsterdam_autumn_daily", "20241001T000000Z", "20241201T000000Z",
     "DTSTART;TZID=Europe/Amsterdam:20241024T023000\nRRULE:FREQ=DAILY;COUNT=8"},
    {"amsterdam_spring_hourly", "20240301T000000Z", "20240501T000000Z",
     "DTSTART;TZID=Europe/Amsterdam:20240330T230000\nRRULE:FREQ=HOURLY;COUNT=8"},
    {"amsterdam_autumn_hourly", "20241001T000000Z", "20241201T000000Z",
     "DTSTART;TZID=Europe/Amsterdam:20241026T230000\nRRULE:FREQ=HOURLY;COUNT=8"},
    {"amsterdam_weekly_across_both", "20240101T000000Z", "20250101T000000Z",
     "DTSTART;TZID=Europe/Amsterdam:20240303T023000\nRRULE:FREQ=WEEKLY;BYDAY=SU;UNTIL=20241110T000000Z"},
    {"new_york_spring_daily", "20240301T000000Z", "20240501T000000Z",
     "DTSTART;TZID=America/New_York:20240307T023000\nRRULE:FREQ=DAILY;COUNT=7"},
    {"new_york_autumn_daily", "20241001T000000Z", "20241201T000000Z",
     "DTSTART;TZID=America/New_York:20241031T013000\nRRULE:FREQ=DAILY;COUNT=7"},
    {"new_york_spring_minutely", "20240310T060000Z", "20240310T080000Z",
     "DTSTART;TZID=America/New_York:20240310T014500\nRRULE:FREQ=MINUTELY;INTERVAL=10;COUNT=12"},
    // BYSETPOS, BYWEEKNO, BYYEARDAY and numbered weekdays counted from the end.
    {"last_workday_of_month", "20240101T000000Z", "20250101T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240131T170000\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"},
    {"first_and_last_weekend_day", "20240101T000000Z", "20240701T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240106T100000\nRRULE:FREQ=MONTHLY;BYDAY=SA,SU;BYSETPOS=1,-1"},
    {"set_pos_over_times", "20240101T000000Z", "20240201T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240101T120000\nRRULE:FREQ=DAILY;BYHOUR=8,12,18;BYSETPOS=2;COUNT=5"},
    {"yearly_set_pos", "20240101T000000Z", "20300101T000000Z",
     "DTSTART;TZID=Europe/"
     "Berlin:20241231T090000\nRRULE:FREQ=YEARLY;BYMONTH=12;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;"
     "COUNT=5"},
    {"week_numbers_both_ends", "20240101T000000Z", "20300101T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240101T090000\nRRULE:FREQ=YEARLY;BYWEEKNO=1,-1;BYDAY=MO,SU"},
    {"week_53", "20150101T000000Z", "20400101T000000Z",
     "DTSTART;TZID=America/New_York:20201231T090000\nRRULE:FREQ=YEARLY;BYWEEKNO=53;BYDAY=TH"},
    {"week_number_whole_week", "20240101T000000Z", "20270101T000000Z",
     "DTSTART;TZID=Europe/Berlin:20241230T090000\nRRULE:FREQ=YEARLY;BYWEEKNO=1"},
    {"year_days_from_the_end", "20240101T000000Z", "20290101T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240301T090000\nRRULE:FREQ=YEARLY;BYYEARDAY=-1,-306,60"},
    {"year_days_hourly", "20240101T000000Z", "20260101T000000Z",
     "DTSTART;TZID=UTC:20240229T220000\nRRULE:FREQ=HOURLY;INTERVAL=5;BYYEARDAY=60;BYHOUR=2,22"},
    {"last_sunday_of_march_and_october", "20240101T000000Z", "20270101T000000Z",
     "DTSTART;TZID=Europe/Amsterdam:20240331T120000\nRRULE:FREQ=YEARLY;BYMONTH=3,10;BYDAY=-1SU"},
    {"second_to_last_friday_of_year", "20240101T000000Z", "20300101T000000Z",
     "DTSTART;TZID=Europe/Berlin:20241220T090000\nRRULE:FREQ=YEARLY;BYDAY=-2FR"},
    {"fifth_monday_when_there_is_one", "20240101T000000Z", "20250101T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240129T090000\nRRULE:FREQ=MONTHLY;BYDAY=5MO"},
    {"leap_day_yearly", "20240101T000000Z", "20450101T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240229T090000\nRRULE:FREQ=YEARLY;COUNT=5"},
    {"thirty_first_monthly", "20240101T000000Z", "20250101T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240131T090000\nRRULE:FREQ=MONTHLY"},
    {"weekly_wkst_sunday_interval", "20240101T000000Z", "20240401T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240102T090000\nRRULE:FREQ=WEEKLY;INTERVAL=3;BYDAY=TU,SU;WKST=SU"},
    // COUNT rules that started in 1990, listed decades later.
    {"count_1990_weekly", "20200101T000000Z", "20210101T000000Z",
     "DTSTART;TZID=Europe/Berlin:19900105T080000\nRRULE:FREQ=WEEKLY;BYDAY=FR;COUNT=1600"},
    {"count_1990_monthly_last_day", "20150101T000000Z", "20160101T000000Z",
     "DTSTART;TZID=America/New_York:19900131T180000\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=310"},
    {"count_1990_daily_past_2038", "20430101T000000Z", "20450101T000000Z",
     "DTSTART;TZID=America/New_York:19900101T073000\nRRULE:FREQ=DAILY;INTERVAL=3;COUNT=6500;BYMONTH=3,11"},
    {"count_1990_workdays", "20300101T000000Z", "20300201T000000Z",
     "DTSTART;TZID=Europe/Amsterdam:19900101T090000\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=10480"},
    // Past the years the zone files list.
    {"past_2038_monthly", "20450101T000000Z", "20470101T000000Z",
     "DTSTART;TZID=America/New_York:20300127T090000\nRRULE:FREQ=MONTHLY;BYDAY=-1SU"},
    {"past_2038_gap_every_year", "20360101T000000Z", "20460101T000000Z",
     "DTSTART;TZID=Europe/Amsterdam:20240331T023000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"},
    {"past_2038_overlap_hourly", "20501029T000000Z", "20501031T000000Z",
     "DTSTART;TZID=Europe/Berlin:20240101T000000\nRRULE:FREQ=HOURLY;INTERVAL=1;BYMONTH=10;BYMONTHDAY=30;"
     "BYHOUR=1,2,3"},
    {"past_2038_daily_far_from_start", "20990301T000000Z", "20990410T000000Z",
     "DTSTART;TZID=America/New_York:20000101T020000\nRRULE:FREQ=DAILY;INTERVAL=7\n"
     "RDATE:20990402T120000Z\nEXDATE:20990312T060000Z"},
};

// A file that cannot be opened gives an empty string and no error. In the test below that leaves
// no answers, and the lookup of the first case then fails.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RecurrenceSetTest, AgreesWithPythonDateutil) {
#if !defined(QUORVANE_PYTHON) || !defined(QUORVANE_RRULE_ORACLE)
    // Both the interpreter and the script must be defined at build time. A skip is reported as
    // such, so a build without them does not look as if the comparison had passed.
    GTEST_SKIP() << "no Python interpreter was found when the build was configured";
#else
    // A folder of this run's own: fixed names in the shared /tmp would meet another run's files, or
    // those another user left there, which this one may not replace.
    const quorvane::testing::TempDir dir{"rrule-oracle"};
    const std::string input = dir.file("cases.txt");
    const std::string output = dir.file("answers.txt");
    {
        // The inner block ends the stream's life before the command runs. Its destructor writes
        // out what is still buffered and closes the file; without that the script could read a
        // file cut short.
        std::ofstream out(input);
        // Each case becomes a record: its name, the two bounds, the lines of the set, and a line
        // of %% that closes it. The closing line is needed because sets differ in length;
        // rfc_daily_count has two set lines and so takes six lines in all.
        for (const OracleCase& c : oracle_cases)
            out << c.name << '\n' << c.lower << '\n' << c.upper << '\n' << c.set << "\n%%\n";
    }
    // The order of the words matters to the script: its one argument is the input file. It answers
    // on standard output, which the shell's redirection puts into the answers file.
    const std::string command = std::string(QUORVANE_PYTHON) + " " +
                                quorvane::testing::beside_executable(QUORVANE_RRULE_ORACLE).string() + " " +
                                input + " > " + output;
    // Fatal, because after a failed run the answers file may be empty or partial. The command is
    // printed so that it can be seen what was run; the script's error output is not redirected and
    // appears along with the test's own.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // std::less<> lets find() compare a plain C string with the keys, without building a
    // std::string for each lookup.
    std::map<std::string, std::string, std::less<>> answers;
    std::istringstream lines(read_file(output));
    for (std::string line; std::getline(lines, line);) {
        // The stamps hold no colons, so the first one in the line always ends the name.
        const auto colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        // Skips the colon and the space after it. If the line stops at the colon, colon + 2 is one
        // past the line's size and substr would throw; the test turns that into an empty answer.
        // For a line of 9 characters with its colon at 8, 10 is greater than 9 and the answer is
        // empty.
        answers[line.substr(0, colon)] = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    }
    // Goes by the table and not by the answers, so a case the script left out is noticed.
    for (const OracleCase& c : oracle_cases) {
        SCOPED_TRACE(c.name);
        const auto answer = answers.find(c.name);
        ASSERT_NE(answer, answers.end());
        // The cap is raised so that the window or the rule ends the listing, not the cap. The text
        // built here lives until the call returns, which is as long as list() needs its view of
        // it.
        const RecurrenceListing got = list(std::string(c.set) + "\n", c.lower, c.upper, 10'000);
        // Keeps a listing that broke off early from counting as agreement.
        EXPECT_EQ(got.stop, Stop::Complete);
        // Two empty results would be equal, so a case whose window misses its instances would pass
        // while testing nothing. Each row must produce at least one instant.
        EXPECT_FALSE(got.instants.empty());
        // The texts must match to the letter, so the script has to print UTC stamps in the form of
        // stamp(), separated by single spaces and in time order. For leap_day_yearly that means 29
        // February of 2024, 2028, 2032, 2036 and 2040: years without that day are passed over and
        // use up none of the COUNT.
        EXPECT_EQ(stamps(got.instants), answer->second);
    }
#endif
}

}  // namespace
}  // namespace quorvane::ical
