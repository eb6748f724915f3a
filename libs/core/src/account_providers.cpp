#include "quorvane/core/account_providers.hpp"

#include <string>
#include <utility>

#include "quorvane/core/google_accounts.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/microsoft_context.hpp"
#include "quorvane/core/sign_in_storage.hpp"

namespace quorvane::core {

namespace {

using ProviderResult = std::expected<std::shared_ptr<contracts::Provider>, CoreError>;

ProviderResult converted(
    std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> built) {
    if (!built) return std::unexpected(to_core_error(built.error()));
    return std::move(*built);
}

// A Microsoft Graph account is read through a token source over the grant of its stored identity. The
// identity must come from the registration this core signs in with: a grant of another registration
// cannot be refreshed here, so the account has to be signed in again.
asio::awaitable<ProviderResult> build_graph(store::Store store, accounts::AccountManager accounts,
                                            std::shared_ptr<ProviderFactory> factory,
                                            contracts::LocalId account, contracts::AccountSettings settings) {
    auto identity = co_await sign_in_storage::read_microsoft_identity(store, account);
    if (!identity) co_return std::unexpected(microsoft::invalid());
    if (!*identity) co_return std::unexpected(to_core_error(identity->error()));
    if (!**identity) co_return std::unexpected(microsoft::auth_required());

    const auto mode = microsoft::access_mode(accounts.desktop());
    auto registration = microsoft::registration(mode, accounts.microsoft_platform().registrations);
    if (!registration) co_return std::unexpected(std::move(registration.error()));
    const auto& stored = ***identity;
    if (!*registration || stored.client_id != **registration)
        co_return std::unexpected(microsoft::auth_required());

    auto context = std::make_shared<microsoft::Context>(microsoft::Context::Parts{
        .account = account,
        .user_id = stored.user_id,
        .client_id = stored.client_id,
        .key = microsoft::key(store.profile_namespace(), stored.user_id, stored.client_id),
        .vault = accounts.vault(),
        .refresh_lock = accounts.microsoft_refresh_lock(),
        .desktop = accounts.desktop(),
        .platform = accounts.microsoft_platform(),
        .graph = factory,
    });
    // Only a desktop core's provider writes, and only a writable provider keeps records.
    GraphSource source{.account = account, .user_id = stored.user_id, .tokens = context};
    if (accounts.desktop()) {
        source.desktop = true;
        source.state = std::make_shared<microsoft::GraphState>(store, account);
    }
    co_return converted(factory->create_graph(settings, std::move(source)));
}

// A Gmail account needs the Google runtime of this core and an identity signed in with its client.
asio::awaitable<ProviderResult> build_gmail(store::Store store, accounts::AccountManager accounts,
                                            std::shared_ptr<ProviderFactory> factory,
                                            contracts::LocalId account, contracts::AccountSettings settings) {
    auto runtime = accounts.google_runtime();
    if (!runtime)
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::unsupported(std::string(no_google_registration))));

    auto identity = co_await sign_in_storage::read_google_identity(store, account);
    if (!identity) co_return std::unexpected(CoreError::invalid(std::string(account_worker_stopped)));
    if (!*identity) co_return std::unexpected(to_core_error(identity->error()));
    if (!**identity || (**identity)->client_id != runtime->client_id())
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::auth(contracts::AuthKind::SignInRequired)));

    google_oauth::GoogleIdentity signed_in{.subject = std::move((**identity)->subject),
                                           .email = std::move((**identity)->email)};
    auto context = std::make_shared<google_accounts::GoogleContext>(std::move(signed_in), store,
                                                                    std::move(runtime), account);
    co_return converted(factory->create_google(settings, std::move(context)));
}

}  // namespace

asio::awaitable<ProviderResult> account_provider(store::Store store, accounts::AccountManager accounts,
                                                 std::shared_ptr<ProviderFactory> factory,
                                                 contracts::LocalId account,
                                                 contracts::AccountSettings settings) {
    switch (settings.kind) {
        case contracts::AccountKind::MicrosoftGraph:
            co_return co_await build_graph(std::move(store), std::move(accounts), std::move(factory), account,
                                           std::move(settings));
        case contracts::AccountKind::Gmail:
            co_return co_await build_gmail(std::move(store), std::move(accounts), std::move(factory), account,
                                           std::move(settings));
        default:
            co_return converted(factory->create(account, settings));
    }
}

}  // namespace quorvane::core
