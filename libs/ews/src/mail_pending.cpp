// Subscribing to push is refused for good: Exchange accounts are polled.

#include <quorvane/ews/provider.hpp>

namespace quorvane::ews::provider {

Async<std::unique_ptr<contracts::PushStream>> EwsProvider::subscribe_push(std::vector<RemoteRef>) {
    co_return std::unexpected(ProviderError::unsupported("Exchange uses background polling"));
}

}  // namespace quorvane::ews::provider
