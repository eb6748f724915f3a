#pragma once
// The store steps of a calendar transfer and of the mail transfer driver: each one task on the blocking
// pool, its failure converted, a lost task "Storage worker stopped".

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "quorvane/core/core_error.hpp"
#include "quorvane/runtime/blocking.hpp"

namespace quorvane::core::calendar_transfers::detail {

// `step()` answers std::expected<T, StoreError>. Name the step before the co_await (GCC 12, README).
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, CoreError>> on_store(F step) {
    auto answer = co_await rt::blocking(std::move(step));
    if (!answer) co_return std::unexpected(CoreError::invalid(std::string(storage_worker_stopped)));
    if (!*answer) co_return std::unexpected(to_core_error(answer->error()));
    if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>)
        co_return std::expected<void, CoreError>{};
    else
        co_return std::move(**answer);
}

}  // namespace quorvane::core::calendar_transfers::detail
