#pragma once
// Bounding an operation in time: `co_await rt::with_timeout(30s, op())` runs `op` against a sleep on the
// given clock; whichever finishes first decides, and the loser is cancelled through asio per-operation
// cancellation (the runtime's waits then complete as cancelled). The sleep uses the replaceable Clock, so
// tests drive time-outs with a ManualClock.

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/detail/hold_result.hpp>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/cancellation_condition.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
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

// asio's cancellation signals and slots are not thread-safe, and a parallel group emits from wherever it
// is launched or an operation completes. So the work, the watchdog and the group waiting for them all
// live on one strand, and a cancellation of the caller reaches them through this link, re-dispatched
// onto that strand.
struct TimeoutLink {
    asio::cancellation_signal signal;  // cancels the race; emitted on the strand only
    bool finished = false;             // set on the strand once the race is decided
};

class ForwardCancellation {
  public:
    ForwardCancellation(std::shared_ptr<TimeoutLink> link, TimeoutStrand strand)
        : link_(std::move(link)), strand_(std::move(strand)) {}

    void operator()(asio::cancellation_type_t type) {
        asio::dispatch(strand_, [link = link_, type] {
            if (!link->finished) link->signal.emit(type);
        });
    }

  private:
    std::shared_ptr<TimeoutLink> link_;
    TimeoutStrand strand_;
};

// Runs on the strand. Builds the group before awaiting it, which keeps its temporaries out of the
// co_await expression (see detail/wait_queue.hpp on GCC 12.2).
template <class T>
asio::awaitable<std::expected<T, TimedOut>> race(asio::awaitable<T> work, asio::awaitable<bool> watchdog,
                                                 TimeoutStrand strand, std::shared_ptr<TimeoutLink> link) {
    if constexpr (std::is_void_v<T>) {
        auto group = asio::experimental::make_parallel_group(
                         asio::co_spawn(strand, std::move(work), asio::experimental::deferred),
                         asio::co_spawn(strand, std::move(watchdog), asio::experimental::deferred))
                         .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto [order, work_error, sleep_error, elapsed] = co_await std::move(group);
        link->finished = true;
        if (order[0] == 1 && !sleep_error && elapsed) co_return std::unexpected(TimedOut{});
        if (work_error) std::rethrow_exception(work_error);
        co_return std::expected<void, TimedOut>{};
    } else {
        auto group = asio::experimental::make_parallel_group(
                         asio::co_spawn(strand, hold_result(std::move(work)), asio::experimental::deferred),
                         asio::co_spawn(strand, std::move(watchdog), asio::experimental::deferred))
                         .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto [order, work_error, result, sleep_error, elapsed] = co_await std::move(group);
        link->finished = true;
        // The watchdog won only if it really elapsed; a watchdog that was itself cancelled means the
        // caller was, and then the work's own answer to that cancellation is the result.
        if (order[0] == 1 && !sleep_error && elapsed) co_return std::unexpected(TimedOut{});
        if (work_error) std::rethrow_exception(work_error);
        co_return std::move(*result);
    }
}

}  // namespace detail

// The same on a given strand: the work, the watchdog and the race between them all run on `strand`.
// For work that shares state with other work on that strand and must never run at the same time as it,
// time-outs included (a connection's socket, read by one operation while another writes).
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(detail::TimeoutStrand strand,
                                                         std::chrono::nanoseconds limit,
                                                         asio::awaitable<T> work,
                                                         std::shared_ptr<Clock> clock = default_clock()) {
    auto link = std::make_shared<detail::TimeoutLink>();
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.slot().is_connected()) {
        // Cleared by asio when the awaited race below completes and this coroutine resumes.
        cancellation.slot().template emplace<detail::ForwardCancellation>(link, strand);
    }
    auto decided = asio::co_spawn(
        strand, detail::hold_result(detail::race(std::move(work), clock->sleep(limit), strand, link)),
        asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable));
    auto outcome = co_await std::move(decided);
    co_return std::move(*outcome);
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
    auto strand = asio::make_strand(executor);  // named apart from the co_await (GCC 12.2)
    co_return co_await with_timeout(std::move(strand), limit, std::move(work), std::move(clock));
}

}  // namespace quorvane::rt
