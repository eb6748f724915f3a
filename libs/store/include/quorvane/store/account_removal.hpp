#pragma once
// Removing an account and everything the store keeps for it. Every database change is one write
// transaction that happens whole or not at all, taken under the account's outbound lease so that the
// replay of queued changes never runs alongside (order: lease, writer turn, BEGIN IMMEDIATE).
//
// `remove_account` deletes the account row in one transaction (the schema's cascades take its folders,
// messages, collections and queued operations) after releasing every blob reference the account holds,
// and leaves the removal marker: the settings row "internal.account_removal.{id}" = true. While the
// marker exists the store's listings leave the account out and `ensure_not_removing` refuses work on it.
// An account with many messages is taken apart by `remove_account_batch`, 128 messages per transaction,
// which ends with `remove_account`. `finish_account_removal` collects the blob files no longer referenced
// and only then deletes the marker, so a crash at any point leaves a state the next pass completes:
//
//   present (row, no marker) -> removed, clean-up pending (no row, marker) -> gone (neither)

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::account_removal {

inline constexpr std::string_view marker_prefix = "internal.account_removal.";
// Messages deleted per transaction, so other writers get their turn in between.
inline constexpr std::size_t batch_size = 128;

inline constexpr std::string_view local_folders_cannot_be_removed = "Local Folders cannot be removed";
inline constexpr std::string_view removal_not_queued = "Account removal was not queued";
inline constexpr std::string_view transfers_active =
    "Finish or cancel this account's transfers before removing it";
inline constexpr std::string_view search_terms_missing = "Search terms missing during account cleanup";
inline constexpr std::string_view cache_reference_missing = "Account cache reference is missing";
inline constexpr std::string_view invalid_receipt = "Invalid account removal receipt";
inline constexpr std::string_view being_removed = "This account is being removed";
// The last error of a queued send that was withdrawn before submission: its content reference was
// already given back when it was withdrawn.
inline constexpr std::string_view send_cancelled_before_submission = "Send cancelled before submission";

[[nodiscard]] std::string marker_key(contracts::LocalId account);

// Deletes the account in one transaction and leaves its marker. `remote_generation` is present when a
// removal published by another device is applied (the configuration generation the caller read); it is
// then checked first. An account already removed (no row, marker present) succeeds without change or
// notice; an unknown one is NotFound. Publishes one Accounts/Removed notice after the commit.
[[nodiscard]] std::expected<void, StoreError> remove_account(const Store& store, contracts::LocalId account,
                                                             std::optional<std::int64_t> remote_generation);

// For a marked account: deletes up to 128 of its messages and answers false, or, with none left, runs
// remove_account and answers true. Conflict "Account removal was not queued" without a marker.
[[nodiscard]] std::expected<bool, StoreError> remove_account_batch(const Store& store,
                                                                   contracts::LocalId account);

// Collects unreferenced blobs, then deletes the marker; a failed collection keeps the marker.
[[nodiscard]] std::expected<void, StoreError> finish_account_removal(const Store& store,
                                                                     contracts::LocalId account);

// The accounts carrying a marker, in the order the database returns the rows. One key that is not a
// valid marker fails the whole listing with Invalid "Invalid account removal receipt".
[[nodiscard]] std::expected<std::vector<contracts::LocalId>, StoreError> pending_account_removals(
    const Store& store);

// Inside the caller's transaction: Conflict "This account is being removed" when the account is marked,
// also while its row still exists.
[[nodiscard]] std::expected<void, StoreError> ensure_not_removing(sqlite::Connection& connection,
                                                                  contracts::LocalId account);

}  // namespace quorvane::store::account_removal
