#pragma once
// Store writes and reads of the scheduler that find the database busy are repeated, without limit,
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

// Runs `step` (returning std::expected<T, StoreError>) on the blocking pool until it answers something
// other than a busy database. A lost task is `lost` (code "Protocol"); other store errors converted.
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, CoreError>> while_busy(
    F step, std::shared_ptr<rt::Clock> clock, std::string_view lost) {
    const std::string lost_text(lost);
    std::uint64_t retries = 0;
    for (;;) {
        auto attempt = step;
        auto answer = co_await rt::blocking(std::move(attempt));
        if (!answer) co_return std::unexpected(CoreError::invalid(lost_text));
        if (*answer) {
            if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>)
                co_return std::expected<void, CoreError>{};
            else
                co_return std::move(**answer);
        }
        auto converted = to_core_error((*answer).error());
        if (converted.code != "Busy") co_return std::unexpected(std::move(converted));
        co_await clock->sleep(busy_pause(retries));
        if (retries < UINT64_MAX) ++retries;
    }
}

}  // namespace quorvane::core::detail
