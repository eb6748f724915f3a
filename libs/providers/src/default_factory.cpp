#include "quorvane/providers/default_factory.hpp"

#include <quorvane/core/google_accounts.hpp>
#include <quorvane/dav/provider.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/google/provider.hpp>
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

std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError>
DefaultProviderFactory::create_google(const contracts::AccountSettings& settings,
                                      std::shared_ptr<core::google_accounts::GoogleContext> context) {
    (void)settings;  // the provider reads the address and name when it connects
    if (!context)
        return std::unexpected(contracts::ProviderError::invalid("Could not initialize Google HTTPS"));
    // The sign-in context is both the token source and the state store of its account.
    const contracts::LocalId account = context->account();
    std::shared_ptr<contracts::GoogleTokenSource> tokens = context;
    std::shared_ptr<contracts::StateStore> state = context;
    auto provider = google::GoogleProvider::create(account, executor_, std::move(tokens), std::move(state));
    if (!provider) return std::unexpected(std::move(provider.error()));
    return std::shared_ptr<contracts::Provider>(std::move(*provider));
}

}  // namespace quorvane::providers
