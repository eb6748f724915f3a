#pragma once
// co_spawn reports an exception together with a default-constructed result, so it only accepts
// default-constructible results; wrapping the result in std::optional lifts that for every T.
//
// `store_result` goes further: it turns any awaitable into an awaitable<void> that leaves its value in
// a slot owned by the caller. Spawning and racing machinery is heavy to instantiate, so the runtime
// keeps one copy of it, for awaitable<void>, and every result type passes through this thin coroutine.

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace quorvane::rt::detail {

template <class T>
asio::awaitable<std::optional<T>> hold_result(asio::awaitable<T> work) {
    T value = co_await std::move(work);
    co_return std::optional<T>(std::move(value));
}

// `slot` must outlive the returned coroutine.
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> work, std::optional<T>& slot) {
    T value = co_await std::move(work);
    slot.emplace(std::move(value));
}

}  // namespace quorvane::rt::detail
