#pragma once
// The mail header synchronisation of one account: the server's folders merged into the store, every
// folder's changes since its stored sync token fetched and committed with the new token, messages that
// left a folder told apart as moved or deleted before anything is removed locally, and folders the
// server no longer lists pruned. It always covers all of the account's mail (the window All), gives way
// to local work that is ready for replay, and holds the account's outbound lease for its whole run.
//
// A run never holds a store transaction across an await: each folder's changes are one transaction
// (a large delta without removals is written ahead in batches of 200 that leave the token alone), and
// the folders whose messages left them wait for one final transaction after reconciliation, so a run
// that stops midway leaves every folder at its old token or at its new one.

#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/server_delta.hpp>
#include <quorvane/sync/context.hpp>
#include <quorvane/sync/error.hpp>
#include <quorvane/sync/status.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvane::sync::mail {

// Envelopes asked for the Inbox preview of an account's first synchronisation.
inline constexpr std::uint32_t preview_size = 50;
// A delta without removals is written ahead in batches when its envelopes and flag updates number
// more than this; each batch holds at most `staging_chunk` of one list.
inline constexpr std::size_t staging_threshold = 200;
inline constexpr std::size_t staging_chunk = 200;
// Message ids per account-wide lookup, and per folder listing of the messages no answer located.
inline constexpr std::size_t reconcile_chunk = 50;
inline constexpr std::size_t orphan_chunk = 200;

inline constexpr std::string_view provider_does_not_match = "Provider does not match account";
inline constexpr std::string_view no_local_folders_sync = "Network sync for Local Folders";
inline constexpr std::string_view invalid_reconciliation = "Invalid account reconciliation response";
inline constexpr std::string_view incomplete_reconciliation = "Incomplete account reconciliation response";
inline constexpr std::string_view invalid_orphan_reconciliation = "Invalid orphan reconciliation response";

// One folder as the run processed it. `applied`: its delta is in the store and the folder's token is the
// delta's; reconciliation clears it when it routes a moved message into the folder.
struct PendingFolder {
    store::folders::Folder folder;
    store::remote::FolderDelta delta;
    bool applied = false;
};

// Called on the run's task, in order.
using HeaderReporter = std::function<void(const actor::HeaderProgress&)>;

// One run for the context's account. The server references of the folders the server listed, Inbox
// first, for the push subscription.
[[nodiscard]] asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>>
sync_headers_with_progress(SyncContext context, HeaderReporter report);

// The pass's mail phases: the run above with its progress published on the account's status, and the
// offline download (offline_download.hpp) with its reports published the same way.
[[nodiscard]] asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>> headers_phase(
    SyncContext context, std::shared_ptr<actor::StatusSender> sender);
[[nodiscard]] asio::awaitable<std::expected<std::uint64_t, SyncError>> download_phase(
    SyncContext context, std::shared_ptr<actor::StatusSender> sender, std::uint64_t batch_size);

}  // namespace quorvane::sync::mail
