#pragma once
// The people and reminders of a calendar event: Attendee with its AttendeeRole and
// ParticipationStatus, and Reminder, with their JSON codecs (the rules of message.hpp; unknown
// keys are ignored). Also the attendee comparison text, by which a transfer checks that the
// destination copy of an event kept its attendee list, whatever order the server returns it in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvane/contracts/message.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::contracts {

// The iCalendar ROLE values CHAIR, REQ-PARTICIPANT, OPT-PARTICIPANT and NON-PARTICIPANT.
enum class AttendeeRole : std::uint8_t { Chair, Required, Optional, NonParticipant };

// The iCalendar PARTSTAT values of an event (RFC 5545 section 3.2.12).
enum class ParticipationStatus : std::uint8_t { NeedsAction, Accepted, Declined, Tentative, Delegated };

struct Attendee {
    Address address;
    AttendeeRole role = AttendeeRole::Required;
    ParticipationStatus partstat = ParticipationStatus::NeedsAction;
    bool rsvp = false;  // an answer is requested
    friend bool operator==(const Attendee&, const Attendee&) = default;
};

struct Reminder {
    // Minutes before the start; negative fires that many minutes after the start.
    std::int32_t minutes_before = 0;
    std::optional<std::string> description;
    friend bool operator==(const Reminder&, const Reminder&) = default;
};

// The compact JSON text of one attendee, keys in field order:
//   {"address":{"name":<string or null>,"email":<string>},"role":"...","partstat":"...","rsvp":<bool>}
// Strings use the JSON writer's escaping (quotation mark, backslash and control characters only;
// non-ASCII stays as UTF-8). The text is built here field by field rather than taken from the
// record codec, so that the comparison never changes when the stored form of the record does.
[[nodiscard]] std::string attendee_comparison_text(const Attendee& attendee);

// The comparison texts of a list, sorted by their bytes, duplicates kept. Two attendee lists
// are the same when these are equal: order does not matter, every field (name against no name,
// address case, role, status, rsvp) and the count do.
[[nodiscard]] std::vector<std::string> attendee_comparison_form(std::span<const Attendee> attendees);

}  // namespace quorvane::contracts

template <>
struct quorvane::json::Codec<quorvane::contracts::AttendeeRole>
    : EnumCodec<quorvane::contracts::AttendeeRole> {
    using E = quorvane::contracts::AttendeeRole;
    static constexpr EnumCase<E> cases[] = {{E::Chair, "Chair"},
                                            {E::Required, "Required"},
                                            {E::Optional, "Optional"},
                                            {E::NonParticipant, "NonParticipant"}};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::ParticipationStatus>
    : EnumCodec<quorvane::contracts::ParticipationStatus> {
    using E = quorvane::contracts::ParticipationStatus;
    static constexpr EnumCase<E> cases[] = {{E::NeedsAction, "NeedsAction"},
                                            {E::Accepted, "Accepted"},
                                            {E::Declined, "Declined"},
                                            {E::Tentative, "Tentative"},
                                            {E::Delegated, "Delegated"}};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Attendee> : RecordCodec<quorvane::contracts::Attendee> {
    using T = quorvane::contracts::Attendee;
    static constexpr std::string_view name = "Attendee";
    static constexpr auto fields = std::tuple{field("address", &T::address), field("role", &T::role),
                                              field("partstat", &T::partstat), field("rsvp", &T::rsvp)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Reminder> : RecordCodec<quorvane::contracts::Reminder> {
    using T = quorvane::contracts::Reminder;
    static constexpr std::string_view name = "Reminder";
    static constexpr auto fields =
        std::tuple{field("minutes_before", &T::minutes_before), field("description", &T::description)};
};
