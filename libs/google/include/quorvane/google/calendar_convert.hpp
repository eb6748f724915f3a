#pragma once
// Google Calendar events and iCalendar text, both ways.
//
// Reading (calendar_lines.cpp): one Google event resource becomes the content lines of one VEVENT.
// A series crosses the calendar interface as one VCALENDAR: the master (or single event) first,
// then every detached instance of the series as a further VEVENT with the same UID; a cancelled
// instance is written as a cancelled occurrence. A recurring start that cannot be written with its
// zone is refused rather than moved, and only single RRULE, RDATE, EXDATE and EXRULE texts are
// copied into the event.
//
// Writing (calendar_body.cpp): iCalendar text holding one VEVENT becomes the JSON body of a Google
// event. Google keeps less than iCalendar can say, so content it cannot hold is refused with a label
// naming the problem, never dropped: detached exceptions, attachments, delegated attendance, more
// than five reminders or one earlier than four weeks before the start, properties outside a fixed
// list, zones outside the time-zone database.

#include <quorvane/contracts/participants.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/ical/document.hpp>
#include <quorvane/ical/time_zone.hpp>
#include <quorvane/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::google::calendar {

using contracts::ProviderError;

// The colour of a calendar-list entry without one: Google's own default blue.
inline constexpr std::string_view default_colour = "#4285F4";
// Google keeps popup reminders of at most four weeks before the start, and at most five of them.
inline constexpr std::uint64_t max_reminder_minutes = 40320;
inline constexpr std::size_t max_reminders = 5;

// --- Google event to VEVENT lines ---

// The VEVENT content lines (no BEGIN/END, no line ends, never folded) of one event resource,
// written with the series `uid`, the calendar's default reminders (used when the event asks for
// them) and its zone (for an all-day rule's end). Failures, the first one ending the conversion:
//   Invalid "Incomplete Google response"   a start, end or original start without a usable date or
//                                          time; an organizer or attendee without an address
//   Invalid "Invalid Google calendar date", "Invalid Google calendar time"
//   Invalid "Invalid Google attendee"      an address holding NUL, CR or LF
//   Invalid "Invalid Google recurrence"    a recurrence element that is not one single rule line
//   Invalid "Invalid Google all-day recurrence end", "Unknown Google all-day recurrence timezone"
//   Invalid "Invalid Google reminder"      a popup minutes value outside 0..40320
//   Unsupported "Google recurrence with an unrecognized timezone",
//               "Google recurrence starting in the second occurrence of a daylight-saving overlap"
[[nodiscard]] std::expected<std::vector<std::string>, ProviderError> event_lines(
    const json::Value& event, std::string_view uid, std::span<const json::Value> default_reminders,
    const std::optional<std::string>& default_zone);

// One DTSTART, DTEND or RECURRENCE-ID line of a Google start or end object: a date, a wall-clock
// time of its zone when the zone writes the instant back exactly, else UTC. `recurring` (only for
// the DTSTART of a series) turns the UTC fallback into a refusal, since the series' later
// occurrences would move by the zone's changes.
[[nodiscard]] std::expected<std::string, ProviderError> time_property(std::string_view name,
                                                                      const json::Value& value,
                                                                      bool recurring);

// A zone of the database by its name, or by Google's "GMT+hh:00" form as the matching Etc zone
// (whose sign is inverted: GMT+05:00 is Etc/GMT-5).
[[nodiscard]] std::optional<ical::TimeZone> zone_by_name(std::string_view name);

// Text for a quoted parameter value (RFC 6868 caret escapes; CR dropped).
[[nodiscard]] std::string param_text(std::string_view text);

// The address unchanged, or Invalid "Invalid Google attendee" when it holds NUL, CR or LF.
[[nodiscard]] std::expected<std::string_view, ProviderError> checked_address(std::string_view address);

// --- VEVENT text to Google event body ---

struct EventBody {
    std::string uid;
    json::Value body;  // always holds "attendees" (array) and "reminders" with "overrides" (array)
};

// The UID and Google body of a text holding one VEVENT. Failures: the parser's own; Unsupported
// "Editing or importing a Google series with detached exceptions", "Adding calendar attachments
// through Google Drive", "Delegated Google attendance", "Google supports up to five reminders within
// four weeks", "This calendar property cannot be represented by Google safely", "Writing a non-IANA
// Google timezone".
[[nodiscard]] std::expected<EventBody, ProviderError> event_body(std::string_view text);

// {"date"} for an all-day event, else {"dateTime" in UTC with "+00:00", "timeZone"}.
[[nodiscard]] std::expected<json::Value, ProviderError> event_time(const ical::IcalEvent& event,
                                                                   text::Instant instant);
[[nodiscard]] std::expected<json::Value, ProviderError> attendee_json(const contracts::Attendee& attendee);
[[nodiscard]] json::Value reminder_overrides(std::span<const contracts::Reminder> reminders);

}  // namespace quorvane::google::calendar
