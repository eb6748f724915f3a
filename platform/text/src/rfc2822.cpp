// parse_rfc2822, declared in instant.hpp: the date-time of RFC 2822 section 3.3 with the obsolete
// forms of section 4.3, which mail and HTTP headers still carry.

#include "quorvane/text/ascii.hpp"
#include "quorvane/text/instant.hpp"

#include "local_date_time.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::text {
namespace {

constexpr std::string_view invalid_rfc2822 = "invalid RFC 2822 date-time";
constexpr std::string_view unknown_zone = "unknown time zone";
constexpr std::string_view day_name_mismatch = "day name does not match the date";

std::unexpected<DateError> parse_failure(std::string_view message) {
    return std::unexpected(DateError{std::string(message)});
}

// Every read_* and skip_* below consumes from the front of `rest` on success. On failure `rest` may
// have moved; each failure ends the parse.

bool is_wsp(char c) {
    return c == ' ' || c == '\t';
}
bool is_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    }
    return true;
}

enum class Skip { nothing, skipped, broken };

// CFWS = (1*([FWS] comment) [FWS]) / FWS
// FWS = ([*WSP CRLF] 1*WSP) / obs-FWS, obs-FWS = 1*WSP *(CRLF 1*WSP)
// comment = "(" *([FWS] ccontent) [FWS] ")", ccontent = ctext / quoted-pair / comment
// Comments nest; a depth counter rather than recursion follows them, so deep nesting costs no stack.
// Inside a comment every byte but the parentheses and the backslash of a quoted pair is accepted.
Skip skip_cfws(std::string_view& rest) {
    const std::size_t before = rest.size();
    for (;;) {
        if (!rest.empty() && is_wsp(rest.front())) {
            rest.remove_prefix(1);
        } else if (rest.size() >= 3 && rest.starts_with("\r\n") && is_wsp(rest[2])) {
            rest.remove_prefix(3);  // a folded line
        } else if (!rest.empty() && rest.front() == '(') {
            std::size_t depth = 0;
            std::size_t i = 0;
            for (; i < rest.size(); ++i) {
                const char c = rest[i];
                if (c == '\\') {
                    ++i;  // quoted-pair: the next byte is literal
                } else if (c == '(') {
                    ++depth;
                } else if (c == ')' && --depth == 0) {
                    break;
                }
            }
            if (i >= rest.size()) return Skip::broken;  // unclosed comment
            rest.remove_prefix(i + 1);
        } else {
            break;
        }
    }
    return rest.size() == before ? Skip::nothing : Skip::skipped;
}

bool skip_optional_cfws(std::string_view& rest) {
    return skip_cfws(rest) != Skip::broken;
}
bool skip_required_cfws(std::string_view& rest) {
    return skip_cfws(rest) == Skip::skipped;
}

bool consume_char(std::string_view& rest, char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
}

std::string_view read_word(std::string_view& rest) {
    std::size_t length = 0;
    while (length < rest.size() && is_alpha(rest[length]))
        ++length;
    const std::string_view word = rest.substr(0, length);
    rest.remove_prefix(length);
    return word;
}

struct Number {
    unsigned value = 0;  // saturates instead of overflowing; only the year can be long
    std::size_t digits = 0;
};

std::optional<Number> read_number(std::string_view& rest, std::size_t min_digits, std::size_t max_digits) {
    constexpr unsigned saturation = 1'000'000;
    Number number;
    while (number.digits < rest.size() && is_ascii_digit(rest[number.digits])) {
        number.value =
            std::min(number.value * 10 + static_cast<unsigned>(rest[number.digits] - '0'), saturation);
        ++number.digits;
    }
    if (number.digits < min_digits || number.digits > max_digits) return std::nullopt;
    rest.remove_prefix(number.digits);
    return number;
}

constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
std::optional<unsigned> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i) {
        if (equals_ignoring_case(names[i], word)) return static_cast<unsigned>(i);
    }
    return std::nullopt;
}

// obs-zone of RFC 2822 section 4.3, as offsets from UTC in minutes.
struct NamedZone {
    std::string_view name;
    int offset_minutes;
};
constexpr NamedZone named_zones[] = {
    {"UT", 0},        {"GMT", 0},       {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60},
    {"CDT", -5 * 60}, {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60},
};

std::optional<int> named_zone_offset(std::string_view word) {
    for (const NamedZone& zone : named_zones) {
        if (equals_ignoring_case(zone.name, word)) return zone.offset_minutes;
    }
    // The military letters A-I and K-Z: RFC 822 defined their signs backwards, so RFC 2822 section
    // 4.3 says to read every one of them as -0000, an unknown offset, which is UTC for us.
    if (word.size() == 1 && to_lower(word.front()) != 'j') return 0;
    return std::nullopt;
}

struct Rfc2822Fields {
    civil::LocalDateTime local;
    std::optional<unsigned> weekday;  // 0 = Sunday, when a day name was given
    unsigned offset_minutes = 0;      // the mm of a numeric zone, checked against 59 by the caller
};

// date-time = [ day-of-week "," ] date FWS time [CFWS]
// day-of-week = ([FWS] day-name) / obs-day-of-week      ; obs: [CFWS] day-name [CFWS]
// date = day month year
// day = ([FWS] 1*2DIGIT) / obs-day                      ; obs: [CFWS] 1*2DIGIT [CFWS]
// month = (FWS month-name FWS) / obs-month              ; obs: CFWS month-name CFWS
// year = 4*DIGIT / obs-year                             ; obs: [CFWS] 2*DIGIT [CFWS]
// time = time-of-day FWS zone
// time-of-day = hour ":" minute [ ":" second ]          ; each 2DIGIT, CFWS allowed around (obs)
// zone = (( "+" / "-" ) 4DIGIT) / obs-zone
// The obsolete forms allow comments wherever the current ones allow folding white space, so CFWS
// is accepted at each of those places. An alphabetic zone that is not known is reported as such.
std::expected<Rfc2822Fields, DateError> read_rfc2822(std::string_view rest) {
    Rfc2822Fields fields;
    civil::LocalDateTime& local = fields.local;
    const auto syntax_error = parse_failure(invalid_rfc2822);

    if (!skip_optional_cfws(rest)) return syntax_error;
    if (!rest.empty() && is_alpha(rest.front())) {
        fields.weekday = index_of(day_names, read_word(rest));
        if (!fields.weekday || !skip_optional_cfws(rest) || !consume_char(rest, ',') ||
            !skip_optional_cfws(rest)) {
            return syntax_error;
        }
    }

    const auto day = read_number(rest, 1, 2);
    if (!day || !skip_required_cfws(rest)) return syntax_error;
    const auto month = index_of(month_names, read_word(rest));
    if (!month || !skip_required_cfws(rest)) return syntax_error;
    const auto year = read_number(rest, 2, SIZE_MAX);
    if (!year || !skip_required_cfws(rest)) return syntax_error;
    unsigned full_year = year->value;
    // RFC 2822 section 4.3: two-digit years 00-49 are 2000-2049 and 50-99 are 1950-1999; three-digit
    // years count from 1900 (what printing a struct tm year without 1900 added produced).
    if (year->digits == 2) full_year += year->value < 50 ? 2000 : 1900;
    if (year->digits == 3) full_year += 1900;
    local.date = {full_year, *month + 1, day->value};

    const auto hour = read_number(rest, 2, 2);
    if (!hour || !skip_optional_cfws(rest) || !consume_char(rest, ':') || !skip_optional_cfws(rest)) {
        return syntax_error;
    }
    const auto minute = read_number(rest, 2, 2);
    if (!minute) return syntax_error;
    local.hour = hour->value;
    local.minute = minute->value;
    // The seconds are optional, and the white space before them could also be the one before the
    // zone, so look ahead from a saved cursor.
    std::string_view after_minute = rest;
    if (skip_optional_cfws(after_minute) && consume_char(after_minute, ':')) {
        if (!skip_optional_cfws(after_minute)) return syntax_error;
        const auto second = read_number(after_minute, 2, 2);
        if (!second) return syntax_error;
        local.second = second->value;
        rest = after_minute;
    }

    if (!skip_required_cfws(rest) || rest.empty()) return syntax_error;
    if (rest.front() == '+' || rest.front() == '-') {
        const bool east = rest.front() == '+';
        rest.remove_prefix(1);
        const auto hhmm = read_number(rest, 4, 4);
        if (!hhmm) return syntax_error;
        fields.offset_minutes = hhmm->value % 100;
        const auto magnitude = static_cast<std::int64_t>(hhmm->value / 100 * 3'600 + hhmm->value % 100 * 60);
        local.offset_seconds = east ? magnitude : -magnitude;
    } else {
        const std::string_view word = read_word(rest);
        if (word.empty()) return syntax_error;
        const auto offset = named_zone_offset(word);
        if (!offset) return parse_failure(unknown_zone);
        local.offset_seconds = std::int64_t{*offset} * 60;
    }
    if (!skip_optional_cfws(rest) || !rest.empty()) return syntax_error;
    return fields;
}

}  // namespace

std::expected<Instant, DateError> parse_rfc2822(std::string_view text) {
    const auto fields = read_rfc2822(text);
    if (!fields) return std::unexpected(fields.error());
    const civil::LocalDateTime& local = fields->local;
    if (!civil::is_valid_date(local.date)) return parse_failure(civil::invalid_date);
    if (fields->weekday && *fields->weekday != civil::weekday_from_days(civil::days_from_civil(local.date))) {
        return parse_failure(day_name_mismatch);
    }
    // Section 3.3 allows second 60 for a leap second. POSIX time, which Instant counts, has no
    // place for it, so it lands on the first second of the next minute.
    if (local.hour > 23 || local.minute > 59 || local.second > 60) return parse_failure(civil::invalid_time);
    // Section 3.3 bounds only the minutes of a zone; any two-digit hour is accepted.
    if (fields->offset_minutes > 59) return parse_failure(civil::invalid_offset);
    return civil::to_instant(local);
}

}  // namespace quorvane::text
