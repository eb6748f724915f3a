#include "quorvane/ical/recurrence_set.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <ostream>
#include <utility>

#include "quorvane/ical/date_time.hpp"
#include "quorvane/text/ascii.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical {
namespace {

using Kind = RecurrenceError::Kind;

// A rule whose BY parts rarely match (FREQ=SECONDLY;BYMONTH=2 over decades, BYMONTHDAY=31 in
// February) would otherwise walk its periods for as long as the years last. Two million periods
// cover a daily rule with COUNT in the tens of thousands that matches one day a week.
constexpr std::int64_t max_periods = 2'000'000;

// No calendar repeats less often than this; it keeps period arithmetic far from overflow.
constexpr std::uint32_t max_interval = 1'000'000;

// Offsets never reach a day, so two days of margin turn a UTC bound into a safe wall-clock bound.
constexpr std::int64_t bound_margin = 2 * 86'400;

// The last second of 9999-12-31, on any clock: expansion ends there.
constexpr std::int64_t last_local_second = text::Instant::max_unix_seconds;

constexpr std::int64_t seconds_per_day = 86'400;

RecurrenceError invalid_rule(std::string message) {
    return RecurrenceError{Kind::Invalid, std::move(message)};
}

std::int64_t floor_divide(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
    return -floor_divide(-a, b);
}

// ---- civil dates ------------------------------------------------------------------------------

struct CivilDay {
    int year = 0;
    int month = 0;     // 1..12
    int day = 0;       // 1..31
    int weekday = 0;   // 0 = Monday
    int year_day = 0;  // 1..366
    int year_length = 0;
    int month_length = 0;
};

std::int64_t days_from_civil(int year, int month, int day) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                    std::chrono::day{static_cast<unsigned>(day)}}
        .time_since_epoch()
        .count();
}

CivilDay civil_from_days(std::int64_t days) {
    using namespace std::chrono;
    const sys_days sd{std::chrono::days{days}};
    const year_month_day ymd{sd};
    CivilDay c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    c.weekday = static_cast<int>(weekday{sd}.iso_encoding()) - 1;
    c.year_length = ymd.year().is_leap() ? 366 : 365;
    c.year_day = static_cast<int>(days - days_from_civil(c.year, 1, 1)) + 1;
    c.month_length = static_cast<int>(static_cast<unsigned>((ymd.year() / ymd.month() / last).day()));
    return c;
}

// ---- RRULE text ---------------------------------------------------------------------------------

std::optional<std::int64_t> parse_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Leading zeros are allowed (1*DIGIT) and say nothing; only the digits after them are bounded.
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    if (text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + (ch - '0');
    }
    return negative ? -value : value;
}

// A list of integers whose magnitudes lie in [low, high]; negative values (counting from the end)
// only where `negative_ok`.
std::optional<std::vector<int>> parse_number_list(std::string_view text, int low, int high,
                                                  bool negative_ok) {
    std::vector<int> values;
    for (std::string_view piece : text::split(text, ',')) {
        const auto n = parse_integer(piece);
        if (!n) return std::nullopt;
        const std::int64_t magnitude = *n < 0 ? -*n : *n;
        if (*n < 0 && !negative_ok) return std::nullopt;
        if (*n == 0 && low > 0) return std::nullopt;
        if (magnitude < low || magnitude > high) return std::nullopt;
        values.push_back(static_cast<int>(*n));
    }
    return values;
}

std::optional<std::vector<WeekdayNum>> parse_by_day(std::string_view text) {
    std::vector<WeekdayNum> values;
    for (std::string_view piece : text::split(text, ',')) {
        if (piece.size() < 2) return std::nullopt;
        WeekdayNum entry;
        const auto day = parse_weekday(piece.substr(piece.size() - 2));
        if (!day) return std::nullopt;
        entry.day = *day;
        const std::string_view number = piece.substr(0, piece.size() - 2);
        if (!number.empty()) {
            const auto n = parse_integer(number);
            if (!n || *n == 0 || *n < -53 || *n > 53) return std::nullopt;
            entry.ordinal = static_cast<int>(*n);
        }
        values.push_back(entry);
    }
    return values;
}

// YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ, "T" and "Z" in either letter case.
std::optional<RecurrenceUntil> parse_until(std::string_view text) {
    const auto value = read_date_time_value(text::ascii_upper(text));
    if (!value) return std::nullopt;
    switch (value->form) {
        case DateTimeValue::Form::Date:
            return RecurrenceUntil{RecurrenceUntil::Form::Date, value->seconds};
        case DateTimeValue::Form::Local:
            return RecurrenceUntil{RecurrenceUntil::Form::Local, value->seconds};
        case DateTimeValue::Form::Utc:
            break;
    }
    return RecurrenceUntil{RecurrenceUntil::Form::Utc, value->seconds};
}

std::optional<Frequency> parse_frequency(std::string_view text) {
    static constexpr std::array<std::string_view, 7> names = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                                              "WEEKLY",   "MONTHLY",  "YEARLY"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (text::equals_ignoring_ascii_case(text, names[i])) return static_cast<Frequency>(i);
    return std::nullopt;
}

// The combinations RFC 5545 section 3.3.10 forbids, and the value ranges a hand-built rule could
// break; everything the expander relies on is checked here.
std::expected<void, RecurrenceError> check_rule(const RecurrenceRule& rule) {
    const auto within = [](const std::vector<int>& values, int low, int high, bool negative_ok) {
        return std::all_of(values.begin(), values.end(), [&](int v) {
            const int magnitude = v < 0 ? -v : v;
            return (v >= 0 || negative_ok) && magnitude >= low && magnitude <= high;
        });
    };
    if (rule.interval < 1 || rule.interval > max_interval)
        return std::unexpected(invalid_rule("Invalid recurrence INTERVAL"));
    if (rule.count && *rule.count == 0) return std::unexpected(invalid_rule("Invalid recurrence COUNT"));
    if (rule.count && rule.until)
        return std::unexpected(invalid_rule("Recurrence rule has both COUNT and UNTIL"));
    const struct {
        const std::vector<int>& values;
        int low, high;
        bool negative_ok;
        const char* error;
    } ranges[] = {
        {rule.by_second, 0, 60, false, "Invalid recurrence BYSECOND"},
        {rule.by_minute, 0, 59, false, "Invalid recurrence BYMINUTE"},
        {rule.by_hour, 0, 23, false, "Invalid recurrence BYHOUR"},
        {rule.by_month_day, 1, 31, true, "Invalid recurrence BYMONTHDAY"},
        {rule.by_year_day, 1, 366, true, "Invalid recurrence BYYEARDAY"},
        {rule.by_week_no, 1, 53, true, "Invalid recurrence BYWEEKNO"},
        {rule.by_month, 1, 12, false, "Invalid recurrence BYMONTH"},
        {rule.by_set_pos, 1, 366, true, "Invalid recurrence BYSETPOS"},
    };
    for (const auto& r : ranges) {
        if (!within(r.values, r.low, r.high, r.negative_ok)) return std::unexpected(invalid_rule(r.error));
    }
    for (const WeekdayNum& d : rule.by_day) {
        if (d.ordinal < -53 || d.ordinal > 53 || static_cast<int>(d.day) < 0 || static_cast<int>(d.day) > 6)
            return std::unexpected(invalid_rule("Invalid recurrence BYDAY"));
    }
    const bool numbered_day = std::any_of(rule.by_day.begin(), rule.by_day.end(),
                                          [](const WeekdayNum& d) { return d.ordinal != 0; });
    const Frequency f = rule.frequency;
    if (numbered_day && f != Frequency::Monthly && f != Frequency::Yearly)
        return std::unexpected(invalid_rule("BYDAY with a number needs FREQ=MONTHLY or YEARLY"));
    if (numbered_day && f == Frequency::Yearly && !rule.by_week_no.empty())
        return std::unexpected(invalid_rule("BYDAY with a number cannot be used with BYWEEKNO"));
    if (!rule.by_month_day.empty() && f == Frequency::Weekly)
        return std::unexpected(invalid_rule("BYMONTHDAY cannot be used with FREQ=WEEKLY"));
    if (!rule.by_year_day.empty() &&
        (f == Frequency::Daily || f == Frequency::Weekly || f == Frequency::Monthly))
        return std::unexpected(invalid_rule("BYYEARDAY cannot be used with FREQ=DAILY, WEEKLY or MONTHLY"));
    if (!rule.by_week_no.empty() && f != Frequency::Yearly)
        return std::unexpected(invalid_rule("BYWEEKNO needs FREQ=YEARLY"));
    const bool other_by = !rule.by_second.empty() || !rule.by_minute.empty() || !rule.by_hour.empty() ||
                          !rule.by_day.empty() || !rule.by_month_day.empty() || !rule.by_year_day.empty() ||
                          !rule.by_week_no.empty() || !rule.by_month.empty();
    if (!rule.by_set_pos.empty() && !other_by)
        return std::unexpected(invalid_rule("BYSETPOS needs another BY rule part"));
    return {};
}

// ---- expansion ----------------------------------------------------------------------------------

std::int64_t local_of(const TimeZone& zone, text::Instant instant) {
    return zone.local_seconds(instant);
}

// One rule with its RFC 5545 defaults filled in from the start, walking its periods.
class RuleWalk {
  public:
    struct Result {
        std::vector<std::int64_t> instants;  // UTC, inside the bounds, in the rule's order
        bool capped = false;
        bool iteration_limit = false;
    };

    RuleWalk(const RecurrenceRule& rule, const RecurrenceStart& start) : rule_(rule), start_(start) {
        start_day_ = floor_divide(start.local_seconds, seconds_per_day);
        start_civil_ = civil_from_days(start_day_);
        const std::int64_t tod = start.local_seconds - start_day_ * seconds_per_day;
        const int hour = static_cast<int>(tod / 3'600);
        const int minute = static_cast<int>(tod / 60 % 60);
        const int second = static_cast<int>(tod % 60);

        by_month_ = rule.by_month;
        by_month_day_ = rule.by_month_day;
        by_day_ = rule.by_day;
        // Section 3.3.10: parts that are missing take their value from DTSTART.
        if (rule.by_week_no.empty() && rule.by_year_day.empty() && rule.by_month_day.empty() &&
            rule.by_day.empty()) {
            if (rule.frequency == Frequency::Yearly) {
                if (by_month_.empty()) by_month_ = {start_civil_.month};
                by_month_day_ = {start_civil_.day};
            } else if (rule.frequency == Frequency::Monthly) {
                by_month_day_ = {start_civil_.day};
            } else if (rule.frequency == Frequency::Weekly) {
                by_day_ = {WeekdayNum{0, static_cast<Weekday>(start_civil_.weekday)}};
            }
        }
        by_hour_ = rule.by_hour;
        by_minute_ = rule.by_minute;
        by_second_ = rule.by_second;
        if (by_hour_.empty() && rule.frequency > Frequency::Hourly) by_hour_ = {hour};
        if (by_minute_.empty() && rule.frequency > Frequency::Minutely) by_minute_ = {minute};
        if (by_second_.empty() && rule.frequency > Frequency::Secondly) by_second_ = {second};
        // A leap second never appears on a zone's clock; a rule asking only for it has no instance.
        std::erase(by_second_, 60);
        never_ = !rule.by_second.empty() && by_second_.empty();
        for (auto* list : {&by_hour_, &by_minute_, &by_second_}) {
            std::sort(list->begin(), list->end());
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
        for (int h : by_hour_)
            for (int m : by_minute_)
                for (int s : by_second_)
                    times_.push_back(h * 3'600 + m * 60 + s);

        const std::int64_t interval = rule.interval;
        switch (rule.frequency) {
            case Frequency::Yearly:
                base_ = start_civil_.year;
                step_ = interval;
                break;
            case Frequency::Monthly:
                base_ = std::int64_t{start_civil_.year} * 12 + (start_civil_.month - 1);
                step_ = interval;
                break;
            case Frequency::Weekly: {
                const int back = (start_civil_.weekday - static_cast<int>(rule.week_start) + 7) % 7;
                base_ = start_day_ - back;
                step_ = 7 * interval;
                break;
            }
            case Frequency::Daily:
                base_ = start_day_;
                step_ = interval;
                break;
            case Frequency::Hourly:
                base_ = floor_divide(start.local_seconds, 3'600) * 3'600;
                step_ = 3'600 * interval;
                break;
            case Frequency::Minutely:
                base_ = floor_divide(start.local_seconds, 60) * 60;
                step_ = 60 * interval;
                break;
            case Frequency::Secondly:
                base_ = start.local_seconds;
                step_ = interval;
                break;
        }
    }

    // Instants in [lower, upper] (UTC seconds), at most `cap`.
    Result run(std::int64_t lower, std::int64_t upper, std::size_t cap) {
        Result out;
        if (never_) return out;
        const TimeZone& zone = start_.zone;
        const auto lower_instant = text::Instant::from_unix(lower);
        const auto upper_instant = text::Instant::from_unix(upper);
        const std::int64_t lower_local =
            (lower_instant ? local_of(zone, *lower_instant) : lower) - bound_margin;
        const std::int64_t upper_local =
            (upper_instant ? local_of(zone, *upper_instant) : upper) + bound_margin;

        if (rule_.until && ends_before(*rule_.until, lower, lower_local)) return out;

        // Without COUNT nothing before the window matters, so the walk starts at the period that
        // holds the lower bound; with COUNT every earlier instance has to be counted.
        std::int64_t k = rule_.count ? 0 : std::max<std::int64_t>(0, period_index_of(lower_local));
        std::uint64_t counted = 0;
        bool first = true;
        std::vector<std::int64_t> candidates;
        for (std::int64_t periods = 0;; ++periods) {
            if (periods >= max_periods) {
                out.iteration_limit = true;
                return out;
            }
            const std::int64_t period_start = period_start_local(k);
            if (period_start > last_local_second || period_start > upper_local) return out;
            std::int64_t next_k = k + 1;
            candidates.clear();
            collect(k, candidates, next_k);
            apply_set_pos(candidates);
            for (std::int64_t local : candidates) {
                if (local < start_.local_seconds) continue;
                if (local > last_local_second || local > upper_local) return out;
                if (rule_.until) {
                    const RecurrenceUntil& u = *rule_.until;
                    if (u.form == RecurrenceUntil::Form::Local && local > u.seconds) return out;
                    if (u.form == RecurrenceUntil::Form::Date && local >= u.seconds + seconds_per_day)
                        return out;
                }
                if (rule_.count) {
                    // The start counts as the first instance even when the rule does not produce it.
                    if (first && local != start_.local_seconds) ++counted;
                    if (counted >= *rule_.count) return out;
                    ++counted;
                }
                first = false;
                if (local < lower_local) continue;
                const std::int64_t utc = zone.from_local(local);
                if (rule_.until && rule_.until->form == RecurrenceUntil::Form::Utc &&
                    utc > rule_.until->seconds)
                    return out;
                if (utc < lower || utc > upper) continue;
                if (out.instants.size() >= cap) {
                    out.capped = true;
                    return out;
                }
                out.instants.push_back(utc);
            }
            k = next_k;
        }
    }

  private:
    // Whether UNTIL ends the rule before the window opens: before `lower`, or on the clock before
    // `lower_local`, which already holds the margin for the zone's offset.
    static bool ends_before(const RecurrenceUntil& until, std::int64_t lower, std::int64_t lower_local) {
        switch (until.form) {
            case RecurrenceUntil::Form::Utc:
                return until.seconds < lower;
            case RecurrenceUntil::Form::Local:
                return until.seconds < lower_local;
            case RecurrenceUntil::Form::Date:
                return until.seconds + seconds_per_day < lower_local;
        }
        return false;
    }

    // The index of the period holding a wall-clock time (may be negative before the start).
    std::int64_t period_index_of(std::int64_t local) const {
        const std::int64_t day = floor_divide(local, seconds_per_day);
        switch (rule_.frequency) {
            case Frequency::Yearly:
                return floor_divide(civil_from_days(day).year - base_, step_);
            case Frequency::Monthly: {
                const CivilDay c = civil_from_days(day);
                return floor_divide(std::int64_t{c.year} * 12 + (c.month - 1) - base_, step_);
            }
            case Frequency::Weekly:
            case Frequency::Daily:
                return floor_divide(day - base_, step_);
            default:
                return floor_divide(local - base_, step_);
        }
    }

    std::int64_t period_start_local(std::int64_t k) const {
        switch (rule_.frequency) {
            case Frequency::Yearly: {
                const std::int64_t year = base_ + k * step_;
                if (year > 9999) return std::numeric_limits<std::int64_t>::max();
                return days_from_civil(static_cast<int>(year), 1, 1) * seconds_per_day;
            }
            case Frequency::Monthly: {
                const std::int64_t month = base_ + k * step_;
                if (month / 12 > 9999) return std::numeric_limits<std::int64_t>::max();
                return days_from_civil(static_cast<int>(month / 12), static_cast<int>(month % 12) + 1, 1) *
                       seconds_per_day;
            }
            case Frequency::Weekly:
            case Frequency::Daily:
                return (base_ + k * step_) * seconds_per_day;
            default:
                return base_ + k * step_;
        }
    }

    // The first period index after k whose period starts at or after `local`.
    std::int64_t first_period_from(std::int64_t local, std::int64_t k) const {
        return std::max(k + 1, ceil_div(local - base_, step_));
    }

    bool numbered_day_matches(const WeekdayNum& entry, const CivilDay& c) const {
        // The nth weekday of the month, or of the year when a YEARLY rule has no BYMONTH.
        const bool in_year = rule_.frequency == Frequency::Yearly && by_month_.empty();
        const int position = in_year ? c.year_day : c.day;
        const int length = in_year ? c.year_length : c.month_length;
        return entry.ordinal == (position - 1) / 7 + 1 || entry.ordinal == -((length - position) / 7 + 1);
    }

    bool week_number_matches(std::int64_t day) const {
        // Weeks start on WKST; week 1 is the first with at least four days in the year (3.3.10).
        const int wkst = static_cast<int>(rule_.week_start);
        const auto week_start_of = [&](std::int64_t d) {
            const int wd = civil_from_days(d).weekday;
            return d - (wd - wkst + 7) % 7;
        };
        const auto first_week = [&](int year) { return week_start_of(days_from_civil(year, 1, 4)); };
        const std::int64_t week_start = week_start_of(day);
        const int week_year = civil_from_days(week_start + 3).year;
        const std::int64_t first = first_week(week_year);
        const int number = static_cast<int>((week_start - first) / 7) + 1;
        const int weeks = static_cast<int>((first_week(week_year + 1) - first) / 7);
        for (int n : rule_.by_week_no)
            if (n == number || n == number - weeks - 1) return true;
        return false;
    }

    bool day_matches(const CivilDay& c, std::int64_t day) const {
        const auto has = [](const std::vector<int>& values, int v) {
            return std::find(values.begin(), values.end(), v) != values.end();
        };
        if (!by_month_.empty() && !has(by_month_, c.month)) return false;
        if (!rule_.by_week_no.empty() && !week_number_matches(day)) return false;
        if (!rule_.by_year_day.empty() && !has(rule_.by_year_day, c.year_day) &&
            !has(rule_.by_year_day, c.year_day - c.year_length - 1))
            return false;
        if (!by_month_day_.empty() && !has(by_month_day_, c.day) &&
            !has(by_month_day_, c.day - c.month_length - 1))
            return false;
        if (!by_day_.empty()) {
            const bool any = std::any_of(by_day_.begin(), by_day_.end(), [&](const WeekdayNum& entry) {
                return static_cast<int>(entry.day) == c.weekday &&
                       (entry.ordinal == 0 || numbered_day_matches(entry, c));
            });
            if (!any) return false;
        }
        return true;
    }

    void add_day(std::int64_t day, std::vector<std::int64_t>& out) const {
        for (int t : times_)
            out.push_back(day * seconds_per_day + t);
    }

    // The candidates of period k in wall-clock order; `next_k` may be moved past periods that
    // cannot match (a sub-daily rule on a day its BY parts exclude).
    void collect(std::int64_t k, std::vector<std::int64_t>& out, std::int64_t& next_k) const {
        const std::int64_t start = period_start_local(k);
        const std::int64_t first_day = floor_divide(start, seconds_per_day);
        switch (rule_.frequency) {
            case Frequency::Yearly:
            case Frequency::Monthly: {
                const CivilDay c0 = civil_from_days(first_day);
                const int length = rule_.frequency == Frequency::Yearly ? c0.year_length : c0.month_length;
                for (int i = 0; i < length; ++i) {
                    const std::int64_t day = first_day + i;
                    if (day_matches(civil_from_days(day), day)) add_day(day, out);
                }
                return;
            }
            case Frequency::Weekly:
                for (int i = 0; i < 7; ++i) {
                    const std::int64_t day = first_day + i;
                    if (day_matches(civil_from_days(day), day)) add_day(day, out);
                }
                return;
            case Frequency::Daily:
                if (day_matches(civil_from_days(first_day), first_day)) add_day(first_day, out);
                return;
            default:
                break;
        }
        // Sub-daily: the period is one hour, minute or second (times INTERVAL) starting at `start`.
        if (!day_matches(civil_from_days(first_day), first_day)) {
            next_k = first_period_from((first_day + 1) * seconds_per_day, k);
            return;
        }
        const std::int64_t tod = start - first_day * seconds_per_day;
        const int hour = static_cast<int>(tod / 3'600);
        const int minute = static_cast<int>(tod / 60 % 60);
        const int second = static_cast<int>(tod % 60);
        const auto has = [](const std::vector<int>& values, int v) {
            return values.empty() || std::binary_search(values.begin(), values.end(), v);
        };
        const std::int64_t hour_start = first_day * seconds_per_day + hour * 3'600;
        if (!has(by_hour_, hour)) {
            next_k = first_period_from(hour_start + 3'600, k);
            return;
        }
        if (rule_.frequency == Frequency::Hourly) {
            for (int m : by_minute_)
                for (int s : by_second_)
                    out.push_back(hour_start + m * 60 + s);
            return;
        }
        const std::int64_t minute_start = hour_start + minute * 60;
        if (!has(by_minute_, minute)) {
            next_k = first_period_from(minute_start + 60, k);
            return;
        }
        if (rule_.frequency == Frequency::Minutely) {
            for (int s : by_second_)
                out.push_back(minute_start + s);
            return;
        }
        if (has(by_second_, second)) out.push_back(start);
    }

    void apply_set_pos(std::vector<std::int64_t>& candidates) const {
        if (rule_.by_set_pos.empty() || candidates.empty()) return;
        std::vector<std::int64_t> picked;
        const auto n = static_cast<std::int64_t>(candidates.size());
        for (int pos : rule_.by_set_pos) {
            const std::int64_t index = pos > 0 ? pos - 1 : n + pos;
            if (index >= 0 && index < n) picked.push_back(candidates[static_cast<std::size_t>(index)]);
        }
        std::sort(picked.begin(), picked.end());
        picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
        candidates = std::move(picked);
    }

    const RecurrenceRule& rule_;
    const RecurrenceStart& start_;
    std::int64_t start_day_ = 0;
    CivilDay start_civil_;
    std::vector<int> by_month_;
    std::vector<int> by_month_day_;
    std::vector<WeekdayNum> by_day_;
    std::vector<int> by_hour_;    // sorted; empty: any
    std::vector<int> by_minute_;  // sorted; empty: any
    std::vector<int> by_second_;  // sorted; empty: any
    std::vector<int> times_;      // seconds of the day, for DAILY and coarser
    std::int64_t base_ = 0;       // period 0: a year, a month index, a day or a local second
    std::int64_t step_ = 1;       // distance between periods in the unit of base_
    bool never_ = false;
};

// ---- set text -----------------------------------------------------------------------------------

// YYYYMMDDTHHMMSS as seconds on its own clock; `utc` tells whether a final Z is required.
std::optional<std::int64_t> parse_stamp(std::string_view text, bool utc) {
    const auto until = parse_until(text);
    if (!until) return std::nullopt;
    const auto want = utc ? RecurrenceUntil::Form::Utc : RecurrenceUntil::Form::Local;
    if (until->form != want) return std::nullopt;
    return until->seconds;
}

}  // namespace

std::optional<Weekday> parse_weekday(std::string_view text) {
    static constexpr std::array<std::string_view, 7> names = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (text::equals_ignoring_ascii_case(text, names[i])) return static_cast<Weekday>(i);
    return std::nullopt;
}

std::expected<RecurrenceRule, RecurrenceError> parse_recurrence_rule(std::string_view text) {
    RecurrenceRule rule;
    bool has_frequency = false;
    std::vector<std::string> seen;
    for (std::string_view part : text::split(text, ';')) {
        // Some producers end the value with a semicolon; an empty part says nothing.
        if (part.empty()) continue;
        const auto equals = part.find('=');
        if (equals == std::string_view::npos)
            return std::unexpected(invalid_rule("Invalid recurrence rule part"));
        const std::string name = text::ascii_upper(part.substr(0, equals));
        const std::string_view value = part.substr(equals + 1);
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            return std::unexpected(invalid_rule("Recurrence rule part is repeated"));
        seen.push_back(name);
        const auto bad = [&] { return std::unexpected(invalid_rule("Invalid recurrence " + name)); };
        const auto numbers = [&](std::vector<int>& out, int low, int high, bool negative_ok) {
            auto list = parse_number_list(value, low, high, negative_ok);
            if (!list) return false;
            out = std::move(*list);
            return true;
        };
        if (name == "FREQ") {
            const auto f = parse_frequency(value);
            if (!f) return bad();
            rule.frequency = *f;
            has_frequency = true;
        } else if (name == "INTERVAL") {
            const auto n = parse_integer(value);
            if (!n || value.front() == '-' || value.front() == '+' || *n < 1 || *n > max_interval)
                return bad();
            rule.interval = static_cast<std::uint32_t>(*n);
        } else if (name == "COUNT") {
            const auto n = parse_integer(value);
            if (!n || value.front() == '-' || value.front() == '+' || *n < 1 ||
                *n > std::numeric_limits<std::uint32_t>::max())
                return bad();
            rule.count = static_cast<std::uint32_t>(*n);
        } else if (name == "UNTIL") {
            const auto u = parse_until(value);
            if (!u) return bad();
            rule.until = *u;
        } else if (name == "BYSECOND") {
            if (!numbers(rule.by_second, 0, 60, false)) return bad();
        } else if (name == "BYMINUTE") {
            if (!numbers(rule.by_minute, 0, 59, false)) return bad();
        } else if (name == "BYHOUR") {
            if (!numbers(rule.by_hour, 0, 23, false)) return bad();
        } else if (name == "BYDAY") {
            auto days = parse_by_day(value);
            if (!days) return bad();
            rule.by_day = std::move(*days);
        } else if (name == "BYMONTHDAY") {
            if (!numbers(rule.by_month_day, 1, 31, true)) return bad();
        } else if (name == "BYYEARDAY") {
            if (!numbers(rule.by_year_day, 1, 366, true)) return bad();
        } else if (name == "BYWEEKNO") {
            if (!numbers(rule.by_week_no, 1, 53, true)) return bad();
        } else if (name == "BYMONTH") {
            if (!numbers(rule.by_month, 1, 12, false)) return bad();
        } else if (name == "BYSETPOS") {
            if (!numbers(rule.by_set_pos, 1, 366, true)) return bad();
        } else if (name == "WKST") {
            const auto day = parse_weekday(value);
            if (!day) return bad();
            rule.week_start = *day;
        } else {
            return std::unexpected(invalid_rule("Unknown recurrence rule part"));
        }
    }
    if (!has_frequency) return std::unexpected(invalid_rule("Recurrence rule has no FREQ"));
    if (auto checked = check_rule(rule); !checked) return std::unexpected(checked.error());
    return rule;
}

std::expected<void, RecurrenceError> validate_recurrence_rule(const RecurrenceRule& rule,
                                                              const RecurrenceStart& start) {
    if (auto checked = check_rule(rule); !checked) return checked;
    if (rule.until) {
        const RecurrenceUntil& u = *rule.until;
        bool before = false;
        switch (u.form) {
            case RecurrenceUntil::Form::Utc:
                before = u.seconds < start.instant.unix_seconds();
                break;
            case RecurrenceUntil::Form::Local:
                before = u.seconds < start.local_seconds;
                break;
            case RecurrenceUntil::Form::Date:
                before = u.seconds + seconds_per_day <= start.local_seconds;
                break;
        }
        if (before)
            return std::unexpected(
                RecurrenceError{Kind::UntilBeforeStart, "Recurrence UNTIL is before DTSTART"});
    }
    return {};
}

std::expected<RecurrenceRule, RecurrenceError> parse_recurrence_rule(std::string_view text,
                                                                     const RecurrenceStart& start) {
    auto rule = parse_recurrence_rule(text);
    if (!rule) return rule;
    if (auto checked = validate_recurrence_rule(*rule, start); !checked)
        return std::unexpected(checked.error());
    return rule;
}

std::expected<RecurrenceSet, RecurrenceError> RecurrenceSet::parse(std::string_view text) {
    RecurrenceSet set;
    std::optional<RecurrenceStart> start;
    std::vector<std::string_view> rule_texts;
    for (std::string_view line : text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return std::unexpected(invalid_rule("Invalid recurrence set line"));
        const std::string_view head = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (head == "RRULE") {
            rule_texts.push_back(value);
        } else if (head == "RDATE" || head == "EXDATE") {
            auto& into = head == "RDATE" ? set.dates_ : set.exclusions_;
            for (std::string_view piece : text::split(value, ',')) {
                const auto seconds = parse_stamp(piece, true);
                const auto instant = seconds ? text::Instant::from_unix(*seconds) : std::nullopt;
                if (!instant) return std::unexpected(invalid_rule("Invalid recurrence date"));
                into.push_back(*instant);
            }
        } else if (head == "DTSTART" || head.starts_with("DTSTART;TZID=")) {
            if (start) return std::unexpected(invalid_rule("Recurrence set needs exactly one DTSTART"));
            RecurrenceStart s;
            const bool utc = head == "DTSTART";
            if (!utc) {
                const auto zone = TimeZone::find(head.substr(13));
                if (!zone) return std::unexpected(invalid_rule("Unknown recurrence time zone"));
                s.zone = *zone;
            }
            const auto local = parse_stamp(value, utc);
            const auto instant = local ? text::Instant::from_unix(s.zone.from_local(*local)) : std::nullopt;
            if (!instant) return std::unexpected(invalid_rule("Invalid recurrence DTSTART"));
            s.local_seconds = *local;
            s.instant = *instant;
            start = s;
        } else {
            return std::unexpected(invalid_rule("Invalid recurrence set line"));
        }
    }
    if (!start) return std::unexpected(invalid_rule("Recurrence set needs exactly one DTSTART"));
    set.start_ = *start;
    for (std::string_view rule_text : rule_texts) {
        auto rule = parse_recurrence_rule(rule_text, set.start_);
        if (!rule) return std::unexpected(rule.error());
        set.rules_.push_back(std::move(*rule));
    }
    return set;
}

std::expected<void, RecurrenceError> RecurrenceSet::replace_rules(std::vector<RecurrenceRule> rules) {
    for (const RecurrenceRule& rule : rules)
        if (auto checked = validate_recurrence_rule(rule, start_); !checked) return checked;
    rules_ = std::move(rules);
    return {};
}

RecurrenceListing RecurrenceSet::list(text::Instant lower, text::Instant upper, std::size_t cap) const {
    RecurrenceListing listing;
    if (upper < lower) return listing;
    // Bounds are whole seconds: an instant with a fraction only ever equals itself.
    const std::int64_t low = lower.unix_seconds() + (lower.nanoseconds() > 0 ? 1 : 0);
    const std::int64_t high = upper.unix_seconds();
    const auto inside = [&](std::int64_t at) { return at >= low && at <= high; };

    // Each exclusion removes at most one instance of a rule, so a rule listed to cap + exclusions
    // still fills the cap when its listing was cut short.
    const std::size_t source_cap =
        cap > std::numeric_limits<std::size_t>::max() - exclusions_.size() ? cap : cap + exclusions_.size();
    std::vector<std::int64_t> all;
    if (inside(start_.instant.unix_seconds())) all.push_back(start_.instant.unix_seconds());
    for (const text::Instant& d : dates_)
        if (inside(d.unix_seconds())) all.push_back(d.unix_seconds());
    bool cut = false;
    for (const RecurrenceRule& rule : rules_) {
        RuleWalk walk(rule, start_);
        RuleWalk::Result r = walk.run(low, high, source_cap);
        if (r.iteration_limit) listing.stop = RecurrenceListing::Stop::IterationLimit;
        cut = cut || r.capped;
        all.insert(all.end(), r.instants.begin(), r.instants.end());
    }
    std::vector<std::int64_t> excluded;
    for (const text::Instant& e : exclusions_)
        excluded.push_back(e.unix_seconds());
    std::sort(excluded.begin(), excluded.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::erase_if(all,
                  [&](std::int64_t at) { return std::binary_search(excluded.begin(), excluded.end(), at); });
    if (cut || all.size() >= cap) {
        if (listing.stop != RecurrenceListing::Stop::IterationLimit)
            listing.stop = RecurrenceListing::Stop::Cap;
        all.resize(std::min(all.size(), cap));
    }
    for (std::int64_t at : all)
        listing.instants.push_back(*text::Instant::from_unix(at));
    return listing;
}

void PrintTo(const RecurrenceError& error, std::ostream* out) {
    *out << (error.kind == Kind::UntilBeforeStart ? "UntilBeforeStart" : "Invalid") << " \"" << error.message
         << '"';
}

void PrintTo(const RecurrenceListing& listing, std::ostream* out) {
    static constexpr std::array<std::string_view, 3> stops = {"Complete", "Cap", "IterationLimit"};
    *out << stops[static_cast<std::size_t>(listing.stop)] << " [";
    for (std::size_t i = 0; i < listing.instants.size(); ++i)
        *out << (i > 0 ? ", " : "") << text::format_rfc3339(listing.instants[i]);
    *out << ']';
}

}  // namespace quorvane::ical
