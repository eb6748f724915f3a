#pragma once
// How the synchronisation's phases await a store step: on the runtime's blocking pool, with a lost task
// reported as WorkerStopped.

#include <quorvane/runtime/blocking.hpp>
#include <quorvane/sync/phase_error.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <type_traits>
#include <utility>

namespace quorvane::sync::detail {

// Runs a store step (a callable answering std::expected<T, StoreError>) on the blocking pool; a lost
// task is WorkerStopped. Name the callable before the co_await (GCC 12, README).
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, PhaseError>> run_store_step(
    F fn) {
    using T = typename std::invoke_result_t<F>::value_type;
    auto outcome = co_await rt::blocking(std::move(fn));
    if (!outcome) co_return std::unexpected(PhaseError(WorkerStopped{}));
    if (!*outcome) co_return std::unexpected(PhaseError(std::move(outcome->error())));
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, PhaseError>();
    } else {
        co_return std::move(**outcome);
    }
}

}  // namespace quorvane::sync::detail
