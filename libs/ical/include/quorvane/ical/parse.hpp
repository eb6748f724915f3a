#pragma once
// Reading and validating one iCalendar resource into a CalendarDocument.

#include <cstddef>
#include <expected>
#include <string_view>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/document.hpp"
#include "quorvane/ical/time_zone.hpp"

namespace quorvane::ical {

// Resources above this size are refused before any reading.
inline constexpr std::size_t max_calendar_bytes = 4'194'304;
// Applied to the raw text before the component tree is built, so that hostile nesting costs one
// pass over the lines.
inline constexpr std::size_t max_calendar_depth = 16;
inline constexpr std::size_t max_calendar_components = 4'096;

// Reads one VCALENDAR and builds an IcalEvent for every top-level VEVENT; other components, and
// events nested deeper, are skipped. Component names count in any letter case (BEGIN:Vevent is an
// event); property and parameter names are compared exactly. `default_zone` resolves date and date-time
// values that carry neither TZID nor Z. Embedded VTIMEZONE definitions that match Berlin, London or UTC rules
// are renamed first (embedded_zones.hpp). The first failure ends the call; no partial document:
//   TooLarge (4194304)
//   Invalid "Expected one complete VCALENDAR"       the unfolded text, white space trimmed, does
//                                                   not start with BEGIN:VCALENDAR and end with
//                                                   END:VCALENDAR (in any letter case)
//   Invalid "Calendar component limit exceeded"     deeper than 16 or more than 4096 BEGIN lines
//   Invalid "Invalid calendar nesting"              END with nothing open
//   Invalid "Incomplete calendar nesting"           BEGIN left open
//   Invalid "Invalid iCalendar syntax"              the reader refused the text
//   the embedded-zone failures
//   Invalid "Calendar contains no events"
//   Invalid "Event UID is required", "Event DTSTART is required", "Use either DTEND or DURATION",
//           "DTSTART and DTEND must use the same value type", "DTEND must follow DTSTART",
//           "UNTIL must use the DTSTART value type", "Duplicate event UID and recurrence ID",
//           "Unsupported recurrence timezone"
//   Unsupported "Recurrence dates given as periods" an RDATE with VALUE=PERIOD
//   the failures of parse_date_time, parse_duration and add_span
// A failure of event_metadata is kept in the event instead.
[[nodiscard]] std::expected<CalendarDocument, contracts::ProviderError> parse(std::string_view text,
                                                                              const TimeZone& default_zone);

}  // namespace quorvane::ical
