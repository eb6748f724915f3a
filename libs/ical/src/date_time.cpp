#include "quorvane/ical/date_time.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "quorvane/ical/windows_zones.hpp"
#include "quorvane/text/ascii.hpp"
#include "quorvane/text/civil.hpp"
#include "text_helpers.hpp"

namespace quorvane::ical {
namespace {

using contracts::ProviderError;
using detail::invalid;
using detail::without_quotes;

constexpr std::string_view bad_value = "Invalid iCalendar date or timestamp";
constexpr std::string_view bad_date = "Invalid iCalendar date";
constexpr std::string_view bad_timestamp = "Invalid iCalendar timestamp";
constexpr std::string_view unknown_zone = "Unsupported iCalendar timezone";

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads `count` decimal digits at `pos`; nullopt when any is not a digit.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t count) {
    unsigned n = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return n;
}

// Local seconds of midnight of a YYYYMMDD date (proleptic Gregorian), or nullopt.
std::optional<std::int64_t> midnight(std::string_view yyyymmdd) {
    const auto year = digits(yyyymmdd, 0, 4);
    const auto month = digits(yyyymmdd, 4, 2);
    const auto day = digits(yyyymmdd, 6, 2);
    if (!year || !month || !day) return std::nullopt;
    const date::year_month_day ymd{date::year{static_cast<int>(*year)}, date::month{*month}, date::day{*day}};
    if (!ymd.ok()) return std::nullopt;
    return std::int64_t{date::sys_days{ymd}.time_since_epoch().count()} * 86'400;
}

// The zone database counts no leap seconds, so a second of 60 would name the first second of the
// next minute. An instant refuses it; a wall-clock value read as written takes the second before.
enum class LeapSecond { refused, previous };

// Local seconds of a YYYYMMDDTHHMMSS value, or nullopt.
std::optional<std::int64_t> local_timestamp(std::string_view text, LeapSecond leap_second) {
    if (text.size() != 15 || text[8] != 'T') return std::nullopt;
    const auto day = midnight(text.substr(0, 8));
    const auto hour = digits(text, 9, 2);
    const auto minute = digits(text, 11, 2);
    const auto second = digits(text, 13, 2);
    const unsigned last_second = leap_second == LeapSecond::previous ? 60 : 59;
    if (!day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > last_second)
        return std::nullopt;
    return *day + *hour * 3'600 + *minute * 60 + std::min(*second, 59u);
}

const Parameter* first_parameter(const Property& property, std::string_view name) {
    const auto it = std::find_if(property.parameters.begin(), property.parameters.end(),
                                 [name](const Parameter& p) { return p.name == name; });
    return it != property.parameters.end() ? &*it : nullptr;
}

}  // namespace

std::expected<text::Instant, ProviderError> parse_date_time(const Property& property,
                                                            const TimeZone& default_zone) {
    return parse_date_time(property, property.value, default_zone);
}

std::expected<text::Instant, ProviderError> parse_date_time(const Property& property, std::string_view value,
                                                            const TimeZone& default_zone) {
    if (!is_ascii(value)) return invalid(bad_value);
    const bool is_date = value.size() == 8;
    if (!is_date && value.size() != 15 && !(value.size() == 16 && value.back() == 'Z'))
        return invalid(bad_value);

    const bool is_utc = !is_date && value.back() == 'Z';
    const std::string_view malformed = is_date ? bad_date : bad_timestamp;
    std::optional<std::int64_t> local;
    if (is_date) {
        local = midnight(value);
    } else {
        std::string_view stamp = value;
        while (!stamp.empty() && stamp.back() == 'Z')
            stamp.remove_suffix(1);
        local = local_timestamp(stamp, LeapSecond::refused);
    }
    if (!local) return invalid(malformed);

    std::int64_t unix_seconds = *local;
    if (!is_utc) {
        TimeZone zone = default_zone;
        if (const auto tzid = tzid_parameter(property)) {
            const auto named = TimeZone::find(*tzid);
            if (!named) return invalid(unknown_zone);
            zone = *named;
        }
        unix_seconds = zone.from_local(*local);
    }
    const auto instant = text::Instant::from_unix(unix_seconds);
    if (!instant) return invalid(malformed);
    return *instant;
}

std::optional<DateTimeValue> read_date_time_value(std::string_view text) {
    if (text.size() == 8) {
        const auto day = midnight(text);
        if (!day) return std::nullopt;
        return DateTimeValue{DateTimeValue::Form::Date, *day};
    }
    const bool utc = text.size() == 16 && text.back() == 'Z';
    const auto local = local_timestamp(utc ? text.substr(0, 15) : text, LeapSecond::previous);
    if (!local) return std::nullopt;
    return DateTimeValue{utc ? DateTimeValue::Form::Utc : DateTimeValue::Form::Local, *local};
}

std::string format_local_date(std::int64_t local_seconds) {
    const text::civil::Date date =
        text::civil::civil_from_days(text::civil::day_and_second(local_seconds).day);
    return fmt::format("{:04}{:02}{:02}", date.year, date.month, date.day);
}

std::string format_local_date_time(std::int64_t local_seconds) {
    const std::int64_t second = text::civil::day_and_second(local_seconds).second;
    return fmt::format("{}T{:02}{:02}{:02}", format_local_date(local_seconds), second / 3'600,
                       second / 60 % 60, second % 60);
}

std::optional<std::string_view> tzid_parameter(const Property& property) {
    const Parameter* tzid = first_parameter(property, "TZID");
    if (tzid == nullptr || !tzid->value) return std::nullopt;
    const std::string_view name = windows_zones::iana(without_quotes(*tzid->value));
    if (!name.starts_with('/') || TimeZone::find(name)) return name;
    for (std::size_t slash = name.find('/', 1); slash != std::string_view::npos;
         slash = name.find('/', slash + 1))
        if (TimeZone::find(name.substr(slash + 1))) return name.substr(slash + 1);
    return name;
}

std::optional<std::string> parameter_text(const Property& property, std::string_view name) {
    const Parameter* parameter = first_parameter(property, name);
    if (parameter == nullptr || !parameter->value) return std::nullopt;
    return read_parameter_value(without_quotes(*parameter->value));
}

std::string read_parameter_value(std::string_view written) {
    if (written.size() >= 2 && written.front() == '"' && written.back() == '"')
        written = written.substr(1, written.size() - 2);
    std::string out;
    out.reserve(written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '^' && i + 1 < written.size()) {
            const char next = written[i + 1];
            if (next == '\'' || next == '^' || next == 'n') {
                out += next == '\'' ? '"' : next == 'n' ? '\n' : '^';
                ++i;
                continue;
            }
        }
        out += written[i];
    }
    return out;
}

std::vector<std::string> read_parameter_values(std::string_view written) {
    std::vector<std::string> values;
    for (const std::string_view value : text::split_outside_quotes(written, ','))
        values.push_back(read_parameter_value(value));
    return values;
}

std::string write_parameter_value(std::string_view text) {
    std::string out;
    bool quote = false;
    for (const char c : text) {
        if (c == '^') {
            out += "^^";
        } else if (c == '"') {
            out += "^'";
        } else if (c == '\n') {
            out += "^n";
        } else if (c != '\r') {
            out += c;
            quote = quote || c == ',' || c == ';' || c == ':';
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

}  // namespace quorvane::ical
