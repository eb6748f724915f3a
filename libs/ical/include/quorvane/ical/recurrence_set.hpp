#pragma once
// Recurrence sets of RFC 5545 section 3.8.5: a zoned start, recurrence rules (RRULE, section
// 3.3.10), extra dates (RDATE) and excluded dates (EXDATE), read from line-oriented text:
//
//   DTSTART;TZID=Europe/Berlin:20240506T100000
//   RRULE:FREQ=WEEKLY;COUNT=3
//   RDATE:20240601T080000Z
//   EXDATE:20240513T080000Z
//
// one item per line, each line ending in a line feed. RDATE and EXDATE values are UTC instants
// (several may share a line, separated by commas).
//
// Rules are expanded on the wall clock of the start's zone, as RFC 5545 requires: a weekly
// meeting at 10:00 stays at 10:00 across daylight-saving changes. A wall-clock time that the zone
// skips is taken with the offset in effect before the gap (so 02:30 on a spring-forward night
// becomes 03:30), which is how RFC 5545 section 3.3.5 reads such a time; one that occurs twice is
// the earlier instant. The start always belongs to the set and counts as the first instance of
// every rule with COUNT, even when the rule itself would not produce it (section 3.8.5.3).
//
// Not covered: EXRULE (deprecated by RFC 5545), RDATE periods, and RSCALE (RFC 7529).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/ical/time_zone.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical {

// Why a set or a rule was refused. Callers treat a rule whose UNTIL lies before the start apart
// from every other refusal: such a rule is valid text that simply contributes nothing.
struct RecurrenceError {
    enum class Kind { UntilBeforeStart, Invalid };
    Kind kind = Kind::Invalid;
    std::string message;  // a short fixed English sentence
    friend bool operator==(const RecurrenceError&, const RecurrenceError&) = default;
};

enum class Frequency { Secondly, Minutely, Hourly, Daily, Weekly, Monthly, Yearly };

// Monday first, as ISO 8601 counts; WKST defaults to it.
enum class Weekday { Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };

// A weekday as RFC 5545 names it in BYDAY and WKST ("MO" .. "SU"), in any letter case.
[[nodiscard]] std::optional<Weekday> parse_weekday(std::string_view text);

// One BYDAY entry: a weekday, optionally the nth (or, negative, nth from last) of the month or
// year; 0 means every such weekday.
struct WeekdayNum {
    int ordinal = 0;
    Weekday day = Weekday::Monday;
    friend bool operator==(const WeekdayNum&, const WeekdayNum&) = default;
};

// UNTIL as written. RFC 5545 wants UTC when the start has a zone; a bare date or a local time
// from lenient producers is read on the start zone's clock (a date includes that whole day).
struct RecurrenceUntil {
    enum class Form { Utc, Local, Date };
    Form form = Form::Utc;
    std::int64_t seconds = 0;  // Unix seconds (Utc), or local seconds (Local; Date: its midnight)
    friend bool operator==(const RecurrenceUntil&, const RecurrenceUntil&) = default;
};

// One RRULE. Build it with parse_recurrence_rule; a rule made or changed by hand is checked
// again wherever a set takes it.
struct RecurrenceRule {
    Frequency frequency = Frequency::Daily;
    std::uint32_t interval = 1;
    std::optional<std::uint32_t> count;
    std::optional<RecurrenceUntil> until;
    std::vector<int> by_second;
    std::vector<int> by_minute;
    std::vector<int> by_hour;
    std::vector<WeekdayNum> by_day;
    std::vector<int> by_month_day;
    std::vector<int> by_year_day;
    std::vector<int> by_week_no;
    std::vector<int> by_month;
    std::vector<int> by_set_pos;
    Weekday week_start = Weekday::Monday;
    friend bool operator==(const RecurrenceRule&, const RecurrenceRule&) = default;
};

// The start of a set: a wall-clock time of a zone and the instant it stands for.
struct RecurrenceStart {
    TimeZone zone = TimeZone::utc();
    std::int64_t local_seconds = 0;  // see time_zone.hpp
    text::Instant instant;
    friend bool operator==(const RecurrenceStart&, const RecurrenceStart&) = default;
};

// Reads the text of an RRULE value ("FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10"), names of parts and
// values in any letter case, parts in any order, empty parts skipped. Checks the grammar and the
// ranges of section 3.3.10 and the combinations it forbids (COUNT with UNTIL, BYWEEKNO outside
// YEARLY, ...); always Kind::Invalid on failure.
[[nodiscard]] std::expected<RecurrenceRule, RecurrenceError> parse_recurrence_rule(std::string_view text);

// Checks a rule against a start: the checks of parse_recurrence_rule, then
// Kind::UntilBeforeStart "Recurrence UNTIL is before DTSTART" when UNTIL lies before the start.
[[nodiscard]] std::expected<void, RecurrenceError> validate_recurrence_rule(const RecurrenceRule& rule,
                                                                            const RecurrenceStart& start);

// parse_recurrence_rule then validate_recurrence_rule.
[[nodiscard]] std::expected<RecurrenceRule, RecurrenceError> parse_recurrence_rule(
    std::string_view text, const RecurrenceStart& start);

// The instants of a set between two bounds, ascending, each once.
struct RecurrenceListing {
    enum class Stop {
        Complete,        // every instant between the bounds is listed
        Cap,             // `cap` instants were listed; later ones may exist
        IterationLimit,  // a rule needed too many steps (say FREQ=SECONDLY over decades); incomplete
    };
    std::vector<text::Instant> instants;
    Stop stop = Stop::Complete;
    friend bool operator==(const RecurrenceListing&, const RecurrenceListing&) = default;
};

class RecurrenceSet {
  public:
    // Reads a set text (see the top of this file): exactly one DTSTART with a TZID the time-zone
    // database knows (or a UTC value ending in Z), any number of RRULE, RDATE and EXDATE lines in
    // any order. Every rule is validated against the start; the first refusal is returned.
    [[nodiscard]] static std::expected<RecurrenceSet, RecurrenceError> parse(std::string_view text);

    [[nodiscard]] const RecurrenceStart& start() const { return start_; }
    [[nodiscard]] const std::vector<RecurrenceRule>& rules() const { return rules_; }
    [[nodiscard]] const std::vector<text::Instant>& dates() const { return dates_; }
    [[nodiscard]] const std::vector<text::Instant>& exclusions() const { return exclusions_; }

    // Replaces every rule; each is validated against the start first, and on a refusal the set is
    // left as it was. An empty list leaves the start and the RDATEs as the whole set.
    [[nodiscard]] std::expected<void, RecurrenceError> replace_rules(std::vector<RecurrenceRule> rules);

    // Every instant of the set in [lower, upper], both inclusive, at most `cap` of them; a listing
    // that holds `cap` instants reports Stop::Cap even when no more exist. Rules without COUNT are
    // expanded from near `lower`, not from the start; rules with COUNT are counted from the start,
    // as they must be. Instants equal to an EXDATE are left out, whichever source gave them.
    [[nodiscard]] RecurrenceListing list(text::Instant lower, text::Instant upper, std::size_t cap) const;

  private:
    RecurrenceSet() = default;
    RecurrenceStart start_;
    std::vector<RecurrenceRule> rules_;
    std::vector<text::Instant> dates_;       // RDATE, in the order written
    std::vector<text::Instant> exclusions_;  // EXDATE, in the order written
};

// GoogleTest prints errors and listings readably.
void PrintTo(const RecurrenceError& error, std::ostream* out);
void PrintTo(const RecurrenceListing& listing, std::ostream* out);

}  // namespace quorvane::ical
