#pragma once
// Configuration-exchange state of the profile, in the least form the schema upgrade needs: the device
// identity row that schema step 14 creates. The account, order and preference records that a full
// `initialize` also writes come with the configuration records module.

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>

#include <expected>
#include <string>

namespace quorvane::store::configuration {

// A lower-case random version-4 UUID text (36 characters) made from 16 random bytes of the database.
[[nodiscard]] std::expected<std::string, StoreError> new_uuid(sqlite::Connection& connection);

// Inside the transaction of schema step 14: gives the device its id and creates the single
// `configuration_meta` row with the defaults (counter 0, disabled, generation 0, state "off").
[[nodiscard]] std::expected<void, StoreError> initialize(sqlite::Connection& connection);

}  // namespace quorvane::store::configuration
