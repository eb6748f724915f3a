#pragma once
// The account runner: the task the scheduler starts for one account. Cycle after cycle it announces
// "connecting", prepares the connection, connects the provider while holding one of the process's
// background-connection permits, records what the connection reported, starts the account's
// synchronisation actor and relays its statuses, until the actor has to be restarted. After a failure
// it publishes why and pauses: until the next wake-up request (sign-in problems), for the error's retry
// delay, or for 60 seconds and then 300.
//
// A runner never gives up by itself. It ends only when its account is removed (Wake::stopped): from
// then on it neither connects nor publishes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/core/status_publication.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/notify.hpp"
#include "quorvane/runtime/semaphore.hpp"
#include "quorvane/store/store.hpp"
#include "quorvane/sync/pass.hpp"

namespace quorvane::core::scheduler {

// Concurrent Provider::connect calls of all runners of the process.
inline constexpr std::size_t background_connection_permits = 4;
// The pauses after a failure that has no retry delay of its own: the first since the runner began or
// last connected, and every later one.
inline constexpr std::chrono::seconds first_failure_pause{60};
inline constexpr std::chrono::seconds later_failure_pause{300};
// A server's retry time is honoured up to this; a longer one would only park the account for good.
inline constexpr std::chrono::hours longest_pause{24};

// The wake-up signal of one runner, shared between the scheduler's entry and the runner's task.
struct Wake {
    // The connected provider, once its connection details are stored; weak, so it never keeps one alive.
    std::mutex provider_mutex;
    std::weak_ptr<contracts::Provider> provider;  // guarded by provider_mutex
    rt::Notify notify;
    std::atomic<std::uint64_t> generation{0};  // raised by every wake-up request
    std::atomic<bool> reconnect{false};        // a request asked for a new connection
    // Raised once when the account is removed; shared with the runner's publication.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

// What the synchronisation actor of a connected account runs: the phases of its passes (the
// synchronisation component's own by default; tests script them) and the clock of its waits.
struct ActorOptions {
    quorvane::sync::actor::Phases phases = quorvane::sync::actor::standard_phases();
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
};

// BACKGROUND_CONNECTIONS: made on first use, never closed, shared by every scheduler of the process.
[[nodiscard]] rt::Semaphore& background_connections();

// Returns once the wake's generation differs from `seen` (or the runner is stopped).
asio::awaitable<void> wait_for_wake(std::shared_ptr<Wake> wake, std::uint64_t seen);

// Returns at `delay` from now on `clock`, or earlier on a reconnection request unless `hold`; a wake-up
// without reconnection never shortens it.
asio::awaitable<void> wait_or_reconnect(std::chrono::nanoseconds delay, std::shared_ptr<Wake> wake, bool hold,
                                        std::shared_ptr<rt::Clock> clock);

struct RunnerParts {
    std::shared_ptr<ProviderFactory> factory;
    store::Store store;
    accounts::AccountManager accounts;
    contracts::LocalId account;
    std::shared_ptr<Wake> wake;
    Publication publication;  // the runner's watch, a sender of the broadcast, the clock
    ActorOptions actors;      // the account's synchronisation actor, started once connected
};

// The runner's task body; ends only when wake->stopped is raised.
asio::awaitable<void> run_account(RunnerParts parts);

}  // namespace quorvane::core::scheduler
