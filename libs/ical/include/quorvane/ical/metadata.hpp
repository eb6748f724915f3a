#pragma once
// The parts of a VEVENT that the shared model keeps beside its times: organizer, attendees,
// alarms as reminders, status, transparency, online-meeting link, attachments and recurrence.
// Values outside what the model can hold are refused rather than approximated, so that a copy
// made from the model never silently differs from its source.

#include <expected>
#include <optional>
#include <vector>

#include "quorvane/contracts/event.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/contracts/participants.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/property.hpp"
#include "quorvane/ical/reader.hpp"
#include "quorvane/ical/time_zone.hpp"

namespace quorvane::ical {

struct EventMetadata {
    std::optional<contracts::Address> organizer;
    std::vector<contracts::Attendee> attendees;
    std::vector<contracts::Reminder> reminders;
    contracts::EventStatus status = contracts::EventStatus::Confirmed;
    contracts::Transparency transparency = contracts::Transparency::Busy;
    std::optional<contracts::MeetLink> meet;
    std::vector<contracts::AttachmentMeta> attachments;
    std::optional<contracts::Recurrence> recurrence;
    friend bool operator==(const EventMetadata&, const EventMetadata&) = default;
};

// Reads the metadata of one VEVENT; `default_zone` resolves RDATE and EXDATE values that carry
// neither TZID nor Z. Names and values are compared exactly, letter case included. The first
// failure ends the reading:
//   Unsupported "Calendar addresses other than mailto", Invalid "Invalid calendar address"
//   Unsupported "Calendar attendee role", "Calendar participation status"
//   Invalid "Invalid calendar RSVP"
//   Unsupported "Non-display or repeating calendar alarm", Invalid "Missing alarm trigger"
//   Unsupported "Non-relative calendar alarm", "Calendar-day alarm trigger",
//               "Sub-minute calendar alarm"
//   Invalid "Alarm duration overflow", or the trigger's parse_duration failure
//   Unsupported "Calendar event status", "Calendar transparency"
//   an RDATE or EXDATE item's parse_date_time failure
[[nodiscard]] std::expected<EventMetadata, contracts::ProviderError> event_metadata(
    const Component& vevent, const TimeZone& default_zone);

namespace metadata {

// An ORGANIZER or ATTENDEE value as an address: only "mailto:" (any letter case) is accepted;
// the rest is the e-mail address exactly as written and the CN parameter its name.
//   Unsupported "Calendar addresses other than mailto"
//   Invalid "Invalid calendar address"   nothing after "mailto:", or a control character in it
[[nodiscard]] std::expected<contracts::Address, contracts::ProviderError> calendar_address(
    const Property& property);

}  // namespace metadata

}  // namespace quorvane::ical
