#pragma once
// What an account runner needs of the account's synchronisation actor: the status record the actor
// publishes, the handle of a running actor, and the way a runner starts one. The actor itself (its
// passes) belongs to the synchronisation component; the scheduler receives a starter and never names
// it, so that the runners can be built and tested before and apart from it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/runtime/notify.hpp"
#include "quorvane/runtime/watch.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::scheduler {

// The status of one account as runners and actors publish it. Statuses a runner makes itself carry
// only these three fields.
struct SyncStatus {
    std::string state;  // "connecting", "idle", "syncing", "backoff", "error", "auth_required", ...
    std::optional<std::string> detail;
    contracts::LocalId account_id;
    friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// The handle of a running actor. Dropping it aborts the actor's task.
class SyncHandle {
  public:
    SyncHandle(std::shared_ptr<rt::Notify> wake, std::shared_ptr<std::atomic<bool>> throttled,
               rt::watch::Receiver<SyncStatus> status, std::function<void()> abort)
        : wake_(std::move(wake)),
          throttled_(std::move(throttled)),
          status_(std::move(status)),
          abort_(std::move(abort)) {}
    SyncHandle(SyncHandle&& other) noexcept = default;
    SyncHandle& operator=(SyncHandle&&) = delete;
    SyncHandle(const SyncHandle&) = delete;
    SyncHandle& operator=(const SyncHandle&) = delete;
    ~SyncHandle() {
        if (abort_) abort_();
    }

    // One notification asks the actor for a synchronisation pass now.
    [[nodiscard]] rt::Notify& wake() const { return *wake_; }
    // Set while the actor's last pass failed because the server throttled it.
    [[nodiscard]] bool throttled() const { return throttled_->load(); }
    // The actor's status watch; it closes when the actor's task ends.
    [[nodiscard]] rt::watch::Receiver<SyncStatus>& status() { return status_; }

  private:
    std::shared_ptr<rt::Notify> wake_;
    std::shared_ptr<std::atomic<bool>> throttled_;
    rt::watch::Receiver<SyncStatus> status_;
    std::function<void()> abort_;
};

// Starts the actor of a connected account as a task of its own, on the caller's runtime. The actor's
// status watch starts with "syncing".
using SyncActorStarter = std::function<SyncHandle(
    store::Store store, std::shared_ptr<contracts::Provider> provider, contracts::LocalId account)>;

// The actor's retry rule (sync::actor::retry_delay) for the runner's connection attempts, by the
// number of attempts that failed before: Network, NotFound and Conflict wait 5, 15, 60, then 300
// seconds; Throttled waits the server's retry time, at least 1 second; every other error has no delay.
[[nodiscard]] std::optional<std::chrono::milliseconds> retry_delay(const contracts::ProviderError& error,
                                                                   std::uint64_t attempt);

}  // namespace quorvane::core::scheduler
