#pragma once
// What the outcome of queued sends tells the rest of the system. The floor lets the core tell send
// results it must still report from those settled before it started: every Send operation below the
// floor is done or failed.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>

namespace quorvane::store::send_results {

// In one write transaction: the lowest id of a pending or in-flight Send operation of an existing
// account; without one, one above the highest operation id ever handed out (saturating), so that a send
// queued later is at or above the floor too.
[[nodiscard]] std::expected<contracts::LocalId, StoreError> submission_event_floor(const Store& store);

}  // namespace quorvane::store::send_results
