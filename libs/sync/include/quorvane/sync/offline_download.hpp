#pragma once
// The offline download: the last phase of a synchronisation pass caches one batch of an account's message
// bodies, newest first, when the account's download policy asks for it. At most two bodies are being
// checked, fetched and cached at once in the whole process. What the phase reports goes through a
// callback that the pass forwards to the account's status.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/runtime/semaphore.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/sync/error.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::sync::mail {

// One status update of the phase: always the state "syncing", with this message and progress fraction.
struct DownloadStatus {
    std::string message;
    std::optional<double> progress;
    friend bool operator==(const DownloadStatus&, const DownloadStatus&) = default;
};

// Called on the pass's task, in order.
using DownloadReporter = std::function<void(DownloadStatus)>;

inline constexpr std::uint32_t download_batch_size = 20;
// The largest body taken from a provider: one that large is held in memory whole before it is cached.
inline constexpr std::uint64_t max_offline_body = 104'857'600;
inline constexpr std::string_view downloading_offline = "Downloading mail for offline use\u2026";

// The semaphore of the whole process that bounds concurrent downloads (2 permits).
[[nodiscard]] rt::Semaphore& background_downloads();

// "Downloading {folder}: {available} of {known} known messages available offline", with the fraction
// available / known (at most 1; none when nothing is known).
[[nodiscard]] DownloadStatus download_progress(std::string_view folder_path, std::int64_t available,
                                               std::int64_t known);

// Caches a downloaded body for `row` with its body text in the search document and, for Exchange, Gmail
// and Graph accounts, its attachment list. True when cached now, false when the same MIME was stored.
// Blocking.
[[nodiscard]] std::expected<bool, store::StoreError> cache_body_for_plan(
    const store::Store& store, const store::message_rows::MessageRow& row, std::string_view body);

// One batch of at most `batch_size` bodies: the batch's size when all were cached, 0 when the policy
// downloads on open, nothing was listed, or the batch ended early (a message no longer eligible, deleted
// locally, or deferred because the cache budget is full).
[[nodiscard]] asio::awaitable<std::expected<std::uint32_t, SyncError>> download_offline(
    store::Store store, std::shared_ptr<contracts::Provider> provider, contracts::LocalId account,
    DownloadReporter report, std::uint32_t batch_size);

}  // namespace quorvane::sync::mail
