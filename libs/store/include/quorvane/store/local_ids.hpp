#pragma once
// Local id sequences: counters in the `settings` table that hand out the ids of rows the store creates
// with an id of its own choosing. A counter keeps the highest id ever handed out, so an id is never
// handed out twice, also after the row with the highest id was deleted (SQLite's own choice would
// reuse it, and ids cross to the front end and into queued work that must never meet a stranger).
//
// Both operations run on the connection of the caller's write transaction; they never begin, commit
// or roll back, so a counter advanced by a caller that rolls back is undone with it.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace quorvane::store::ids {

enum class LocalIdSequence : std::uint8_t {
    MailNotification,
    AccountProfile,
    Draft,
    Operation,
    Event,
    Calendar,
    Contact,
    Addressbook,
    Tasklist,
    Task,
};

// The table whose ids the sequence guards and the settings key of its counter.
[[nodiscard]] std::string_view table_of(LocalIdSequence sequence);
[[nodiscard]] std::string_view counter_key_of(LocalIdSequence sequence);

inline constexpr std::string_view local_ids_exhausted = "Local IDs exhausted";

// The counter stored under `key` (also the account counter): 0 without a row; a text that is not one
// JSON integer (blanks around it allowed) fails with Json.
[[nodiscard]] std::expected<std::int64_t, StoreError> read_counter(sqlite::Connection& connection,
                                                                   std::string_view key);

// Reserves `count` ids and returns the new high: the reserved ids are the `count` values ending at it.
// The high is the larger of the table's highest id and the counter, plus `count`; it is stored back as
// the counter. With `count` 0 nothing is reserved and the counter is pinned at the current high, which
// deleting callers do first so that the ids they delete stay spent.
// Failures: Json (counter not a JSON integer), Invalid "Local IDs exhausted" (overflow), Sql.
[[nodiscard]] std::expected<std::int64_t, StoreError> reserve_local_ids(sqlite::Connection& connection,
                                                                        LocalIdSequence sequence,
                                                                        std::int64_t count);

// One id; a high of 0 or less (negative stored values) fails with
// Invalid "ID must be a positive SQLite row ID".
[[nodiscard]] std::expected<contracts::LocalId, StoreError> next_local_id(sqlite::Connection& connection,
                                                                          LocalIdSequence sequence);

}  // namespace quorvane::store::ids
