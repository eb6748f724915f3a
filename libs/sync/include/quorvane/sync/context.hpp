#pragma once
// SyncContext: what one account's synchronisation works with, held by its actor for the actor's whole life
// and lent to every phase of every pass; and run_blocking, the component's one way onto the blocking
// pool. Every store call (and every parse of MIME or iCalendar content) of the component goes through
// run_blocking, so no SQLite work ever runs on an asynchronous task.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/runtime/blocking.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/sync/error.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvane::sync {

struct SyncContext {
    store::Store store;
    std::shared_ptr<contracts::Provider> provider;
    contracts::LocalId account;
    // Time for the actor's waits and the calendar window; tests hand in a ManualClock.
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
};

namespace detail {
template <class T>
struct BlockingValue;
template <class T, class E>
struct BlockingValue<std::expected<T, E>> {
    using type = T;
};
}  // namespace detail

// Runs `step()`, which answers std::expected<T, E> with E a store or provider error, as one task on the
// blocking pool and awaits it. Its error converts to SyncError; a lost task is WorkerStopped. Name the
// step before the co_await (GCC 12, README).
template <class F>
asio::awaitable<std::expected<typename detail::BlockingValue<std::invoke_result_t<F>>::type, SyncError>>
run_blocking(F step) {
    auto ran = co_await rt::blocking(std::move(step));
    if (!ran) co_return std::unexpected(SyncError::worker_stopped());
    if (!*ran) co_return std::unexpected(SyncError(std::move(ran->error())));
    if constexpr (std::is_void_v<typename detail::BlockingValue<std::invoke_result_t<F>>::type>) {
        co_return std::expected<void, SyncError>{};
    } else {
        co_return std::move(**ran);
    }
}

}  // namespace quorvane::sync
