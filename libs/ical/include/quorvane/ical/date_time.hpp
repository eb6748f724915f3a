#pragma once
// How a DATE or DATE-TIME value of an iCalendar property (DTSTART, DTEND, DUE, RECURRENCE-ID,
// RDATE, EXDATE, COMPLETED) becomes a UTC instant or a wall-clock time and back, and how parameter
// values are read and written.
//
// A value ending in "Z" is UTC. Otherwise it is a wall-clock time in the zone of its TZID
// parameter (Windows zone names translated first), or in the caller's default zone when there is
// no TZID; a DATE is midnight of that day. A wall-clock time that the zone skips (clocks going
// forward) is refused; one that occurs twice (clocks going back) is the earlier instant.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/property.hpp"
#include "quorvane/ical/time_zone.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical {

// Resolves the property's value, or one comma-separated value of a multi-valued property passed
// as `value` with that property's parameters. Failures are Invalid:
//   "Invalid iCalendar date or timestamp"  not ASCII, or not 8, 15 or 16 characters ending in Z
//   "Invalid iCalendar date"               8 characters that are not a YYYYMMDD date
//   "Invalid iCalendar timestamp"          not YYYYMMDDTHHMMSS (with optional Z)
//   "Unsupported iCalendar timezone"       the TZID names no zone of the database
// A wall-clock time is read as RFC 5545 section 3.3.5 says (TimeZone::from_local): a repeated time
// is its first occurrence, a skipped one moves forward by the gap. A date or time that is valid on
// its zone's clock but lies outside the years 0000 to 9999 once converted to UTC is refused like a
// malformed value of its kind.
[[nodiscard]] std::expected<text::Instant, contracts::ProviderError> parse_date_time(
    const Property& property, const TimeZone& default_zone);
[[nodiscard]] std::expected<text::Instant, contracts::ProviderError> parse_date_time(
    const Property& property, std::string_view value, const TimeZone& default_zone);

// A DATE or DATE-TIME value as written, before any zone applies.
struct DateTimeValue {
    enum class Form {
        Date,   // YYYYMMDD; `seconds` is its midnight
        Local,  // YYYYMMDDTHHMMSS, on the clock of its TZID (or floating)
        Utc,    // YYYYMMDDTHHMMSSZ; `seconds` are Unix seconds
    };
    Form form = Form::Local;
    std::int64_t seconds = 0;  // local seconds (see time_zone.hpp)
    friend bool operator==(const DateTimeValue&, const DateTimeValue&) = default;
};

// Reads one value of the three forms, "T" and "Z" in upper case; nullopt when it is none of them or
// names no valid date or time of day. A second of 60 (a leap second, which the zone database does
// not count) is read as second 59, so that a rule or a stamp that names one still stands.
[[nodiscard]] std::optional<DateTimeValue> read_date_time_value(std::string_view text);

// Local seconds as YYYYMMDD (the date they fall on) and as YYYYMMDDTHHMMSS. Years after 9999 are
// written with as many digits as they need.
[[nodiscard]] std::string format_local_date(std::int64_t local_seconds);
[[nodiscard]] std::string format_local_date_time(std::int64_t local_seconds);

// The first TZID parameter's value without the double quotes at either end, translated from a
// Windows zone name when it is one, or cut to its zone when it is a vendor-prefixed name
// ("/mozilla.org/20050126_1/Europe/Berlin", the form Thunderbird, Evolution and libical write:
// a leading "/", then the tail after any "/" that the zone database names, the longest one first);
// nullopt when there is no TZID or the first one has no value. The view points into the property
// or into constant text.
[[nodiscard]] std::optional<std::string_view> tzid_parameter(const Property& property);

// The value of the first parameter with exactly this name, without the double quotes at either end
// and with RFC 6868 caret escapes decoded (^' to ", ^^ to ^, ^n to a line feed; any other caret
// stays). nullopt when there is no such parameter or the first one has no value.
[[nodiscard]] std::optional<std::string> parameter_text(const Property& property, std::string_view name);

// A parameter value as written (RFC 5545 section 3.2) as the text it stands for: the double quotes
// around a quoted value removed, once, and RFC 6868 caret escapes decoded as parameter_text does.
[[nodiscard]] std::string read_parameter_value(std::string_view written);

// A parameter's list of values as written, split at the commas outside double quotes, each read as
// read_parameter_value reads it: "a","b" holds two values, "a,b" one.
[[nodiscard]] std::vector<std::string> read_parameter_values(std::string_view written);

// Text as a parameter value is written: a caret, a double quote and a line feed as RFC 6868 escapes
// (^^, ^' and ^n), carriage returns dropped, and the whole in double quotes when it holds ",", ";"
// or ":". read_parameter_value gives the text back.
[[nodiscard]] std::string write_parameter_value(std::string_view text);

}  // namespace quorvane::ical
