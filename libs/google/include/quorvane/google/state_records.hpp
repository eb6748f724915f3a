#pragma once
// The receipt a Gmail write keeps in the account's state store once its answer was read: the
// reference of the message it stored, so that a later attempt of the same write finds it instead
// of writing again. (The reservation taken before the request is pending.hpp's.)

#include "quorvane/google/readers.hpp"

#include <quorvane/contracts/identity.hpp>
#include <quorvane/json/value.hpp>

#include <expected>
#include <optional>

namespace quorvane::google {

// A reference as a stored receipt ({"account_id", "remote_id", "remote_rev"}); Invalid "Invalid
// import receipt" when it has no JSON text.
[[nodiscard]] std::expected<json::Value, ProviderError> receipt(const contracts::RemoteRef& reference);
// The reference of a stored receipt (object or three-element array form); none for anything else,
// a reservation included.
[[nodiscard]] std::optional<contracts::RemoteRef> read_receipt(const json::Value& value);

}  // namespace quorvane::google
