#pragma once
// Portable account profiles in configuration exchange, in the least form the schema upgrade needs.
// Schema step 20 calls `initialize` inside its transaction; until the configuration records module
// exists there is no record to write, so it only checks that the profile ids it would publish are valid.

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>

#include <expected>

namespace quorvane::store::configuration_profiles {

// Reads "SELECT id FROM account_profiles ORDER BY id"; an id of 0 or less fails as an integer out of
// range for column 0.
[[nodiscard]] std::expected<void, StoreError> initialize(sqlite::Connection& connection);

}  // namespace quorvane::store::configuration_profiles
