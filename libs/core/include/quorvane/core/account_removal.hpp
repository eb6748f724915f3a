#pragma once
// The background half of removing an account. The store first takes the account out of every list
// and leaves a removal marker; the worker then stops what still runs for the account, deletes its
// attachment files, deletes its messages in small batches, removes its credentials and sign-in
// identities, and finally the marker. It repeats an account's steps every round until all succeed,
// and survives restarts because the marker is stored.
//
// One worker runs per core, from open until the core is dropped. It is the only part of the system
// that writes a diagnostic line: "Background account cleanup will retry ({code})".

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "quorvane/core/core.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/notify.hpp"

namespace quorvane::core::account_removal {

inline constexpr std::chrono::seconds wait_after_clean_round{30};
inline constexpr std::chrono::seconds wait_after_failed_round{5};
// Between two message batches, so that other writers get their turns.
inline constexpr std::chrono::milliseconds batch_pause{5};

inline constexpr std::string_view attachment_worker_stopped = "Attachment worker stopped";
inline constexpr std::string_view file_worker_stopped = "File worker stopped";
inline constexpr std::string_view transfer_worker_stopped = "Transfer worker stopped";
inline constexpr std::string_view attachment_cleanup_worker_stopped = "Attachment cleanup worker stopped";
inline constexpr std::string_view account_cleanup_worker_stopped = "Account cleanup worker stopped";
inline constexpr std::string_view sync_scheduler_unavailable = "Sync scheduler unavailable";

class RemovalWorker {
  public:
    // `diagnostics` receives the worker's line (with its line break); standard error when empty.
    explicit RemovalWorker(DiagnosticSink diagnostics = {});
    RemovalWorker(const RemovalWorker&) = delete;
    RemovalWorker& operator=(const RemovalWorker&) = delete;
    // Aborts the worker task: it stops at its next wait; a store or keychain step already running on
    // the blocking pool finishes by itself and its result is dropped.
    ~RemovalWorker();

    // Spawns the worker task on `executor` over copies of the core's handles (never the core itself).
    // Only the first call starts a worker; later calls leave it running and start nothing.
    void start(asio::any_io_executor executor, const Core& core);

    // Makes the worker start its next round without waiting for the timer (one wake-up is kept when
    // the worker is busy).
    void wake();

    [[nodiscard]] bool started() const;

    // Expires once the worker task has ended and let go of everything it held (empty when the
    // worker never started): whoever stops the runtime can first let an aborted task finish.
    [[nodiscard]] std::weak_ptr<const void> task_alive() const;

    // The running task's stop switch (defined with the worker's code).
    struct Task;

  private:
    DiagnosticSink diagnostics_;
    std::shared_ptr<rt::Notify> wake_;
    mutable std::mutex mutex_;
    std::shared_ptr<Task> task_;  // guarded by mutex_; set once
};

}  // namespace quorvane::core::account_removal
