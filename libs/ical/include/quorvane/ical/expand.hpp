#pragma once
// Turning parsed events into the concrete instances that overlap a time range: every occurrence
// of each recurring series, single events, and the detached instances (overrides, RFC 5545
// section 3.8.4.4) that replace occurrences of their series.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/document.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical {

// One instance of an event.
struct Occurrence {
    std::string uid;
    std::string title;
    // The RECURRENCE-ID line naming this instance, written with the series' template (the master's
    // when the master is among the events); absent for an event that neither recurs nor overrides.
    std::optional<std::string> recurrence_id_line;
    std::size_t event_index = 0;  // position of the source event in the list given to expand
    text::Instant recurrence_id;  // the override's RECURRENCE-ID, otherwise the instance's start
    text::Instant start;
    text::Instant end;  // start plus the event's span
    friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

// The instances of `events` that overlap [range_start, range_end), sorted by start; instances
// with equal starts keep the order in which they were produced (event order, then series order).
// An instance overlaps when it starts before range_end and ends after range_start; an instance of
// zero length counts when it starts inside the range. Cancelled events give no instances; a
// cancelled override still removes the occurrence it replaces. The first failure ends the call,
// and no partial list is returned:
//   Invalid "Invalid occurrence range or limit"                   limit 0, or range_end <= range_start
//   Unsupported "Range overrides or legacy EXRULE recurrence"     any event, cancelled or not, with
//                                                                 EXRULE or RECURRENCE-ID;RANGE
//   Invalid "Event duration overflow"                             a span too long to look back over
//   Invalid "Occurrence range overflow"                           a negative span moves the look-back
//                                                                 bound past the year 9999
//   Invalid "Unsupported recurrence rule or date"                 the recurrence set is refused
//   Invalid "Recurrence limit reached; request a smaller range"   one series fills its cap
//                                                                 (limit + 64 + overrides, at most
//                                                                 65535) inside the range
//   Invalid "Occurrence limit reached; request a smaller range"   more than `limit` instances
//   the failures of add_span                                      an instance's end
[[nodiscard]] std::expected<std::vector<Occurrence>, contracts::ProviderError> expand(
    std::span<const IcalEvent> events, text::Instant range_start, text::Instant range_end,
    std::uint16_t limit);

// GoogleTest prints an occurrence readably.
void PrintTo(const Occurrence& occurrence, std::ostream* out);

}  // namespace quorvane::ical
