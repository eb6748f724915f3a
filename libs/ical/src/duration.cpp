#include "quorvane/ical/duration.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <quorvane/text/ascii.hpp>
#include "text_helpers.hpp"

namespace quorvane::ical {
namespace {

using contracts::ProviderError;
using detail::invalid;

constexpr std::string_view malformed = "Invalid event duration";
constexpr std::string_view not_positive = "Event duration must be positive";
constexpr std::string_view duration_overflow = "Event duration overflow";
constexpr std::string_view date_overflow = "Event date overflow";

// Elapsed seconds added to an end are held to what a millisecond count in 64 bits can carry.
constexpr std::int64_t max_elapsed_seconds = 9'223'372'036'854'775;
constexpr std::uint64_t max_days = 2'147'483'647;

// A non-empty run of digits; nullopt when it does not fit in 64 bits.
std::optional<std::uint64_t> to_number(std::string_view run) {
    std::uint64_t n = 0;
    for (char c : run) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The designators that may follow "P", in the only order they may appear. W stands alone.
enum Designator : std::size_t { Day, Hour, Minute, Second, designator_count };

}  // namespace

std::expected<EventSpan, ProviderError> parse_duration(std::string_view text, const TimeZone& zone,
                                                       bool start_is_date) {
    // Every check on the form comes before any number is converted, so a malformed text is
    // reported as such even when it also holds an oversized number.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() != 'P') return invalid(malformed);
    text.remove_prefix(1);
    if (text.empty()) return invalid(not_positive);

    // Week form: digits then "W", nothing else.
    if (text.back() == 'W') {
        const std::string_view run = text.substr(0, text.size() - 1);
        if (run.empty() || !std::all_of(run.begin(), run.end(), text::is_ascii_digit))
            return invalid(malformed);
        const auto weeks = to_number(run);
        if (!weeks || *weeks > std::numeric_limits<std::uint64_t>::max() / 7)
            return invalid(duration_overflow);
        if (*weeks == 0) return invalid(not_positive);
        return EventSpan{EventSpan::Nominal{zone, *weeks * 7, 0}};
    }

    std::array<std::optional<std::string_view>, designator_count> runs{};
    bool in_time = false;
    std::size_t next_allowed = Day;  // designators must come in increasing order
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == 'T') {
            if (in_time || start_is_date) return invalid(malformed);
            in_time = true;
            ++pos;
            if (pos == text.size()) return invalid(malformed);  // "T" must be followed by a time part
            next_allowed = std::max<std::size_t>(next_allowed, Hour);
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size() && text::is_ascii_digit(text[pos]))
            ++pos;
        if (pos == start || pos == text.size()) return invalid(malformed);  // no digits, or no designator
        std::size_t designator = designator_count;
        switch (text[pos]) {
            case 'D':
                designator = in_time ? designator_count : Day;
                break;
            case 'H':
                designator = in_time ? Hour : designator_count;
                break;
            case 'M':
                designator = in_time ? Minute : designator_count;
                break;
            case 'S':
                designator = in_time ? Second : designator_count;
                break;
            default:
                break;
        }
        if (designator == designator_count || designator < next_allowed) return invalid(malformed);
        runs[designator] = text.substr(start, pos - start);
        next_allowed = designator + 1;
        ++pos;
    }

    std::uint64_t days = 0;
    if (runs[Day]) {
        const auto n = to_number(*runs[Day]);
        if (!n) return invalid(duration_overflow);
        days = *n;
    }
    // The parts are never negative, so any intermediate overflow means the total overflows too.
    constexpr std::array<std::int64_t, designator_count> unit_seconds{0, 3'600, 60, 1};
    std::int64_t seconds = 0;
    for (std::size_t d = Hour; d <= Second; ++d) {
        if (!runs[d]) continue;
        const auto n = to_number(*runs[d]);
        if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return invalid(duration_overflow);
        }
        std::int64_t part = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(*n), unit_seconds[d], &part) ||
            __builtin_add_overflow(seconds, part, &seconds)) {
            return invalid(duration_overflow);
        }
    }
    if (days == 0 && seconds == 0) return invalid(not_positive);
    return EventSpan{EventSpan::Nominal{zone, days, seconds}};
}

namespace {

std::expected<text::Instant, ProviderError> add_seconds(text::Instant start, std::int64_t seconds,
                                                        std::uint32_t nanoseconds) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(start.unix_seconds(), seconds, &sum)) return invalid(date_overflow);
    std::uint32_t nanos = start.nanoseconds() + nanoseconds;
    if (nanos >= 1'000'000'000) {
        nanos -= 1'000'000'000;
        if (__builtin_add_overflow(sum, 1, &sum)) return invalid(date_overflow);
    }
    const auto end = text::Instant::from_unix(sum, nanos);
    if (!end) return invalid(date_overflow);
    return *end;
}

std::expected<text::Instant, ProviderError> add_nominal(text::Instant start, const EventSpan::Nominal& span) {
    text::Instant moved = start;
    if (span.days != 0) {
        if (span.days > max_days) return invalid(date_overflow);
        // The wall clock keeps its time of day; only the date moves. A day that lands in a skipped
        // hour is read as any such time is (RFC 5545 section 3.3.5): moved forward by the gap.
        const std::int64_t local =
            span.zone.local_seconds(start) + static_cast<std::int64_t>(span.days) * 86'400;
        if (local > text::Instant::max_unix_seconds) return invalid(date_overflow);
        const auto instant = text::Instant::from_unix(span.zone.from_local(local), start.nanoseconds());
        if (!instant) return invalid(date_overflow);
        moved = *instant;
    }
    if (span.seconds > max_elapsed_seconds || span.seconds < -max_elapsed_seconds) {
        return invalid(duration_overflow);
    }
    return add_seconds(moved, span.seconds, 0);
}

}  // namespace

std::expected<text::Instant, ProviderError> add_span(text::Instant start, const EventSpan& span) {
    if (const auto* exact = std::get_if<EventSpan::Exact>(&span.form)) {
        if (exact->nanoseconds >= 1'000'000'000) return invalid(date_overflow);
        return add_seconds(start, exact->seconds, exact->nanoseconds);
    }
    return add_nominal(start, std::get<EventSpan::Nominal>(span.form));
}

}  // namespace quorvane::ical
