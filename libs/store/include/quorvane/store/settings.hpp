#pragma once
// The `settings` table: one JSON value per text key. Keys beginning "internal." belong to the store and
// the core; the owner of each key gives its form and may use a statement of its own (the removal marker
// is written with INSERT OR IGNORE so that an existing marker stays as it is).

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::store::records {

// Inside the caller's transaction: writes `value_json` under `key`, replacing an earlier value.
[[nodiscard]] std::expected<void, StoreError> put_setting(sqlite::Connection& connection,
                                                          std::string_view key, std::string_view value_json);
// Inside the caller's transaction: the JSON text under `key`, none without a row.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> setting_json(
    sqlite::Connection& connection, std::string_view key);

// Inside the caller's transaction: deletes the row of `key`; a missing key is no failure.
[[nodiscard]] std::expected<void, StoreError> delete_setting(sqlite::Connection& connection,
                                                             std::string_view key);

// Deletes the row of `key` as one statement under the writer turn; a missing key is no failure. No
// notice is published. A caller that already holds the writer turn must not call it: the turn is not
// re-entrant.
[[nodiscard]] std::expected<void, StoreError> remove_setting(const Store& store, std::string_view key);

}  // namespace quorvane::store::records
