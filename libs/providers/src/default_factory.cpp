#include "quorvane/providers/default_factory.hpp"

#include <quorvane/core/google_accounts.hpp>
#include <quorvane/dav/provider.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/google/provider.hpp>
#include <quorvane/graph/provider.hpp>
#include <quorvane/imap/provider.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/pop3/provider.hpp>

#include <string>

namespace quorvane::providers {

DefaultProviderFactory::DefaultProviderFactory(asio::any_io_executor executor)
    : executor_(std::move(executor)), graph_(graph::production_endpoint()) {}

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

std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError>
DefaultProviderFactory::create_graph(const contracts::AccountSettings& settings, core::GraphSource source) {
    (void)settings;  // the provider reads nothing of them before it connects
    auto provider =
        graph::GraphProvider::at_endpoint(graph_, source.desktop, source.account, std::move(source.user_id),
                                          std::move(source.tokens), executor_);
    if (!provider) return std::unexpected(std::move(provider.error()));
    std::shared_ptr<graph::GraphProvider> built = std::move(*provider);
    if (source.desktop && source.state)
        built = graph::GraphProvider::with_state(built, std::move(source.state));
    return std::shared_ptr<contracts::Provider>(std::move(built));
}

contracts::Async<core::GraphUser> DefaultProviderFactory::graph_identity(
    std::shared_ptr<contracts::TokenSource> tokens) {
    // The request's references are never handed out, so any account number serves.
    auto provider = graph::GraphProvider::at_endpoint(graph_, false, *contracts::LocalId::from_row_id(1), "",
                                                      std::move(tokens), executor_);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    std::shared_ptr<graph::GraphProvider> asking = std::move(*provider);
    auto me = co_await asking->me();
    if (!me) co_return std::unexpected(std::move(me.error()));
    co_return core::GraphUser{.id = std::move(me->id), .address = std::move(me->address)};
}

}  // namespace quorvane::providers
