#pragma once
// Conversion between iCalendar component trees (RFC 5545) and JSCalendar objects (RFC 8984), as the
// workspace server stores events. One event series (a master VEVENT and its overrides) becomes one
// "Event" object; overrides become "recurrenceOverrides" patches, RDATE entries empty patches and
// EXDATE entries {"excluded": true}.
//
// Nothing is dropped on the way in. What JSCalendar has no member for is kept under the object's
// "iCalendar" member so that the way back writes it again:
//   "convertedProperties"  per converted JSCalendar member ("start", "duration", "recurrenceId",
//                          "title", ...): {"parameters": {NAME: value or null}} with the iCalendar
//                          parameters the member does not express (TZID among them), and for
//                          "duration" "property": "DTEND" when the source gave an end, not a length
//   "props"                every other property as a jCal array (RFC 7265), as the published
//                          JSCalendar-iCalendar mapping keeps what it does not convert
//   "comps"                every sub-component other than VALARM as a jCal component
// The reader also takes the form written before: "properties" as [name, [[parameter, value or
// null], ...], value] and "components" as [name, properties, components].
// A participant, location, link, virtual location or alert also keeps its source property (or
// VALARM) under its own "iCalendar" member in the same shape: the property as the one jCal array
// under "props", the VALARM's properties under "props" and its sub-components under "comps" (the
// form written before, "property" and "component" as raw arrays, is still read). The way back
// writes that original again as long as it still converts to the member's current value, so that
// parameters the member does not express survive a round trip, and writes a fresh property only
// once the member was changed. An event whose properties name a parameter twice is not converted:
// jCal names each parameter once.
//
// Times: "start" is the wall-clock time of DTSTART; "timeZone" its zone (Windows names translated),
// "Etc/UTC" for a UTC time and absent for a floating one; "showWithoutTime" marks a DATE. An end is
// kept as the exact elapsed time to it ("PT25H"), so that the way back reaches the same instant.

#include <quorvane/ical/reader.hpp>
#include <quorvane/json/value.hpp>

#include <optional>
#include <string_view>

namespace quorvane::jmap::jscalendar {

// The events of a VCALENDAR: one "Event" object when all its VEVENTs share one UID, else a "Group"
// whose "entries" hold one "Event" per UID, in order of first appearance. nullopt when a VEVENT
// cannot be expressed (no UID, no DTSTART, an unreadable date or recurrence rule, an override
// without a master) or when there is no VEVENT.
[[nodiscard]] std::optional<json::Value> from_icalendar(const ical::Component& vcalendar);

// A "Group" object (its "entries" are "Event" objects) or a single "Event" as a VCALENDAR with
// VERSION 2.0, the group's "prodId" as PRODID, and the events' VEVENTs. nullopt when an entry
// cannot be expressed (no "uid", an unreadable "start", "duration" or recurrence rule) or would not
// be written as itself: a recurrence rule part with a value iCalendar has no word for (a frequency,
// day, month, RSCALE or SKIP it does not name, an interval or count below 1, an empty list), or a
// kept name or parameter that would read back as something else (detail::writes_as_built). What is
// written always converts back with from_icalendar.
[[nodiscard]] std::optional<ical::Component> to_icalendar(const json::Value& object);

// Reads a JSCalendar object from JSON text: a JSON object whose "@type" is "Event" or "Group"
// (entries "Event" objects), nested at most 128 deep. nullopt otherwise.
[[nodiscard]] std::optional<json::Value> read(std::string_view text);

}  // namespace quorvane::jmap::jscalendar
