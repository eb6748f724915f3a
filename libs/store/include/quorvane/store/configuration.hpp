#pragma once
// Configuration records: the portable description of the profile's set-up that devices of one user
// exchange. Every record is a key and a JSON value stamped with a revision from this database's counter
// and with this device's id. Accounts and profiles appear in records under configuration UUIDs that
// never change, never by local row ids (which differ between devices). Local Folders accounts never get
// a UUID or a record, and no record ever holds a secret.
//
// Every operation runs on the connection of its caller, inside the caller's write transaction (the
// read-then-raise of the counter relies on the writer turn); none begins, commits or notifies. The
// exchange switch and the credential hand-over are in configuration_exchange.hpp.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::store::configuration {

// The highest counter value from which one more record may still be written: the revision after it,
// 2^53 - 1, is the largest integer that every JSON reader on another device holds exactly.
inline constexpr std::int64_t last_revision_before_limit = 9007199254740990;

inline constexpr std::string_view revision_limit_reached = "Configuration revision limit reached";
inline constexpr std::string_view synchronization_stopped =
    "Configuration synchronization was stopped or reconfigured";
inline constexpr std::string_view shared_removal_not_pending = "Shared account removal is no longer pending";
inline constexpr std::string_view shared_removal_has_local_work =
    "An account removed on another computer still has unsynchronized local drafts or unsent changes. "
    "Resolve them or remove the account here to finish";

// A lower-case random version-4 UUID text (36 characters) made from 16 random bytes of the database.
[[nodiscard]] std::expected<std::string, StoreError> new_uuid(sqlite::Connection& connection);

// Writes `value` under `key` with the next revision and this device's id. A stored value that is equal
// (whatever the member order) writes nothing and leaves the counter alone.
// Failures: Json (stored text unreadable), Invalid "Configuration revision limit reached", Sql.
[[nodiscard]] std::expected<void, StoreError> write_record(sqlite::Connection& connection,
                                                           std::string_view key, const json::Value& value);

// "account/{uuid}" holding the account's settings_json; gives the account its UUID on first use.
// Nothing for a Local Folders account; a missing account is the SQL no-rows failure.
[[nodiscard]] std::expected<void, StoreError> write_account_record(sqlite::Connection& connection,
                                                                   contracts::LocalId account);

// "order": the UUIDs of the non-local accounts in display order. With none, an earlier record stays.
[[nodiscard]] std::expected<void, StoreError> write_order_record(sqlite::Connection& connection);

// "deleted/{uuid}" = true, the tombstone of an account being removed. Must run while the account row
// still exists (afterwards its UUID no longer names it); nothing for an account without a UUID.
[[nodiscard]] std::expected<void, StoreError> write_deletion_record(sqlite::Connection& connection,
                                                                    contracts::LocalId account);

// Conflict "Configuration synchronization was stopped or reconfigured" unless the exchange is on and
// still at `generation`.
[[nodiscard]] std::expected<void, StoreError> ensure_generation(sqlite::Connection& connection,
                                                                std::int64_t generation);

// Before a removal published by another device is applied: the generation still holds, the account
// still carries its tombstone, and it has no local draft or unsent change that would be lost.
[[nodiscard]] std::expected<void, StoreError> ensure_shared_removal(sqlite::Connection& connection,
                                                                    contracts::LocalId account,
                                                                    std::int64_t generation);

// False for the preferences that describe this device only ("appearance.language",
// "layout.calendar_overview"); true for every other name.
[[nodiscard]] bool is_portable_preference(std::string_view name);

// Inside the transaction of schema step 14: the device id and meta row, then the records of the
// accounts and the order, then the portable members of "ui.preferences".
[[nodiscard]] std::expected<void, StoreError> initialize(sqlite::Connection& connection);

}  // namespace quorvane::store::configuration
