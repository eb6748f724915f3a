#pragma once
// The records the Gmail writes keep in the account's state store to happen at most once: the
// reservation written just before a request that cannot be repeated safely, and the receipt (a
// message reference) written once the answer was read.
//
// A reservation records when it was made. An attempt that broke off between its reservation and
// the answer leaves it behind; a later attempt that finds no copy of the item takes over a
// reservation older than reservation_lifetime, since a request that old has long been answered or
// lost, while a younger one may still belong to a request in flight.

#include "quorvane/google/readers.hpp"

#include <quorvane/contracts/async.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/state_store.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/text/instant.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::google {

inline constexpr std::chrono::minutes reservation_lifetime{15};

// {"pending": true, "reserved_at": RFC 3339 time}.
[[nodiscard]] json::Value reservation(text::Instant now);
// Whether `value` is a reservation made at least reservation_lifetime before `now`. A reservation
// without a readable time never expires.
[[nodiscard]] bool expired_reservation(const json::Value& value, text::Instant now);

// Reserves `key` for a request about to be made, once the caller has found no copy of what the
// request would create: a free key is reserved; an expired reservation is taken over (renewed); a
// younger reservation or any other record is Conflict.
[[nodiscard]] contracts::Async<void> claim(std::shared_ptr<contracts::StateStore> state, std::string key,
                                           text::Instant now);

// A reference as a stored receipt ({"account_id", "remote_id", "remote_rev"}); Invalid "Invalid
// import receipt" when it has no JSON text.
[[nodiscard]] std::expected<json::Value, ProviderError> receipt(const contracts::RemoteRef& reference);
// The reference of a stored receipt (object or three-element array form); none for anything else,
// a reservation included.
[[nodiscard]] std::optional<contracts::RemoteRef> read_receipt(const json::Value& value);

}  // namespace quorvane::google
