#pragma once
// Checking and repairing what a destination server did with a transferred calendar event.
//
// Extras: every event property the event model does not cover, written as one canonical line,
// so that a transfer can require each of the source's lines to reappear at the destination
// (CalendarDocument::transfer_extras). Conference restore: the CONFERENCE (RFC 7986 section 5.11)
// and X-VANTREL-MEET-ROOM lines that a writer dropped are copied back, as raw text, from a
// source document (CalendarDocument::restore_conference_properties). Comparison: whether the
// destination's copy is the same event as far as a user can tell (transfer_matches).

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/contracts/participants.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/document.hpp"
#include "quorvane/ical/edits.hpp"
#include "quorvane/ical/reader.hpp"

namespace quorvane::ical::transfer {

// The logical lines directly inside one VEVENT of a text. A component nested in the event (a
// VALARM) is one entry whose text is its name and whose range covers it from BEGIN to END.
struct EventLines {
    std::vector<edits::Line> lines;
    std::size_t end_offset = 0;  // where the event's END:VEVENT line starts
    friend bool operator==(const EventLines&, const EventLines&) = default;
};

// The lines of the n-th VEVENT (from 0) opened directly inside the VCALENDAR. BEGIN: and END:
// and the component names after them are matched in any letter case, as parse matches them.
// Failures are Invalid:
//   "Invalid calendar nesting for edit"       an END: that does not close the innermost component
//   "Calendar component not found for edit"   the text ends before that event's END:VEVENT
[[nodiscard]] std::expected<EventLines, contracts::ProviderError> event_lines(std::string_view text,
                                                                              std::size_t n);

// Appends the extra lines of `component` and of its sub-components to `lines`:
//   key "/" NAME ";" parameters ":" value
// with the parameters as NAME=value (NAME= when valueless) sorted by their bytes and joined with
// ";", a VALUE parameter that names the property's default type left out, a CATEGORIES or
// RESOURCES list written as one line per value, and a GEO value as its two numbers in their
// shortest form ("38.90;-77.01" as "38.9;-77.01"), and an INTEGER as its number in plain decimal
// ("PRIORITY:09" as "PRIORITY:9"). DTSTAMP, CREATED, LAST-MODIFIED and SEQUENCE are
// bookkeeping a server rewrites at will and never listed, and neither are CLASS:PUBLIC and
// PRIORITY:0 without parameters, the defaults a JSCalendar store leaves out. Unless `nested`, the properties
// the event model covers are left out too (UID, DTSTART, DTEND, DURATION, RRULE, RDATE, EXDATE, STATUS,
// TRANSP, ATTACH, SUMMARY, LOCATION, ATTENDEE, ORGANIZER, DESCRIPTION, RECURRENCE-ID). A sub-component's key
// is the enclosing key,
// "/" and its name.
void event_extras(const Component& component, std::string_view key, bool nested,
                  std::vector<std::string>& lines);

// The JSON comparison text of each attendee, in the order given.
[[nodiscard]] std::vector<std::string> attendee_texts(std::span<const contracts::Attendee> attendees);

// One canonical comparison text per event, in document order: a compact JSON array of uid,
// title, description without trailing CR and LF, location, start, end, all_day, recurrence_id,
// cancelled, organizer, sorted attendee texts, reminders, status, transparency, meeting link,
// attachments, recurrence (rule parts sorted, dates sorted) and tz. Fails with the metadata
// failure that parse stored in an event.
[[nodiscard]] std::expected<std::vector<std::string>, contracts::ProviderError> transfer_model(
    std::span<const IcalEvent> events);

// Whether every line of `source` occurs in `destination`; counts are not compared.
[[nodiscard]] bool extras_contained(std::span<const std::string> source,
                                    std::span<const std::string> destination);

// Whether `destination` holds the same events as `source`: both parsed with UTC for floating times
// (source first) and with every component, property and parameter name read in ASCII upper case,
// their transfer models equal, and every extra line of the source present at the destination.
// Events are paired by UID and RECURRENCE-ID: series in the order their UIDs first appear, each
// master first and its overrides by RECURRENCE-ID. Tolerated: the letter case of names (values
// still count), the order of a series' overrides and master, attendee order, a rule written in
// another form with the same meaning (parts in any order, list values as sets, INTERVAL=1 and
// WKST=MO given or not, UNTIL as the instant it stands for, a DATE as the end of that day on the
// start's clock), a list split over lines, a VALUE naming the default type, an INTEGER in another
// spelling of its number ("09" for 9), the JSCalendar defaults above, date order, the zone an
// instant is written in (DTSTART's own TZID still counts), a TZID on the dates of an all-day event
// (RFC 5545 forbids it; a writer leaves it out), DURATION for an equivalent DTEND, trailing line
// breaks of DESCRIPTION, parameter order, the bookkeeping properties, and properties the
// destination adds. Parse failures, the destination's extras failure, a stored metadata failure
// and, once the models match, the source's extras failure are returned as they came.
[[nodiscard]] std::expected<bool, contracts::ProviderError> transfer_matches(std::string_view source,
                                                                             std::string_view destination);

// A text read as transfer_matches reads it: UTC for floating times, every component, property and
// parameter name in ASCII upper case, so that a server's other spelling of a name is the same name, and
// the dates of all-day events without a TZID. The failures of parse.
[[nodiscard]] std::expected<CalendarDocument, contracts::ProviderError> parse_for_comparison(
    std::string_view text);

// Whether `stored` holds the task calendar `sent`: both read by task::parse_task, and every extra
// line (event_extras with `nested`, so every property and sub-component counts, bookkeeping and
// the defaults a store may omit excepted) of each component of `sent` present in `stored`, names in
// any letter case. The calendar's own properties (METHOD, PRODID) are not compared. For a write
// that meets an existing resource: the server holds our task exactly when this is true.
[[nodiscard]] bool tasks_match(std::string_view sent, std::string_view stored);

// The failure transfer_matches gives for `source` whatever the destination holds: its parse failure,
// a metadata failure stored in one of its events (an alarm other than DISPLAY, a trigger in days,
// an attendee that is not mailto and the like) or its extras failure. A copy of such a source could
// never be verified, so a caller refuses it before writing anything.
[[nodiscard]] std::expected<void, contracts::ProviderError> transfer_refusal(std::string_view source);

}  // namespace quorvane::ical::transfer
