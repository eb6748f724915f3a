#include "quorvane/text/instant.hpp"

#include "local_date_time.hpp"

#include <cstddef>
#include <limits>
#include <ostream>

namespace quorvane::text {
namespace {

constexpr std::uint32_t nanos_per_second = 1'000'000'000;
constexpr std::string_view invalid_rfc3339 = "invalid RFC 3339 date-time";

std::unexpected<DateError> fail(std::string_view message) {
    return std::unexpected(DateError{std::string(message)});
}

// The cursor helpers consume from the front of `rest` on success and may leave it anywhere on
// failure: every failure ends the parse.
bool consume(std::string_view& rest, char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
}

bool consume_either(std::string_view& rest, char a, char b) {
    return consume(rest, a) || consume(rest, b);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Exactly `count` ASCII digits.
std::optional<unsigned> read_digits(std::string_view& rest, std::size_t count) {
    if (rest.size() < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_digit(rest[i])) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(rest[i] - '0');
    }
    rest.remove_prefix(count);
    return value;
}

struct Rfc3339Fields {
    civil::LocalDateTime local;
    unsigned offset_hours = 0;
    unsigned offset_minutes = 0;
};

// RFC 3339 section 5.6:
//   date-time = full-date "T" full-time         ; "T" may be lowercase (section 5.6, note)
//   full-date = date-fullyear "-" date-month "-" date-mday
//   full-time = partial-time time-offset
//   partial-time = time-hour ":" time-minute ":" time-second [time-secfrac]
//   time-secfrac = "." 1*DIGIT                  ; at most 9 here: more would be finer than an
//                                               ; Instant holds, and dropping them changes the value
//   time-offset = "Z" / time-numoffset          ; "Z" may be lowercase
//   time-numoffset = ("+" / "-") time-hour ":" time-minute
// Checks the shape only; the values are checked by the caller.
std::optional<Rfc3339Fields> read_rfc3339(std::string_view rest) {
    Rfc3339Fields fields;
    civil::LocalDateTime& local = fields.local;
    const auto year = read_digits(rest, 4);
    if (!year || !consume(rest, '-')) return std::nullopt;
    const auto month = read_digits(rest, 2);
    if (!month || !consume(rest, '-')) return std::nullopt;
    const auto day = read_digits(rest, 2);
    if (!day || !consume_either(rest, 'T', 't')) return std::nullopt;
    const auto hour = read_digits(rest, 2);
    if (!hour || !consume(rest, ':')) return std::nullopt;
    const auto minute = read_digits(rest, 2);
    if (!minute || !consume(rest, ':')) return std::nullopt;
    const auto second = read_digits(rest, 2);
    if (!second) return std::nullopt;
    local.date = {*year, *month, *day};
    local.hour = *hour;
    local.minute = *minute;
    local.second = *second;

    if (consume(rest, '.')) {
        std::size_t digits = 0;
        std::uint32_t scale = nanos_per_second;
        while (digits < rest.size() && is_digit(rest[digits])) {
            if (++digits > 9) return std::nullopt;
            scale /= 10;
            local.nanoseconds += static_cast<std::uint32_t>(rest[digits - 1] - '0') * scale;
        }
        if (digits == 0) return std::nullopt;
        rest.remove_prefix(digits);
    }

    if (consume_either(rest, 'Z', 'z')) return rest.empty() ? std::optional(fields) : std::nullopt;
    const bool east = rest.starts_with('+');
    if (!consume_either(rest, '+', '-')) return std::nullopt;
    const auto offset_hours = read_digits(rest, 2);
    if (!offset_hours || !consume(rest, ':')) return std::nullopt;
    const auto offset_minutes = read_digits(rest, 2);
    if (!offset_minutes || !rest.empty()) return std::nullopt;
    fields.offset_hours = *offset_hours;
    fields.offset_minutes = *offset_minutes;
    const auto magnitude = static_cast<std::int64_t>(*offset_hours * 3'600 + *offset_minutes * 60);
    local.offset_seconds = east ? magnitude : -magnitude;
    return fields;
}

struct SplitSeconds {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 .. 999'999'999, also for negative durations
};

// Floor division of a duration into whole seconds and the nanoseconds left over. std::chrono::floor
// is not used: it converts the floored seconds back to the source unit, which overflows for
// durations near the minimum of their representation.
template <class Rep, class Period>
SplitSeconds split_seconds(std::chrono::duration<Rep, Period> duration) {
    // Truncation toward zero never makes the magnitude larger, so converting back cannot overflow.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - whole);
    if (rest.count() < 0) {
        rest += std::chrono::seconds(1);
        whole -= std::chrono::seconds(1);
    }
    return {whole.count(), static_cast<std::uint32_t>(rest.count())};
}

void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = count; i < width; ++i)
        out.push_back('0');
    while (count > 0)
        out.push_back(digits[--count]);
}

}  // namespace

std::optional<Instant> Instant::from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
    if (seconds < min_unix_seconds || seconds > max_unix_seconds || nanoseconds >= nanos_per_second) {
        return std::nullopt;
    }
    return Instant(seconds, nanoseconds);
}

std::optional<Instant> Instant::from_system(std::chrono::system_clock::time_point tp) {
    const auto [seconds, nanos] = split_seconds(tp.time_since_epoch());
    return from_unix(seconds, nanos);
}

std::optional<Instant> Instant::plus(std::chrono::nanoseconds delta) const {
    // The seconds of any nanosecond duration (about 9.2e9) cannot overflow next to the supported
    // range.
    const auto [delta_seconds, delta_nanos] = split_seconds(delta);
    std::int64_t seconds = seconds_ + delta_seconds;
    std::uint32_t nanos = nanos_ + delta_nanos;
    if (nanos >= nanos_per_second) {
        nanos -= nanos_per_second;
        ++seconds;
    }
    return from_unix(seconds, nanos);
}

std::chrono::nanoseconds Instant::minus(Instant other) const {
    using Limits = std::numeric_limits<std::chrono::nanoseconds::rep>;
    std::int64_t seconds = seconds_ - other.seconds_;
    std::int64_t nanos = static_cast<std::int64_t>(nanos_) - static_cast<std::int64_t>(other.nanos_);
    // Give both parts the same sign, so an overflow of either step means the whole result overflows
    // in that direction.
    if (seconds > 0 && nanos < 0) {
        --seconds;
        nanos += nanos_per_second;
    } else if (seconds < 0 && nanos > 0) {
        ++seconds;
        nanos -= nanos_per_second;
    }
    const auto saturated =
        std::chrono::nanoseconds(seconds < 0 || (seconds == 0 && nanos < 0) ? Limits::min() : Limits::max());
    std::int64_t total = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{nanos_per_second}, &total)) return saturated;
    if (__builtin_add_overflow(total, nanos, &total)) return saturated;
    return std::chrono::nanoseconds(total);
}

std::expected<Instant, DateError> parse_rfc3339(std::string_view text) {
    const auto fields = read_rfc3339(text);
    if (!fields) return fail(invalid_rfc3339);
    const civil::LocalDateTime& local = fields->local;
    if (!civil::is_valid_date(local.date)) return fail(civil::invalid_date);
    // RFC 3339 allows a leap second (:60), but an Instant counts POSIX seconds, which have no
    // place for one; refusing it is better than silently moving it.
    if (local.hour > 23 || local.minute > 59 || local.second > 59) return fail(civil::invalid_time);
    if (fields->offset_hours > 23 || fields->offset_minutes > 59) return fail(civil::invalid_offset);
    return civil::to_instant(local);
}

std::string format_rfc3339(Instant instant) {
    const auto [days, second_of_day] = civil::day_and_second(instant.unix_seconds());
    const civil::Date date = civil::civil_from_days(days);

    std::string out;
    out.reserve(30);
    append_padded(out, static_cast<std::uint64_t>(date.year), 4);
    out.push_back('-');
    append_padded(out, date.month, 2);
    out.push_back('-');
    append_padded(out, date.day, 2);
    out.push_back('T');
    append_padded(out, static_cast<std::uint64_t>(second_of_day / 3'600), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
    if (const std::uint32_t nanos = instant.nanoseconds(); nanos != 0) {
        out.push_back('.');
        if (nanos % 1'000'000 == 0) {
            append_padded(out, nanos / 1'000'000, 3);
        } else if (nanos % 1'000 == 0) {
            append_padded(out, nanos / 1'000, 6);
        } else {
            append_padded(out, nanos, 9);
        }
    }
    out.push_back('Z');
    return out;
}

void PrintTo(const Instant& instant, std::ostream* out) {
    *out << format_rfc3339(instant);
}

void PrintTo(const DateError& error, std::ostream* out) {
    *out << "DateError{\"" << error.message << "\"}";
}

}  // namespace quorvane::text
