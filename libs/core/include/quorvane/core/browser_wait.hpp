#pragma once
// A sign-in's wait for the browser's redirect with the browser opened beside it: the receiver listens
// from the moment its listener is bound, whatever the opener does meanwhile (its start may wait for a
// thread of the blocking pool), and an opener that fails ends the wait with its error.

#include <expected>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvane/core/core_error.hpp"
#include "quorvane/runtime/cancellation.hpp"

namespace quorvane::core::browser {

namespace detail {

// Ends with the opener's error, or, when the browser opened, only once the wait beside it is decided.
inline asio::awaitable<std::optional<CoreError>> opening_failure(
    asio::awaitable<std::expected<void, CoreError>> opening) {
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened.error());
    const rt::CancellationToken never;  // nobody raises it: only the group's cancellation ends this wait
    (void)co_await never.cancelled();
    co_return std::nullopt;
}

}  // namespace detail

// Runs `waiting` and `opening` side by side. The result is `waiting`'s, unless the opener failed before
// it ended. Must run on a strand, as the work of rt::with_timeout does: the group cancels one side from
// where the other completes, and asio's cancellation is not thread-safe.
template <class T>
asio::awaitable<std::expected<T, CoreError>> while_opening(
    asio::awaitable<std::expected<T, CoreError>> waiting,
    asio::awaitable<std::expected<void, CoreError>> opening) {
    auto executor = co_await asio::this_coro::executor;
    // Built before it is awaited, which keeps its temporaries out of the co_await (GCC 12.2).
    auto group = asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, std::move(waiting), asio::experimental::deferred),
                     asio::co_spawn(executor, detail::opening_failure(std::move(opening)),
                                    asio::experimental::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, waiting_error, result, opening_error, failure] = co_await std::move(group);
    if (order[0] == 1 && !opening_error && failure) co_return std::unexpected(std::move(*failure));
    if (waiting_error) std::rethrow_exception(waiting_error);
    co_return std::move(result);
}

}  // namespace quorvane::core::browser
