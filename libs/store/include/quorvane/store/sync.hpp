#pragma once
// The facts a synchronisation pass over a server mail account is planned with: which server messages
// the store holds in which folder, when the next scheduled send falls due, whether local changes or mail
// transfers are waiting (a full header resynchronisation must not start then), and, after a folder
// listing, the removal of empty folders the server no longer lists.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::sync {

inline constexpr std::string_view local_folders_not_pruned = "Server sync cannot prune Local Folders";

// One folder membership of a server message: its own folder and each extra one, real folders only.
struct SyncMembership {
    contracts::LocalId folder_id;
    std::string remote_id;
    std::optional<std::string> remote_rev;
    text::Instant received_at;  // the sidecar's precise time when it has one
    friend bool operator==(const SyncMembership&, const SyncMembership&) = default;
};

// Reads (folder, remote id, revision, received seconds, precise received text) rows.
[[nodiscard]] std::expected<SyncMembership, sqlite::Error> membership_from_row(const sqlite::Statement& row);

// Every membership of the account's messages that have a server id, in no promised order.
[[nodiscard]] std::expected<std::vector<SyncMembership>, StoreError> sync_memberships(
    const Store& store, contracts::LocalId account);

// The earliest not_before (unix seconds) of the account's pending sends that lies in the future.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> next_submission_at(
    const Store& store, contracts::LocalId account);

// Local operations of the account are ready for replay (the claim's readiness rule).
[[nodiscard]] std::expected<bool, StoreError> has_ready_outbound_work(const Store& store,
                                                                      contracts::LocalId account);

// A queued or running mail copy or move job has the account as source or target.
[[nodiscard]] std::expected<bool, StoreError> has_ready_transfer_work(const Store& store,
                                                                      contracts::LocalId account);

// Deletes the account's real folders whose remote id is not in `listed` and that hold no message, no
// membership and no child folder, children before parents, in one transaction; one Folders/Removed
// notice with the deleted ids. Nothing is pruned, successfully, while a job of the account is neither
// done nor cancelled or local operations are pending or in flight. Invalid(local_folders_not_pruned) for
// Local Folders; the no-rows failure for an unknown account.
[[nodiscard]] std::expected<void, StoreError> prune_remote_folders(const Store& store,
                                                                   contracts::LocalId account,
                                                                   const std::vector<std::string>& listed);

}  // namespace quorvane::store::sync
