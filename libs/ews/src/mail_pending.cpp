// Mail operations of the Exchange provider that this build does not carry out yet: each refuses
// with Unsupported naming the operation, before any request, so that a caller never takes a refusal
// for a success. Subscribing to push is refused for good: Exchange accounts are polled.

#include <quorvane/ews/provider.hpp>

namespace quorvane::ews::provider {

namespace {

ProviderError not_built(std::string_view operation) {
    return ProviderError::unsupported("Exchange " + std::string(operation));
}

}  // namespace

Async<contracts::MailSyncBatch> EwsProvider::sync_folder(RemoteRef, std::optional<std::string>,
                                                         contracts::SyncWindow) {
    co_return std::unexpected(not_built("folder synchronization"));
}

Async<std::vector<contracts::RemoteEnvelope>> EwsProvider::fetch_envelopes(RemoteRef,
                                                                           std::vector<std::string>) {
    co_return std::unexpected(not_built("message envelopes"));
}

Async<std::unique_ptr<contracts::PushStream>> EwsProvider::subscribe_push(std::vector<RemoteRef>) {
    co_return std::unexpected(ProviderError::unsupported("Exchange uses background polling"));
}

}  // namespace quorvane::ews::provider
