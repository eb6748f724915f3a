#pragma once
// Publishing an account's status: the status is recorded in the account's row (in the store's form),
// becomes the value of the runner's status watch and goes out on the scheduler's broadcast, in that
// order. Publication never fails: a status that cannot be stored goes out as an error status.

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/runtime/broadcast.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/watch.hpp"
#include "quorvane/store/store.hpp"
#include "quorvane/sync/status.hpp"

namespace quorvane::core::scheduler {

// An account's status is the synchronisation actor's record: the runner publishes its own states
// ("connecting" and its failures) in it and relays the actor's unchanged.
using quorvane::sync::actor::SyncState;
using quorvane::sync::actor::SyncStatus;

inline constexpr std::string_view status_not_persisted = "Could not persist account status";
inline constexpr std::string_view account_storage_worker_stopped = "Account storage worker stopped";

// The three places a runner publishes to, and what its waits run on. `stopped` is raised when the
// account is removed: from then on nothing is published.
struct Publication {
    store::Store store;
    std::shared_ptr<rt::watch::Sender<SyncStatus>> watch;
    rt::broadcast::Sender<SyncStatus> broadcast;
    std::shared_ptr<rt::Clock> clock;
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

// The store's form: "idle" and "syncing" are Connected, "error" is Error with the detail (empty when
// none), "auth_required" is AuthRequired, "connecting" and "backoff" Offline.
[[nodiscard]] contracts::AccountStatus stored_status(const SyncStatus& status);

// Whether publishing `next` after `current` writes the store: "connecting" always; a change between
// two connected states never; otherwise a change of state, or an "error" whose detail changed.
[[nodiscard]] bool status_needs_write(const SyncStatus& current, const SyncStatus& next);

// Stores (when needed, repeating while the database is busy), then replaces the watch's value and
// broadcasts. A store failure publishes `status` with state "error" and status_not_persisted instead.
asio::awaitable<void> publish(Publication publication, SyncStatus status);

}  // namespace quorvane::core::scheduler
