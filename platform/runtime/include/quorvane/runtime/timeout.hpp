#pragma once
// Bounding an operation in time: `co_await rt::with_timeout(30s, op())` runs `op` against a sleep on the
// given clock; whichever finishes first decides, and the loser is cancelled through asio per-operation
// cancellation (the runtime's waits then complete as cancelled). The sleep uses the replaceable Clock, so
// tests drive time-outs with a ManualClock.

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/detail/hold_result.hpp>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvane::rt {

struct TimedOut {
    friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

using TimeoutStrand = asio::strand<asio::any_io_executor>;

using Deadline = std::chrono::steady_clock::time_point;

// The race itself, written once for awaitable<void> (runtime/src/timeout.cpp): true when the work
// finished first, false when `deadline` passed first. The work's exception is rethrown.
asio::awaitable<bool> finish_by(TimeoutStrand strand, Deadline deadline, asio::awaitable<void> work,
                                std::shared_ptr<Clock> clock);

}  // namespace detail

// The same on a given strand: the work, the watchdog and the race between them all run on `strand`.
// For work that shares state with other work on that strand and must never run at the same time as it,
// time-outs included (a connection's socket, read by one operation while another writes).
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(detail::TimeoutStrand strand,
                                                         std::chrono::nanoseconds limit,
                                                         asio::awaitable<T> work,
                                                         std::shared_ptr<Clock> clock = default_clock()) {
    // The deadline is fixed when the time-out is asked for: the watchdog registers its sleep several
    // handlers later, on the strand, and time that a ManualClock moves on meanwhile must not be added to
    // the limit, or a test that moves the clock exactly to the limit would wait for ever.
    const auto deadline = deadline_after(clock->steady_now(), limit);
    if constexpr (std::is_void_v<T>) {
        const bool finished =
            co_await detail::finish_by(std::move(strand), deadline, std::move(work), std::move(clock));
        if (!finished) co_return std::unexpected(TimedOut{});
        co_return std::expected<void, TimedOut>{};
    } else {
        // The race waits for the work to end even when the watchdog wins, so the slot outlives it; a
        // late result left there (a lock or permit) is released with this frame.
        std::optional<T> result;
        auto stored = detail::store_result(std::move(work), result);
        const bool finished =
            co_await detail::finish_by(std::move(strand), deadline, std::move(stored), std::move(clock));
        if (!finished) co_return std::unexpected(TimedOut{});
        co_return std::move(*result);
    }
}

// TimedOut when `limit` passes on `clock` first; the work is then cancelled and its late result, if any,
// dropped (a lock or permit it obtained meanwhile is released). Otherwise the work's result, or its
// exception rethrown. Cancelling the caller cancels both, and the result is whatever the work returns
// for its cancellation. The work runs on a strand of its own, made from the caller's executor.
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(std::chrono::nanoseconds limit,
                                                         asio::awaitable<T> work,
                                                         std::shared_ptr<Clock> clock = default_clock()) {
    auto executor = co_await asio::this_coro::executor;
    detail::TimeoutStrand strand = asio::make_strand(executor);  // named apart from the co_await (GCC 12.2)
    co_return co_await with_timeout(std::move(strand), limit, std::move(work), std::move(clock));
}

}  // namespace quorvane::rt
