#pragma once
// What the RFC 3339 and RFC 2822 readers share: the date errors both report and the validated local
// date and time that both turn into an instant. Private to platform/text.

#include <cstdint>
#include <expected>
#include <string_view>

#include "quorvane/text/civil.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::text::civil {

inline constexpr std::string_view invalid_date = "invalid calendar date";
inline constexpr std::string_view invalid_time = "invalid time of day";
inline constexpr std::string_view invalid_offset = "invalid time zone offset";
inline constexpr std::string_view out_of_range = "date-time out of range";

// A validated local date and time of day with its offset from UTC (local minus UTC).
struct LocalDateTime {
    Date date;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;  // 60 is allowed here and lands on the next minute, as in POSIX time
    std::uint32_t nanoseconds = 0;
    std::int64_t offset_seconds = 0;
};

[[nodiscard]] inline std::expected<Instant, DateError> to_instant(const LocalDateTime& local) {
    const std::int64_t seconds = days_from_civil(local.date) * seconds_per_day + local.hour * 3'600 +
                                 local.minute * 60 + local.second - local.offset_seconds;
    auto instant = Instant::from_unix(seconds, local.nanoseconds);
    if (!instant) return std::unexpected(DateError{std::string(out_of_range)});
    return *instant;
}

}  // namespace quorvane::text::civil
