#include "quorvane/core/account_runner.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "busy_retry.hpp"
#include "quorvane/core/prepare_connection.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/sync/actor.hpp"
#include "quorvane/sync/context.hpp"
#include "quorvane/sync/error.hpp"
#include "quorvane/sync/retry_delay.hpp"

namespace quorvane::core::scheduler {

namespace {

using ActorHandle = quorvane::sync::actor::SyncHandle;

SyncStatus runner_status(contracts::LocalId account, SyncState state, std::optional<std::string> detail) {
    return SyncStatus{.state = state, .detail = std::move(detail), .account = account};
}

std::chrono::nanoseconds failure_pause(std::uint64_t failures) {
    return failures == 0 ? std::chrono::nanoseconds(first_failure_pause)
                         : std::chrono::nanoseconds(later_failure_pause);
}

void count_failure(std::uint64_t& failures) {
    if (failures < UINT64_MAX) ++failures;
}

void set_provider(Wake& wake, std::weak_ptr<contracts::Provider> provider) {
    std::lock_guard lock(wake.provider_mutex);
    wake.provider = std::move(provider);
}

// Rings the runner's wake when something other than a wake-up request needs the runner: a pause that
// has run out, a change of the actor's status (and, in prepare_connection, the saved credentials or
// their notice's time). Every wait of the runner is then a wait on its wake
// alone, and each reason is read from its own flag. A ring that comes after its wait has ended (the
// wait's token is gone) is dropped.

void ring(const std::weak_ptr<std::atomic<bool>>& token, Wake& wake) {
    auto live = token.lock();
    if (!live) return;
    live->store(true);
    wake.notify.notify_one();
}

asio::awaitable<void> ring_at(std::shared_ptr<rt::Clock> clock, std::chrono::nanoseconds left,
                              std::shared_ptr<Wake> wake, std::weak_ptr<std::atomic<bool>> expired) {
    co_await clock->sleep(left);
    ring(expired, *wake);
}

// Follows the actor's status watch until it closes (the actor's task ended).
struct StatusFlags {
    std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<void> follow_status(rt::watch::Receiver<SyncStatus> status, std::shared_ptr<Wake> wake,
                                    std::weak_ptr<std::atomic<bool>> changed,
                                    std::weak_ptr<std::atomic<bool>> closed) {
    for (;;) {
        auto next = co_await status.changed();
        if (!next) {
            ring(closed, *wake);
            co_return;
        }
        ring(changed, *wake);
    }
}

enum class RelayEvent { notified, status_changed, status_closed };

struct RelayWake {
    RelayEvent event = RelayEvent::notified;
    std::uint64_t generation = 0;  // the wake-up requests handled once this event is
};

// The first of a wake-up request and a change of the actor's status. Every wake-up request raises the
// generation before it notifies, so a notification that leaves the generation as `handled` was a ring
// (a status change, whose flag tells it, or a stop) and not a request: an actor that reports an error
// is restarted only on a request made after it.
asio::awaitable<RelayWake> next_relay_event(std::shared_ptr<Wake> wake, StatusFlags flags,
                                            std::uint64_t handled) {
    for (;;) {
        if (flags.closed->exchange(false)) co_return RelayWake{RelayEvent::status_closed, handled};
        if (flags.changed->exchange(false)) co_return RelayWake{RelayEvent::status_changed, handled};
        const auto generation = wake->generation.load();
        if (generation != handled || wake->stopped->load())
            co_return RelayWake{RelayEvent::notified, generation};
        auto woken = co_await wake->notify.notified();
        if (!woken) co_return RelayWake{RelayEvent::notified, handled};
    }
}

// Relays the actor's statuses until it has to be restarted. The handle is dropped by the caller, which
// aborts the actor.
asio::awaitable<void> relay(const RunnerParts& parts, ActorHandle& actor, std::uint64_t handled) {
    auto& wake = *parts.wake;
    StatusFlags flags;
    auto executor = co_await asio::this_coro::executor;
    auto follower = follow_status(actor.status, parts.wake, flags.changed, flags.closed);
    asio::co_spawn(executor, std::move(follower), asio::detached);
    for (;;) {
        auto current = actor.status.borrow_and_update();
        flags.changed->store(false);
        if (wake.reconnect.load() && !actor.throttled->load()) co_return;
        co_await publish(parts.publication, std::move(current));
        if (wake.stopped->load()) co_return;

        const auto next = co_await next_relay_event(parts.wake, flags, handled);
        handled = next.generation;
        const auto event = next.event;
        if (wake.stopped->load()) co_return;
        if (event == RelayEvent::status_changed) continue;
        if (event == RelayEvent::status_closed) co_return;
        if (actor.throttled->load()) {
            actor.wake->notify_one();  // the actor runs a pass when it can
            continue;
        }
        const auto state = actor.status.borrow().state;
        if (state == SyncState::error || state == SyncState::auth_required || wake.reconnect.load())
            co_return;
        actor.wake->notify_one();
    }
}

// The pause after a failure without a retry delay of its own: until the next wake-up request for a
// sign-in problem, otherwise a minute and then five. Answers the failure count afterwards.
asio::awaitable<std::uint64_t> pause_after(std::shared_ptr<Wake> wake, std::shared_ptr<rt::Clock> clock,
                                           std::uint64_t seen, bool sign_in, std::uint64_t failures) {
    if (sign_in) {
        co_await wait_for_wake(std::move(wake), seen);
        co_return failures;
    }
    co_await wait_or_reconnect(failure_pause(failures), std::move(wake), false, std::move(clock));
    count_failure(failures);
    co_return failures;
}

}  // namespace

rt::Semaphore& background_connections() {
    static rt::Semaphore permits(background_connection_permits);
    return permits;
}

asio::awaitable<void> wait_for_wake(std::shared_ptr<Wake> wake, std::uint64_t seen) {
    while (wake->generation.load() == seen && !wake->stopped->load()) {
        auto woken = co_await wake->notify.notified();
        if (!woken) co_return;
    }
}

asio::awaitable<void> wait_or_reconnect(std::chrono::nanoseconds delay, std::shared_ptr<Wake> wake, bool hold,
                                        std::shared_ptr<rt::Clock> clock) {
    delay = std::min<std::chrono::nanoseconds>(delay, longest_pause);
    auto expired = std::make_shared<std::atomic<bool>>(false);
    auto executor = co_await asio::this_coro::executor;
    auto timer = ring_at(clock, delay, wake, expired);
    asio::co_spawn(executor, std::move(timer), asio::detached);
    for (;;) {
        if (wake->stopped->load() || expired->load()) co_return;
        if (!hold && wake->reconnect.load()) co_return;
        auto woken = co_await wake->notify.notified();
        if (!woken) co_return;
    }
}

asio::awaitable<void> run_account(RunnerParts parts) {
    auto& wake = *parts.wake;
    const auto account = parts.account;
    std::uint64_t failures = 0;

    while (!wake.stopped->load()) {
        const auto seen = wake.generation.load();
        wake.reconnect.exchange(false);
        set_provider(wake, {});
        auto announced = runner_status(account, SyncState::connecting, std::nullopt);
        co_await publish(parts.publication, std::move(announced));

        auto prepared = co_await prepare_connection(parts.store, parts.accounts, account, parts.factory,
                                                    parts.publication, parts.wake);
        if (wake.stopped->load()) break;
        if (!prepared) {
            const auto& error = prepared.error();
            const bool sign_in = error.code == "AuthRequired" || error.code == "Auth";
            auto failed =
                runner_status(account, sign_in ? SyncState::auth_required : SyncState::error, error.message);
            co_await publish(parts.publication, std::move(failed));
            failures = co_await pause_after(parts.wake, parts.publication.clock, seen, sign_in, failures);
            continue;
        }

        auto permit = co_await background_connections().acquire();
        if (!permit) break;  // the limit is never closed
        auto provider = std::move(prepared->provider);
        auto connected =
            co_await provider->connect(std::move(prepared->settings), std::move(prepared->credentials));
        permit->release();
        if (wake.stopped->load()) break;

        if (!connected) {
            const auto& error = connected.error();
            const auto delay = quorvane::sync::actor::retry_delay(quorvane::sync::SyncError(error), failures);
            const bool sign_in = error.is<contracts::ProviderError::Auth>();
            const auto state = sign_in ? SyncState::auth_required
                               : delay ? SyncState::backoff
                                       : SyncState::error;
            auto failed = runner_status(account, state, error.message());
            co_await publish(parts.publication, std::move(failed));
            if (delay) {
                count_failure(failures);
                co_await wait_or_reconnect(*delay, parts.wake,
                                           error.is<contracts::ProviderError::Throttled>(),
                                           parts.publication.clock);
            } else {
                failures = co_await pause_after(parts.wake, parts.publication.clock, seen, sign_in, failures);
            }
            continue;
        }

        failures = 0;
        auto record =
            [store = parts.store, account,
             info = store::accounts::ConnectedAccount{.capabilities = std::move(connected->capabilities),
                                                      .identities = std::move(connected->identities)}] {
                return store::accounts::set_connected(store, account, info);
            };
        auto recorded = co_await detail::while_busy(std::move(record), parts.publication.clock,
                                                    account_storage_worker_stopped);
        if (wake.stopped->load()) break;
        if (!recorded) {
            auto failed = runner_status(account, SyncState::error, recorded.error().message);
            co_await publish(parts.publication, std::move(failed));
            failures = co_await pause_after(parts.wake, parts.publication.clock, seen, false, failures);
            continue;
        }

        set_provider(wake, provider);
        {
            // The provider moves into the actor, which holds it for its whole life; dropping the handle
            // at the end of this block aborts the actor.
            auto executor = co_await asio::this_coro::executor;
            quorvane::sync::SyncContext context{.store = parts.store,
                                                .provider = std::move(provider),
                                                .account = account,
                                                .clock = parts.actors.clock};
            auto actor = ActorHandle::spawn(executor, std::move(context), parts.actors.phases);
            co_await relay(parts, actor, seen);
        }
    }
    set_provider(wake, {});
}

}  // namespace quorvane::core::scheduler
