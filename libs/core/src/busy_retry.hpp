#pragma once
// Store steps of the core as tasks on the blocking pool. `on_store` runs one step once; `while_busy`
// repeats the store writes and reads of the scheduler that find the database busy, without limit,
// after a pause that grows from 100 ms to 1 s: a busy database is another writer's turn, not a failure
// of the account.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "quorvane/core/core_error.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/store/error.hpp"

namespace quorvane::core::detail {

// The pause before the retry that follows `retries` earlier pauses.
[[nodiscard]] inline std::chrono::milliseconds busy_pause(std::uint64_t retries) {
    static constexpr std::array<std::chrono::milliseconds, 4> pauses{
        std::chrono::milliseconds(100), std::chrono::milliseconds(250), std::chrono::milliseconds(500),
        std::chrono::milliseconds(1000)};
    return pauses[std::min<std::uint64_t>(retries, pauses.size() - 1)];
}

// Runs `step` (returning std::expected<T, StoreError>) once on the blocking pool. A lost task is `lost`
// (code "Protocol"); a store error converted. Name the step before the co_await (GCC 12, README).
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, CoreError>> on_store(
    F step, std::string_view lost = storage_worker_stopped) {
    auto answer = co_await rt::blocking(std::move(step));
    if (!answer) co_return std::unexpected(CoreError::invalid(std::string(lost)));
    if (!*answer) co_return std::unexpected(to_core_error(answer->error()));
    if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>)
        co_return std::expected<void, CoreError>{};
    else
        co_return std::move(**answer);
}

// Runs `step` as on_store does until it answers something other than a busy database.
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, CoreError>> while_busy(
    F step, std::shared_ptr<rt::Clock> clock, std::string_view lost) {
    const std::string lost_text(lost);
    std::uint64_t retries = 0;
    for (;;) {
        auto attempt = step;
        auto answer = co_await on_store(std::move(attempt), lost_text);
        if (answer || answer.error().code != "Busy") co_return std::move(answer);
        co_await clock->sleep(busy_pause(retries));
        if (retries < UINT64_MAX) ++retries;
    }
}

}  // namespace quorvane::core::detail
