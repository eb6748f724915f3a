#pragma once
// The reservation a Google create takes in the state store before its request, so that a create whose
// outcome is unknown is not simply repeated. It records when it was taken: an attempt that finds a
// reservation and no item (a create that never reached Google leaves none, one that did is found by
// the search every create makes first) takes it over once it is old enough, and is refused before.

#include <quorvane/contracts/async.hpp>
#include <quorvane/contracts/state_store.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::google {

// How long a reservation holds against later attempts of the same item.
inline constexpr std::int64_t pending_marker_seconds = 15 * 60;

// {"pending":true,"reserved_at":<Unix seconds of now>}
[[nodiscard]] json::Value pending_marker(text::Instant now);

// Whether a reservation found taken may be taken over at `now`: it is gone, or it names a time at
// least pending_marker_seconds ago. One without a time (or of another shape) never expires: nothing
// tells how long ago its request may have been sent.
[[nodiscard]] bool pending_expired(const std::optional<json::Value>& marker, text::Instant now);

// Takes the reservation under `key` for a create at `now`, after the search for the item found
// nothing: a free key is reserved, an expired reservation taken over; one still held is Conflict.
[[nodiscard]] contracts::Async<void> reserve_create(std::shared_ptr<contracts::StateStore> state,
                                                    std::string key, text::Instant now);

}  // namespace quorvane::google
