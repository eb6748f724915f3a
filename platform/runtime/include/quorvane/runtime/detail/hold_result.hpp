#pragma once
// co_spawn reports an exception together with a default-constructed result, so it only accepts
// default-constructible results; wrapping the result in std::optional lifts that for every T.

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace quorvane::rt::detail {

template <class T>
asio::awaitable<std::optional<T>> hold_result(asio::awaitable<T> work) {
    T value = co_await std::move(work);
    co_return std::optional<T>(std::move(value));
}

}  // namespace quorvane::rt::detail
