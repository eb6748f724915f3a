#include "quorvane/sync/retry_delay.hpp"

#include <algorithm>

namespace quorvane::sync::actor {

std::optional<std::chrono::nanoseconds> retry_delay(const SyncError& error, std::uint64_t attempt) {
    const auto row = static_cast<std::size_t>(std::min<std::uint64_t>(attempt, 3));
    using P = contracts::ProviderError;
    if (const auto* provider = error.provider_error()) {
        if (provider->is<P::Network>() || provider->is<P::NotFound>() || provider->is<P::Conflict>())
            return long_retry_table[row];
        if (const auto* throttled = provider->get_if<P::Throttled>())
            return std::max<std::chrono::nanoseconds>(throttled->retry_after, least_throttle_delay);
        return std::nullopt;
    }
    if (const auto* store_error = error.store_error()) {
        if (error.is_database_busy()) return short_retry_table[row];
        if (store_error->is<store::StoreError::Conflict>()) return long_retry_table[row];
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quorvane::sync::actor
