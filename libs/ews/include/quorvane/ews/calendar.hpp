#pragma once
// Exchange calendar items and iCalendar text. An item is one event or one whole recurring series;
// its iCalendar form is its MIME content. Items this program writes also carry the text itself in
// the "Canonical" property and the UID in "Uid", so a later read gives back what Exchange's own
// fields cannot hold (conference lines) and a later write finds the item again.
//
// Writing fills Exchange's visible fields from the resource's master event (the event without a
// RECURRENCE-ID): subject, body, times, reminder, free/busy state, attendees, the recurrence
// pattern and the time zone. A rule Exchange cannot express is refused, never approximated.
// Everything here is pure: XML fragments of the EWS types namespace (prefix t:), no requests.

#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/participants.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/ical/document.hpp>
#include <quorvane/ical/metadata.hpp>
#include <quorvane/text/instant.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ews::calendar {

using contracts::ProviderError;

// A stored "Canonical" text above this size is refused rather than parsed.
inline constexpr std::size_t max_canonical_bytes = 4'194'304;

// The UID shared by every event of one calendar resource (a master and its exceptions). Invalid
// "Calendar resource has no event", "Calendar resource contains mixed UIDs", or the parser's failure.
[[nodiscard]] std::expected<std::string, ProviderError> parse_calendar_resource(std::string_view text);

// The iCalendar text of a CalendarItem read with its MIME content and the program's properties:
// the MIME content as UTF-8 text, with the conference lines of a stored "Canonical" text put back.
//   Invalid "Expected an Exchange appointment"      the element is not a CalendarItem
//   Invalid "Exchange calendar is not UTF-8"
//   Invalid "Stored calendar metadata exceeds the limit"
//   the MIME reader's, the resource check's and the iCalendar parser's failures
[[nodiscard]] std::expected<std::string, ProviderError> ical_from_item(const xml::Node& item);

// The first event without a RECURRENCE-ID, or nullptr.
[[nodiscard]] const ical::IcalEvent* master(const ical::CalendarDocument& document);

// The inner XML of a new CalendarItem: MIME content, subject, body, reminder, the "Uid" and
// "Canonical" properties, UID, times, all-day flag, free/busy state, location, attendees,
// recurrence and time zones, in the order Exchange's schema gives them.
//   Invalid "Appointment master is missing"
//   Unsupported "This time zone has no Exchange mapping"
//   the parser's, the metadata's and the recurrence conversion's failures
[[nodiscard]] std::expected<std::string, ProviderError> calendar_item_xml(std::string_view ical,
                                                                          std::string_view uid);

// At most this many addresses go into one GetUserAvailability request.
inline constexpr std::size_t availability_batch = 100;

// The GetUserAvailabilityRequest body for the concatenated MailboxData entries and a window written
// "%Y-%m-%dT%H:%M:%S" in UTC; asked in UTC, detailed, merged in 30 minutes, conflicts included.
[[nodiscard]] std::string availability_request(std::string_view mailboxes, std::string_view start,
                                               std::string_view end);

// A time of an availability answer: trailing "Z"s removed, one added, read as RFC 3339; Invalid
// "Invalid availability date" otherwise (so a time with a numeric offset fails).
[[nodiscard]] std::expected<text::Instant, ProviderError> availability_time(std::string_view text);

// The busy intervals of each of `count` addresses in a GetUserAvailability answer, in the order asked:
// every CalendarEvent whose BusyType is not "Free", as the server reports it. Invalid "Incomplete
// Exchange availability response", or the first address's refusal, or a time's failure.
[[nodiscard]] std::expected<std::vector<std::vector<contracts::DateRange>>, ProviderError>
availability_answer(std::string_view answer, std::size_t count);

}  // namespace quorvane::ews::calendar

namespace quorvane::ews::calendar_write {

using contracts::ProviderError;

// "MO" .. "SU" to "Monday" .. "Sunday"; anything else Invalid "Unsupported recurrence weekday".
[[nodiscard]] std::expected<std::string_view, ProviderError> weekday(std::string_view code);
// "1" .. "4" and "-1" to "First" .. "Fourth" and "Last"; anything else Invalid "Unsupported
// recurrence week index".
[[nodiscard]] std::expected<std::string_view, ProviderError> week_index(std::string_view text);

// The Recurrence element for the event's RRULE; none when it has no RRULE (RDATE and EXDATE never
// reach Exchange's pattern). The pattern's dates are those of the event's own zone (UTC without one).
[[nodiscard]] std::expected<std::optional<std::string>, ProviderError> recurrence(
    const ical::IcalEvent& event);

// LegacyFreeBusyStatus: "Free" for a transparent event, else "Tentative" for a tentative one, else
// "Busy" (a cancelled event too).
[[nodiscard]] std::string_view free_busy(const ical::EventMetadata& metadata);

// An instant as Exchange is sent it: RFC 3339 in UTC written with "+00:00", never "Z".
[[nodiscard]] std::string exchange_time(text::Instant instant);

// The Windows zone name of the event's DTSTART zone, or of UTC without one; Unsupported "This time
// zone has no Exchange mapping" when the zone has none.
[[nodiscard]] std::expected<std::string, ProviderError> windows_zone(const ical::IcalEvent& event);

// One attendee: <t:Attendee><t:Mailbox>[<t:Name>name</t:Name>]<t:EmailAddress>..</t:EmailAddress>...
[[nodiscard]] std::string attendee(const contracts::Attendee& attendee);
// The attendees of one group in list order: optional ones, or every other role.
[[nodiscard]] std::string attendee_list(std::span<const contracts::Attendee> attendees, bool optional);

// The SetItemField and DeleteItemField elements that bring an item written from `existing` in line
// with `updated`: the plain fields always, attendees, recurrence and time zones only when changed.
[[nodiscard]] std::expected<std::string, ProviderError> updates(const ical::IcalEvent& updated,
                                                                const ical::IcalEvent& existing);

}  // namespace quorvane::ews::calendar_write

namespace quorvane::ews::calendar_occurrences {

using contracts::ProviderError;

// The text with only its master events, without their EXDATE lines: events that carry a
// RECURRENCE-ID and events left open at the end are dropped; every line written ends with CR LF.
// Expanding the result counts every instance of the pattern at its place, moved or removed ones too.
[[nodiscard]] std::string master_only(std::string_view text);

// Whether an exception equals its counterpart in summary, description, location, times, all-day
// flag, DTSTART zone, status, transparency, reminders and attendees. The first event's kept
// metadata failure, then the second's, is returned once the plain fields are equal.
[[nodiscard]] std::expected<bool, ProviderError> same(const ical::IcalEvent& exception,
                                                      const ical::IcalEvent& counterpart);

// The 1-based position of the instance at `recurrence_id` in the expansion of a master-only
// document. Invalid "Missing recurring master", "Occurrence does not belong to the recurrence", or
// the expansion's failure.
[[nodiscard]] std::expected<std::uint32_t, ProviderError> instance_index(
    const ical::CalendarDocument& masters, text::Instant recurrence_id);

}  // namespace quorvane::ews::calendar_occurrences
