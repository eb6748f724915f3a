#pragma once
// A UTC instant of whole seconds plus nanoseconds, and its RFC 3339 text forms.
// Seconds are a signed 64-bit count from 1970-01-01T00:00:00Z, so years such as 1601 and
// 9999 fit; a nanosecond count in 64 bits would not reach them. The supported range is the
// years 0000 to 9999, which is what four-digit RFC 3339 years can express.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::text {

class Instant {
  public:
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z in Unix seconds.
    static constexpr std::int64_t min_unix_seconds = -62167219200;
    static constexpr std::int64_t max_unix_seconds = 253402300799;

    constexpr Instant() = default;  // the Unix epoch

    // Fails (nullopt) when outside the years 0000 to 9999 or when nanoseconds >= 1e9.
    [[nodiscard]] static std::optional<Instant> from_unix(std::int64_t seconds,
                                                          std::uint32_t nanoseconds = 0);
    [[nodiscard]] static std::optional<Instant> from_system(std::chrono::system_clock::time_point tp);

    [[nodiscard]] constexpr std::int64_t unix_seconds() const { return seconds_; }
    [[nodiscard]] constexpr std::uint32_t nanoseconds() const { return nanos_; }

    // Shifts by a signed duration; nullopt when the result leaves the supported range.
    [[nodiscard]] std::optional<Instant> plus(std::chrono::nanoseconds delta) const;
    // this - other, saturating at the limits of std::chrono::nanoseconds (about 292 years).
    [[nodiscard]] std::chrono::nanoseconds minus(Instant other) const;

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

  private:
    constexpr Instant(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;  // 0 .. 999'999'999
};

// Why an RFC 3339 or RFC 2822 text was refused; `message` is a short English sentence.
struct DateError {
    std::string message;
    friend bool operator==(const DateError&, const DateError&) = default;
};

// RFC 3339 date-time with any offset ("Z", "z" or +hh:mm / -hh:mm), converted to UTC.
// The date and time are separated by "T" or "t"; a fraction of 1 to 9 digits is allowed.
[[nodiscard]] std::expected<Instant, DateError> parse_rfc3339(std::string_view text);

// UTC with "Z"; the fraction is written only when it is not zero, with 3, 6 or 9 digits:
// the fewest of those that hold it exactly. Example: 1601-01-01T00:00:00.5Z is written
// "1601-01-01T00:00:00.500Z".
[[nodiscard]] std::string format_rfc3339(Instant instant);

// RFC 2822 date-time (section 3.3, with the obsolete forms of section 4.3): optional day name
// and comma, day, month name, year, hh:mm[:ss], zone as +hhmm/-hhmm or an obsolete name
// (UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT, military letters). This covers the HTTP
// date of RFC 9110 ("Sun, 06 Nov 1994 08:49:37 GMT").
[[nodiscard]] std::expected<Instant, DateError> parse_rfc2822(std::string_view text);

// GoogleTest finds these by argument-dependent lookup, so failed assertions show the RFC 3339
// text of an instant and the message of an error instead of raw bytes.
void PrintTo(const Instant& instant, std::ostream* out);
void PrintTo(const DateError& error, std::ostream* out);

}  // namespace quorvane::text
