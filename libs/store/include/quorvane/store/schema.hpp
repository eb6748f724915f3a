#pragma once
// The database's schema version and the runner that brings a database to the newest one: the
// version-1 script on a new database, then each numbered step in ascending order, each in its own
// immediate transaction that ends by recording its number. A new database passes through exactly the
// steps an old one does, so both end with the same schema. The texts live in src/schema_scripts.cpp.

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>

#include <cstdint>
#include <expected>
#include <optional>

namespace quorvane::store::schema {

inline constexpr std::int64_t latest_version = 25;

// The stored version, or nullopt for a new database (no `schema_version` table, or no row in it).
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> read_version(
    sqlite::Connection& connection);

// Brings the database on `connection` (prepared by configure, held under the writer turn) to
// `target`: the version-1 script when it is new, then every missing step up to `target`. A stored
// version below 1 or above the newest fails with Invalid("Unsupported schema version") before anything
// runs. The first failure stops the runner; steps committed before it stay. `target` below the
// newest serves tests that need a database of an earlier version.
[[nodiscard]] std::expected<void, StoreError> upgrade(sqlite::Connection& connection,
                                                      std::int64_t target = latest_version);

}  // namespace quorvane::store::schema
