#pragma once
// The collaboration side of the per-account queue of local changes (`local_ops`): a calendar, contact or
// task change of a server account is queued as a CollaborationOperation and replayed to the server
// later, while the local item keeps its old server identity until the server has confirmed it.
//
// Everything here runs on the connection of the caller's write transaction (or, for the claim test, the
// claim's), so a refusal abandons the caller's whole step. The settle steps of a claimed operation are
// members of the outbound lease (outbound_lease.hpp).
//
// Rows move pending -> inflight (claim) -> done (acknowledged) or failed (the server reported a revision
// conflict). 'failed' is final: the local content stays, the operation keeps its blob reference, and
// every guard below and the inbound synchronisation of the family keep refusing until it is resolved,
// so no local edit is overwritten unseen.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/collaboration.hpp>

#include <expected>
#include <string_view>

namespace quorvane::store::collaboration {

inline constexpr std::string_view pending_server_change =
    "This item has a pending server change; synchronize before editing again";
inline constexpr std::string_view appointment_in_transfer =
    "Appointment is being transferred; wait or cancel its job";
inline constexpr std::string_view not_on_server_yet = "The new item has not reached the server yet";
inline constexpr std::string_view invalid_replay_target = "Invalid collaboration replay target";
inline constexpr std::string_view replay_source_changed = "Collaboration replay source changed";
inline constexpr std::string_view no_active_change = "No active collaboration change";
inline constexpr std::string_view not_a_collaboration_change = "Not a collaboration change";
inline constexpr std::string_view invalid_receipt = "Invalid collaboration receipt";
inline constexpr std::string_view attempt_changed = "Collaboration attempt changed";
inline constexpr std::string_view revision_conflict_retained =
    "Collaboration revision conflict; local content retained";

// Conflict pending_server_change while a collaboration operation naming the event is not done
// (pending, in flight or failed), whatever its account.
[[nodiscard]] std::expected<void, StoreError> ensure_no_pending_event_change(sqlite::Connection& connection,
                                                                             contracts::LocalId event);

// Conflict appointment_in_transfer while an appointment transfer holds the event (a job item of kind
// 'event' with a fingerprint), then ensure_no_pending_event_change.
[[nodiscard]] std::expected<void, StoreError> ensure_event_editable(sqlite::Connection& connection,
                                                                    contracts::LocalId event);

// Queues the server deletion of an event of a server account and takes the operation's own reference
// on `body` (the event's current text); the event row stays. Conflict not_on_server_yet when the event
// has no server id or revision; Conflict "This account is being removed" during a removal.
[[nodiscard]] std::expected<void, StoreError> queue_delete_event(sqlite::Connection& connection,
                                                                 contracts::LocalId event,
                                                                 const contracts::Fingerprint& body,
                                                                 bool send_scheduling_messages);

// Inserts one pending DeleteEvent row with an id from the operation sequence; its id.
[[nodiscard]] std::expected<contracts::LocalId, StoreError> enqueue_delete_event(
    sqlite::Connection& connection, contracts::LocalId account, const json::Value& payload);

// Whether a queued operation still matches the account and the local item: Invalid
// invalid_replay_target for a shape no replay runs, Conflict replay_source_changed when the item moved
// to another collection, another account, or has another text than the one queued. The operation is
// given back unchanged.
[[nodiscard]] std::expected<records::CollaborationOperation, StoreError> replay_target(
    sqlite::Connection& connection, contracts::LocalId account, records::CollaborationOperation operation);

}  // namespace quorvane::store::collaboration
