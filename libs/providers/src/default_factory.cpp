#include "quorvane/providers/default_factory.hpp"

#include <quorvane/dav/provider.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/imap/provider.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/pop3/provider.hpp>

#include <string>

namespace quorvane::providers {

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
        case contracts::AccountKind::ExchangeEws:
            return ews::provider::EwsProvider::create(account_id);
        default:
            return std::unexpected(
                contracts::ProviderError::unsupported(std::string(core::provider_not_implemented)));
    }
}

}  // namespace quorvane::providers
