#pragma once
// Calendars and calendar events as the local cache holds them: Event (a single event, the master
// of a series, or one instance of a series kept as its own record), Recurrence, MeetLink,
// Calendar, and the enumerations EventStatus, Transparency, MeetProvider and OsIndexState, with
// their JSON codecs (the rules of message.hpp; unknown keys are ignored). The readers check the
// JSON form only: no limits on text or list lengths.
// The calendar transfer plan lives in event_transfer_plan.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/contracts/participants.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::contracts {

enum class EventStatus : std::uint8_t { Tentative, Confirmed, Cancelled };

enum class Transparency : std::uint8_t {
    Free,  // the event does not block the time
    Busy,
};

enum class MeetProvider : std::uint8_t {
    Vantrel,  // the workspace service's own meeting facility
    Other,
};

// Derived metadata of the local cache: absent until a state has been recorded for the event.
// Its JSON names are lower case.
enum class OsIndexState : std::uint8_t {
    none,     // not in the search index
    indexed,  // in the search index
    stale,    // in the search index, but the event changed since
};

struct Recurrence {
    std::optional<std::string> rrule;  // the value of an iCalendar RRULE property
    std::vector<text::Instant> rdates;
    std::vector<text::Instant> exdates;
    friend bool operator==(const Recurrence&, const Recurrence&) = default;
};

struct MeetLink {
    MeetProvider provider = MeetProvider::Other;
    std::string url;
    std::optional<std::string> room_id;
    friend bool operator==(const MeetLink&, const MeetLink&) = default;
};

struct Event {
    LocalId id;
    LocalId calendar_id;
    RemoteRef remote;
    std::string uid;
    Fingerprint ical_blob_ref;  // content address of the stored iCalendar text
    std::string title;
    std::string description;
    std::string location;
    text::Instant start;
    text::Instant end;
    bool all_day = false;
    std::optional<std::string> tz;  // zone of the start, when it has one
    std::optional<Recurrence> recurrence;
    // Kept as the producer wrote it and never parsed: with calendar_id and uid it tells the
    // records of one series apart, so any normalisation could merge two instances.
    std::optional<std::string> recurrence_id;
    std::optional<LocalId> master_id;  // the series' master, for an instance kept as its own record
    std::optional<Address> organizer;
    std::vector<Attendee> attendees;
    std::optional<ParticipationStatus> my_partstat;  // the account owner's own reply
    std::vector<Reminder> reminders;
    EventStatus status = EventStatus::Confirmed;
    Transparency transparency = Transparency::Busy;
    std::optional<MeetLink> meet;
    std::vector<AttachmentMeta> attachments;
    std::optional<std::string> etag;
    std::optional<OsIndexState> os_index_state;
    std::optional<text::Instant> os_index_at;  // when the event was last entered into the index
    friend bool operator==(const Event&, const Event&) = default;
};

struct Calendar {
    LocalId id;
    LocalId account_id;
    std::string name;
    std::string colour;
    RemoteRef remote;
    std::optional<std::string> sync_token;  // from the last synchronisation
    bool is_default = false;
    bool can_write = false;
    bool is_shared = false;
    std::optional<std::string> owner;  // of a shared calendar
    friend bool operator==(const Calendar&, const Calendar&) = default;
};

}  // namespace quorvane::contracts

template <>
struct quorvane::json::Codec<quorvane::contracts::EventStatus> : EnumCodec<quorvane::contracts::EventStatus> {
    using E = quorvane::contracts::EventStatus;
    static constexpr EnumCase<E> cases[] = {
        {E::Tentative, "Tentative"}, {E::Confirmed, "Confirmed"}, {E::Cancelled, "Cancelled"}};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Transparency>
    : EnumCodec<quorvane::contracts::Transparency> {
    using E = quorvane::contracts::Transparency;
    static constexpr EnumCase<E> cases[] = {{E::Free, "Free"}, {E::Busy, "Busy"}};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::MeetProvider>
    : EnumCodec<quorvane::contracts::MeetProvider> {
    using E = quorvane::contracts::MeetProvider;
    static constexpr EnumCase<E> cases[] = {{E::Vantrel, "Vantrel"}, {E::Other, "Other"}};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::OsIndexState>
    : EnumCodec<quorvane::contracts::OsIndexState> {
    using E = quorvane::contracts::OsIndexState;
    static constexpr EnumCase<E> cases[] = {{E::none, "none"}, {E::indexed, "indexed"}, {E::stale, "stale"}};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Recurrence> : RecordCodec<quorvane::contracts::Recurrence> {
    using T = quorvane::contracts::Recurrence;
    static constexpr std::string_view name = "Recurrence";
    static constexpr auto fields =
        std::tuple{field("rrule", &T::rrule), field("rdates", &T::rdates), field("exdates", &T::exdates)};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::MeetLink> : RecordCodec<quorvane::contracts::MeetLink> {
    using T = quorvane::contracts::MeetLink;
    static constexpr std::string_view name = "MeetLink";
    static constexpr auto fields =
        std::tuple{field("provider", &T::provider), field("url", &T::url), field("room_id", &T::room_id)};
};

// The search-index fields are derived metadata that stored arrays may lack: an array may end
// after `etag` or after `os_index_state`, the fields left off reading as absent.
template <>
struct quorvane::json::Codec<quorvane::contracts::Event> : RecordCodec<quorvane::contracts::Event> {
    using T = quorvane::contracts::Event;
    static constexpr std::string_view name = "Event";
    static constexpr auto fields =
        std::tuple{field("id", &T::id),
                   field("calendar_id", &T::calendar_id),
                   field("remote", &T::remote),
                   field("uid", &T::uid),
                   field("ical_blob_ref", &T::ical_blob_ref),
                   field("title", &T::title),
                   field("description", &T::description),
                   field("location", &T::location),
                   field("start", &T::start),
                   field("end", &T::end),
                   field("all_day", &T::all_day),
                   field("tz", &T::tz),
                   field("recurrence", &T::recurrence),
                   field("recurrence_id", &T::recurrence_id),
                   field("master_id", &T::master_id),
                   field("organizer", &T::organizer),
                   field("attendees", &T::attendees),
                   field("my_partstat", &T::my_partstat),
                   field("reminders", &T::reminders),
                   field("status", &T::status),
                   field("transparency", &T::transparency),
                   field("meet", &T::meet),
                   field("attachments", &T::attachments),
                   field("etag", &T::etag),
                   field("os_index_state", &T::os_index_state, {.default_if_missing = true}),
                   field("os_index_at", &T::os_index_at, {.default_if_missing = true})};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::Calendar> : RecordCodec<quorvane::contracts::Calendar> {
    using T = quorvane::contracts::Calendar;
    static constexpr std::string_view name = "Calendar";
    static constexpr auto fields = std::tuple{field("id", &T::id),
                                              field("account_id", &T::account_id),
                                              field("name", &T::name),
                                              field("colour", &T::colour),
                                              field("remote", &T::remote),
                                              field("sync_token", &T::sync_token),
                                              field("is_default", &T::is_default),
                                              field("can_write", &T::can_write),
                                              field("is_shared", &T::is_shared),
                                              field("owner", &T::owner)};
};
