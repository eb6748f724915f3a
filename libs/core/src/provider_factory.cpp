#include "quorvane/core/provider_factory.hpp"

#include <quorvane/dav/provider.hpp>
#include <quorvane/imap/provider.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/pop3/provider.hpp>

#include <string>

namespace quorvane::core {

namespace {
std::unexpected<contracts::ProviderError> not_implemented() {
    return std::unexpected(contracts::ProviderError::unsupported(std::string(provider_not_implemented)));
}
}  // namespace

std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> ProviderFactory::create_graph(
    const contracts::AccountSettings&, std::shared_ptr<microsoft::Context>) {
    return not_implemented();
}

std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> ProviderFactory::create_google(
    const contracts::AccountSettings&, std::shared_ptr<google_accounts::GoogleContext>) {
    return not_implemented();
}

std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> DefaultProviderFactory::create(
    contracts::LocalId account_id, const contracts::AccountSettings& settings) {
    switch (settings.kind) {
        case contracts::AccountKind::Vantrel:
            return jmap::JmapProvider::create(account_id, executor_);
        case contracts::AccountKind::Imap:
            return imap::ImapProvider::create(account_id);
        case contracts::AccountKind::Pop3:
            return pop3::Pop3Provider::create(account_id);
        case contracts::AccountKind::CalDav:
            return dav::DavProvider::create(account_id, executor_);
        default:
            return not_implemented();
    }
}

}  // namespace quorvane::core
