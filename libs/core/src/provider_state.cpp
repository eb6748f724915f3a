#include "quorvane/core/provider_state.hpp"

#include "quorvane/core/sign_in_storage.hpp"

namespace quorvane::core {

contracts::Async<std::optional<json::Value>> ProviderStateRecords::get(std::string key) const {
    std::string stored_key = prefix_ + key;
    auto read = co_await sign_in_storage::read_google_provider_state(store_, account_, std::move(stored_key));
    if (!read)
        co_return std::unexpected(contracts::ProviderError::invalid(std::string(texts_.worker_stopped)));
    if (!*read) co_return std::unexpected(contracts::ProviderError::invalid(std::string(texts_.unreadable)));
    co_return std::move(**read);
}

contracts::Async<void> ProviderStateRecords::put(std::string key, json::Value value) const {
    auto written = co_await write(std::move(key), std::move(value), false);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::expected<void, contracts::ProviderError>{};
}

contracts::Async<bool> ProviderStateRecords::reserve(std::string key, json::Value value) const {
    co_return co_await write(std::move(key), std::move(value), true);
}

contracts::Async<bool> ProviderStateRecords::write(std::string key, json::Value value,
                                                   bool only_if_absent) const {
    std::string stored_key = prefix_ + key;
    auto written = co_await sign_in_storage::write_google_provider_state(
        store_, account_, std::move(stored_key), std::move(value), only_if_absent);
    if (!written)
        co_return std::unexpected(contracts::ProviderError::invalid(std::string(texts_.worker_stopped)));
    if (!*written) co_return std::unexpected(contracts::ProviderError::invalid(std::string(texts_.unsaved)));
    co_return **written;
}

}  // namespace quorvane::core
