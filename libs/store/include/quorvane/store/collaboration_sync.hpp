#pragma once
// Inbound collaboration synchronisation: what the account's synchronisation fetched from a server (its
// calendar catalog and the changed and removed events, contacts and tasks of its collections) applied to
// the local records in one write transaction.
//
// Both operations follow one pattern: the whole batch is checked against fixed limits, every body is
// stored as a blob, then one writer turn and one immediate transaction refuse while local changes of
// the same family still wait in the collaboration queue (a local edit is never overwritten, also not
// one the server rejected), compare each collection's stored checkpoint with the one the batch was
// fetched from (compare and set), delete the removed items, write the changed ones and store the new
// checkpoint. Any failure rolls everything back and gives the staged body references back.
//
// The store does not read vCard or VTODO texts itself (the format components sit beside it): the caller
// passes the readers, and a body they refuse fails the batch with the store's own text, never the
// reader's, which may quote the server's body.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/enumerations.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/text/instant.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::collaboration {

inline constexpr std::size_t max_catalog_calendars = 1000;
inline constexpr std::size_t max_calendar_updates = 1000;
inline constexpr std::size_t max_collection_updates = 200;
inline constexpr std::size_t max_resources = 10'000;
inline constexpr std::size_t max_body_bytes = 4'194'304;
inline constexpr std::size_t max_batch_bytes = 67'108'864;

inline constexpr std::string_view catalog_exceeds_limits = "Calendar catalog exceeds limits";
inline constexpr std::string_view invalid_calendar_catalog = "Invalid calendar catalog";
inline constexpr std::string_view invalid_calendar_resource = "Invalid remote calendar resource";
inline constexpr std::string_view calendar_sync_exceeds_limits = "Calendar synchronization exceeds limits";
inline constexpr std::string_view pending_calendar_changes =
    "Pending calendar changes must finish before inbound synchronization";
inline constexpr std::string_view replay_calendar_edits = "Replay calendar edits before synchronization";
inline constexpr std::string_view calendar_checkpoint_changed = "Calendar checkpoint changed";
inline constexpr std::string_view missing_calendar_body = "Missing staged calendar body";
inline constexpr std::string_view invalid_collection = "Invalid collaboration collection";
inline constexpr std::string_view invalid_resource = "Invalid collaboration resource";
inline constexpr std::string_view sync_exceeds_limits = "Collaboration sync exceeds limits";
inline constexpr std::string_view pending_collaboration_changes =
    "Pending collaboration changes must finish before inbound synchronization";
inline constexpr std::string_view checkpoint_changed = "Collaboration checkpoint changed";
inline constexpr std::string_view missing_collaboration_body = "Missing staged collaboration body";
inline constexpr std::string_view remote_uid_changed = "Remote resource UID changed";

// One event resource as the server listed it, parsed by the caller.
struct CalendarResource {
    contracts::RemoteRef remote;
    std::string uid;  // the UID the server reported; must be the parsed event's
    std::string body;
    collections::EventInput event;
};

// The changes of one calendar.
struct CalendarUpdate {
    contracts::RemoteCalendar calendar;  // as the server lists it now
    std::string sync_token;              // the checkpoint to store
    std::vector<CalendarResource> resources;
    std::vector<std::string> removed;           // server ids of events deleted on the server
    std::optional<std::string> previous_token;  // the checkpoint the batch was fetched from
    bool complete = false;                      // `resources` lists every event: others are removed
};

struct CollaborationResource {
    contracts::RemoteRef remote;
    std::string body;  // a vCard, or a calendar text holding one VTODO
};

// The changes of one address book (`tasks` false) or task list.
struct CollaborationUpdate {
    contracts::RemoteRef collection;
    std::string name;
    std::string sync_token;
    std::vector<CollaborationResource> resources;
    std::vector<std::string> removed;
    std::optional<std::string> previous_token;
    bool can_write = false;
    bool tasks = false;
    bool complete = false;
};

// The fields of a parsed VTODO that a task row keeps.
struct TaskInput {
    std::string uid;
    std::string title;
    std::string description;
    std::optional<records::TaskDate> start;
    std::optional<records::TaskDate> due;
    std::optional<std::string> tz;
    records::TaskStatus status = records::TaskStatus::NeedsAction;
    std::uint8_t percent_complete = 0;
    std::uint8_t priority = 0;
    std::optional<text::Instant> completed_at;
    friend bool operator==(const TaskInput&, const TaskInput&) = default;
};

// The readers of server bodies; only the family's own is called.
struct BodyReaders {
    std::function<std::expected<collections::ContactInput, contracts::ProviderError>(std::string_view)> vcard;
    std::function<std::expected<TaskInput, contracts::ProviderError>(std::string_view)> vtodo;
};

// Applies the account's calendar catalog (listed calendars created or refreshed, unlisted ones deleted
// with their events) and/or the updates of calendars already stored. Forbidden for Local Folders.
[[nodiscard]] std::expected<void, StoreError> apply_calendar_catalog(
    const Store& store, contracts::LocalId account,
    std::optional<std::vector<contracts::RemoteCalendar>> catalog, std::vector<CalendarUpdate> updates);

// Applies the updates of the account's address books or task lists; a collection of the family that the
// call does not name becomes read-only. Forbidden for Local Folders.
[[nodiscard]] std::expected<void, StoreError> apply_collaboration_sync(
    const Store& store, contracts::LocalId account, std::vector<CollaborationUpdate> updates, bool tasks,
    const BodyReaders& readers);

}  // namespace quorvane::store::collaboration
