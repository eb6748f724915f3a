#pragma once
// How every connection to the profile database is prepared: a busy handler that waits and never gives
// up, write-ahead logging, enforced foreign keys and fully synchronous commits; read connections are
// also made query-only. Also the conversion of stored second counts into UTC instants that the row
// readers share. The transaction protocol itself is sqlite::Transaction.

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/text/instant.hpp>

#include <chrono>
#include <cstdint>
#include <expected>

namespace quorvane::store {

// Installs busy_handler, then "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;".
[[nodiscard]] std::expected<void, sqlite::Error> configure(sqlite::Connection& connection);

// The sleep before retry number `attempts` + 1: 2 ms doubling per attempt, at most 100 ms.
[[nodiscard]] std::chrono::milliseconds busy_delay(int attempts);

// SQLite's busy callback: sleeps busy_delay(attempts) on the calling thread, then asks for another try.
// A database that stays locked keeps the caller waiting rather than failing a write the user made.
bool busy_handler(int attempts);
// How often busy_handler has been called in this process: how much waiting on other connections'
// locks happened (diagnostics, and tests that must know a writer is waiting).
[[nodiscard]] std::uint64_t busy_handler_calls();

// "PRAGMA query_only=1" or "=0".
[[nodiscard]] std::expected<void, sqlite::Error> set_query_only(sqlite::Connection& connection, bool on);
// "PRAGMA foreign_keys=1" or "=0"; only around the accounts rebuilds of the schema steps.
[[nodiscard]] std::expected<void, sqlite::Error> set_foreign_keys(sqlite::Connection& connection, bool on);

// Whole seconds since 1970-01-01T00:00:00Z as an instant; outside the years 0000 to 9999 it fails with
// the integer-out-of-range error of column 0 carrying the value.
[[nodiscard]] std::expected<text::Instant, sqlite::Error> utc_from_secs(std::int64_t secs);

}  // namespace quorvane::store
