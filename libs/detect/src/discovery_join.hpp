#pragma once
// Running several steps of one detection side by side inside the caller's operation, without a task
// of their own: each step is an awaitable, joined pairwise with asio's awaitable operators, so that
// cancelling the caller (a time limit, a dropped request) cancels every step still running.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace quorvane::detect::detail {

using Steps = std::shared_ptr<std::vector<asio::awaitable<void>>>;

// Awaits steps [first, first + count) together; ends when all have ended.
inline asio::awaitable<void> join_range(Steps steps, std::size_t first, std::size_t count) {
    using namespace asio::experimental::awaitable_operators;
    if (count == 0) co_return;
    if (count == 1) {
        co_await std::move((*steps)[first]);
        co_return;
    }
    const std::size_t half = count / 2;
    auto left = join_range(steps, first, half);
    auto right = join_range(steps, first + half, count - half);
    auto both = std::move(left) && std::move(right);
    co_await std::move(both);
}

inline asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> steps) {
    auto shared = std::make_shared<std::vector<asio::awaitable<void>>>(std::move(steps));
    const std::size_t count = shared->size();
    co_await join_range(std::move(shared), 0, count);
}

}  // namespace quorvane::detect::detail
