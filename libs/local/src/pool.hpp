#pragma once
// How every Local Folders operation runs its store work: as one task on the runtime's blocking pool,
// a lost task reported as Invalid "Local worker stopped".

#include "quorvane/local/provider.hpp"

#include <quorvane/runtime/blocking.hpp>

#include <string>
#include <type_traits>
#include <utility>

namespace quorvane::local::detail {

// `work` returns std::expected<T, ProviderError> and owns everything it uses.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(F work) {
    auto lost = contracts::ProviderError::invalid(std::string(local_worker_stopped));
    co_return co_await rt::blocking_or(std::move(work), std::move(lost));
}

// A store result as a provider result.
template <class T>
std::expected<T, contracts::ProviderError> mapped(std::expected<T, store::StoreError> result) {
    if (!result) return std::unexpected(error(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace quorvane::local::detail
