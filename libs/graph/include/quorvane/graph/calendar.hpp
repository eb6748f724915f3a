#pragma once
// Graph calendars and events as the provider reads them, without a request: a calendar object as
// the shared calendar record, and an event object as iCalendar text. The converter writes a fixed,
// small set of properties, all times in UTC (every read asks Graph for UTC and anything else is
// refused): never a recurrence rule, a recurrence id, a time-zone block, attachments or a time
// stamp. An occurrence or exception of a series is written as a standalone event with a mark line,
// so that an export can refuse it instead of copying one piece of a series.

#include "quorvane/graph/transport.hpp"

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/text/instant.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::graph::calendar {

// The single-value extended property in which Graph keeps the iCalendar UID this system gives an
// event, and the expansion that asks for it with an event.
inline constexpr std::string_view uid_property_id =
    "String {1c14a315-3cc3-4cf1-a6a2-d30f9d1beceb} Name QuorvaneCalendarUid";
[[nodiscard]] std::string uid_property_expansion();
// The state store key of the UID kept for an event this system created: the delta query cannot
// expand the extended property, so the creation records it and the synchronisation reads it.
[[nodiscard]] inline std::string uid_state_key(std::string_view event_id) {
    return "calendar-uid:" + std::string(event_id);
}

// The line that marks an occurrence or exception of a recurring series.
inline constexpr std::string_view occurrence_mark = "X-QUORVANE-GRAPH-OCCURRENCE:";
inline constexpr std::string_view default_colour = "#2f6db5";
// The longest reminder Outlook offers: four weeks.
inline constexpr std::uint64_t max_reminder_minutes = 40320;

// One calendar of a listing; Invalid without a non-empty "id" and "name".
[[nodiscard]] std::expected<contracts::RemoteCalendar, ProviderError> calendar_from_json(
    contracts::LocalId account, const json::Value& value);
// True exactly for the JSON string "seriesMaster".
[[nodiscard]] bool is_series_master(const json::Value& type);

// One event as the shared event record: its reference with its change key, its UID (the extended
// property's, else "iCalUId") and one VCALENDAR with one VEVENT, checked by the iCalendar parser.
[[nodiscard]] std::expected<contracts::RemoteEvent, ProviderError> calendar_event(contracts::LocalId account,
                                                                                  const json::Value& event);
// The event's description: an HTML body as its text, any other body as it is.
[[nodiscard]] std::expected<std::string, ProviderError> event_description(const json::Value& event);

// A Graph date-time object in UTC ("timeZone" "UTC" or "Etc/UTC", "dateTime" of the form
// 2024-03-01T10:00:00 with an optional fraction); Invalid otherwise.
[[nodiscard]] std::expected<text::Instant, ProviderError> utc_date_time(const json::Value& value);
// "DTSTART;VALUE=DATE:20240301" for an all-day event, else "DTSTART:20240301T100000Z" (the fraction
// dropped).
[[nodiscard]] std::string date_property(std::string_view name, bool all_day, text::Instant instant);
// A window bound as the calendar view takes it and the calendar cursors keep it: RFC 3339 with the
// offset +00:00 (never Z) and a fraction of 3, 6 or 9 digits only when the instant has one.
[[nodiscard]] std::string window_text(text::Instant instant);

// RFC 5545 section 3.3.11 TEXT escaping; a CR is dropped.
[[nodiscard]] std::string escape_text(std::string_view text);
// RFC 6868 caret encoding of a parameter value; a CR is dropped.
[[nodiscard]] std::string escape_param(std::string_view text);

}  // namespace quorvane::graph::calendar
