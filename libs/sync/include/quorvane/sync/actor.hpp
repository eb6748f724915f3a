#pragma once
// The synchronisation actor of one account: a long-lived task that runs passes (pass.hpp) one after
// another and decides when the next starts: at once while work remains, after a retry delay, at the
// next scheduled send or 60 s after the last remote synchronisation, when it is woken, or when the
// server pushes a change. Between passes it publishes the account's status (status.hpp), and once a
// second it samples how fast the account's provider receives data.
//
// The core's scheduler spawns it once it holds a connected provider, reads the status, wakes it through
// the handle, and ends it by dropping the handle; the actor never ends by itself.

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/notify.hpp>
#include <quorvane/sync/context.hpp>
#include <quorvane/sync/pass.hpp>
#include <quorvane/sync/status.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace quorvane::sync::actor {

inline constexpr std::chrono::seconds sampling_period{1};
// A rate needs at least this much time behind it, or one burst would read as a huge rate.
inline constexpr std::chrono::milliseconds least_sample_span{500};
inline constexpr std::chrono::milliseconds more_work_pause{1};
inline constexpr std::chrono::milliseconds busy_pause{250};
inline constexpr std::chrono::seconds remote_sync_interval{60};
inline constexpr std::chrono::seconds scheduled_send_cap{60};
inline constexpr std::chrono::seconds first_error_wait{60};
inline constexpr std::chrono::seconds later_error_wait{300};

namespace detail {
struct ActorTask;
}

class SyncHandle {
  public:
    // Starts the actor on `executor` (a strand of it) and returns at once; the first pass starts without
    // waiting, and the status reads "syncing" until something is published.
    [[nodiscard]] static SyncHandle spawn(asio::any_io_executor executor, SyncContext context,
                                          Phases phases = standard_phases());

    SyncHandle(SyncHandle&& other) noexcept = default;
    SyncHandle& operator=(SyncHandle&& other) noexcept;
    SyncHandle(const SyncHandle&) = delete;
    SyncHandle& operator=(const SyncHandle&) = delete;
    // Stops the actor at its next suspension; a blocking store step already running finishes on the pool
    // and its result is dropped.
    ~SyncHandle();

    // Ends the idle wait or the wait after an error; sent at another time it is remembered once.
    std::shared_ptr<rt::Notify> wake;
    // True while the actor sleeps out a delay a throttling provider asked for; written by the actor only.
    std::shared_ptr<std::atomic<bool>> throttled;
    // The latest status; its initial value does not count as a change.
    StatusReceiver status;

  private:
    SyncHandle(std::shared_ptr<rt::Notify> wake, std::shared_ptr<std::atomic<bool>> throttled,
               StatusReceiver status, std::shared_ptr<detail::ActorTask> task);
    void stop();

    std::shared_ptr<detail::ActorTask> task_;
};

// Completes when `timeout` passes on `clock` or `wake` fires, whichever is first; without a timeout only
// on a wake.
[[nodiscard]] asio::awaitable<void> wait_or_wake(std::optional<std::chrono::nanoseconds> timeout,
                                                 std::shared_ptr<rt::Notify> wake,
                                                 std::shared_ptr<rt::Clock> clock);

}  // namespace quorvane::sync::actor
