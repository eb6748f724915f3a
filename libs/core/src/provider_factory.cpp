#include "quorvane/core/provider_factory.hpp"

#include <string>

namespace quorvane::core {

namespace {
std::unexpected<contracts::ProviderError> not_implemented() {
    return std::unexpected(contracts::ProviderError::unsupported(std::string(provider_not_implemented)));
}
}  // namespace

std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> ProviderFactory::create_graph(
    const contracts::AccountSettings&, GraphSource) {
    return not_implemented();
}

contracts::Async<GraphUser> ProviderFactory::graph_identity(std::shared_ptr<contracts::TokenSource>) {
    co_return not_implemented();
}

std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> ProviderFactory::create_google(
    const contracts::AccountSettings&, std::shared_ptr<google_accounts::GoogleContext>) {
    return not_implemented();
}

}  // namespace quorvane::core
