#pragma once
// One store operation (or parse) of the engine as a task on the blocking pool: its StoreError or
// ProviderError comes back as the engine's error unchanged, a task that ends without a result as
// WorkerLost. `work` owns what it uses.

#include <quorvane/runtime/blocking.hpp>
#include <quorvane/transfer/error.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <type_traits>
#include <utility>

namespace quorvane::transfer {

// What the engine's internal steps answer.
template <class T>
using Result = std::expected<T, TransferError>;

}  // namespace quorvane::transfer

namespace quorvane::transfer::detail {

template <class F>
using PoolValue = typename std::invoke_result_t<F>::value_type;

template <class F>
asio::awaitable<std::expected<PoolValue<F>, TransferError>> on_pool(F work) {
    auto outcome = co_await rt::blocking(std::move(work));
    if (!outcome) co_return std::unexpected(TransferError(TransferError::WorkerLost{}));
    if (!*outcome) co_return std::unexpected(TransferError(std::move(outcome->error())));
    if constexpr (std::is_void_v<PoolValue<F>>) {
        co_return std::expected<void, TransferError>{};
    } else {
        co_return std::move(**outcome);
    }
}

}  // namespace quorvane::transfer::detail
