#pragma once
// The length of an event (RFC 5545 DURATION values, section 3.3.6) and how it is added to a start.
//
// Whole days are calendar days: P1D ends at the same wall-clock time on the next day, 23 or 25
// hours later across a daylight-saving change, while PT24H is always 24 hours of elapsed time.
// That is why a span read from text keeps the zone in which its days are counted.

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/time_zone.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical {

struct EventSpan {
    // Elapsed time: seconds + nanoseconds / 1e9, so minus half a second is {-1, 500'000'000}.
    struct Exact {
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;  // 0 .. 999'999'999
        friend bool operator==(const Exact&, const Exact&) = default;
    };
    // Calendar days on the wall clock of `zone`, then `seconds` of elapsed time.
    struct Nominal {
        TimeZone zone = TimeZone::utc();
        std::uint64_t days = 0;
        std::int64_t seconds = 0;
        friend bool operator==(const Nominal&, const Nominal&) = default;
    };

    std::variant<Exact, Nominal> form;
    friend bool operator==(const EventSpan&, const EventSpan&) = default;
};

// Reads a DURATION value ("P1W", "+P1DT2H30M", "PT15M") whose days count in `zone`; always gives
// the Nominal form. Negative durations are refused, and so is any time part when the event starts
// on a date (an all-day event lasts whole days). Failures are Invalid:
//   "Invalid event duration"           malformed, negative, or a time part with a date start
//   "Event duration must be positive"  "P" alone, or days and seconds both zero
//   "Event duration overflow"          a number or the total of seconds beyond 64 bits
[[nodiscard]] std::expected<EventSpan, contracts::ProviderError> parse_duration(std::string_view text,
                                                                                const TimeZone& zone,
                                                                                bool start_is_date);

// The instant `span` after `start`. Failures are Invalid:
//   "Event duration overflow"                   more than 9,223,372,036,854,775 seconds either way
//   "Event date overflow"                       more than 2,147,483,647 days, or an end outside
//                                               the years 0000 to 9999
// The wall-clock time that whole days lead to is read as RFC 5545 section 3.3.5 says: a time that
// occurs twice takes the earlier instant, a skipped one moves forward by the gap.
[[nodiscard]] std::expected<text::Instant, contracts::ProviderError> add_span(text::Instant start,
                                                                              const EventSpan& span);

}  // namespace quorvane::ical
