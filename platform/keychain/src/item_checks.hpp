#pragma once
// The refusals every backend shares, so that the memory keychain of the tests refuses exactly what
// the Secret Service could not store: D-Bus strings are UTF-8 without NUL, and a secret is read
// back as text.

#include <quorvane/keychain/keychain.hpp>

#include <optional>
#include <string_view>

namespace quorvane::keychain::detail {

[[nodiscard]] std::optional<KeychainError> check_id(Operation operation, const ItemId& id);
[[nodiscard]] std::optional<KeychainError> check_secret(Operation operation, std::string_view secret);

[[nodiscard]] std::string_view operation_name(Operation operation);

}  // namespace quorvane::keychain::detail
