#include "quorvane/core/migration_provider.hpp"

#include <string>
#include <utility>

#include "quorvane/core/account_connection.hpp"
#include "quorvane/core/google_accounts.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/microsoft_context.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/store/accounts.hpp"

namespace quorvane::core {

namespace {

using ProviderResult = std::expected<std::shared_ptr<contracts::Provider>, CoreError>;

CoreError worker_lost(std::string_view text) {
    return CoreError::invalid(std::string(text));
}

ProviderResult converted(
    std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> built) {
    if (!built) return std::unexpected(to_core_error(built.error()));
    return std::move(*built);
}

// A Microsoft Graph account is read through a token source over the grant of its stored identity. The
// identity must come from the registration this core signs in with: a grant of another registration
// cannot be refreshed here, so the account has to be signed in again.
asio::awaitable<ProviderResult> build_graph(Core core, contracts::LocalId account,
                                            contracts::AccountSettings settings) {
    auto identity = co_await sign_in_storage::read_microsoft_identity(core.store, account);
    if (!identity) co_return std::unexpected(microsoft::invalid());
    if (!*identity) co_return std::unexpected(to_core_error(identity->error()));
    if (!**identity) co_return std::unexpected(microsoft::auth_required());

    const auto mode = microsoft::access_mode(core.accounts.desktop());
    auto registration = microsoft::registration(mode, core.accounts.microsoft_platform().registrations);
    if (!registration) co_return std::unexpected(std::move(registration.error()));
    const auto& stored = ***identity;
    if (!*registration || stored.client_id != **registration)
        co_return std::unexpected(microsoft::auth_required());

    auto context = std::make_shared<microsoft::Context>(microsoft::Context::Parts{
        .account = account,
        .user_id = stored.user_id,
        .client_id = stored.client_id,
        .key = microsoft::key(core.store.profile_namespace(), stored.user_id, stored.client_id),
        .vault = core.accounts.vault(),
        .refresh_lock = core.accounts.microsoft_refresh_lock(),
        .desktop = core.accounts.desktop(),
        .platform = core.accounts.microsoft_platform(),
        .graph = core.scheduler->factory(),
    });
    // Only a desktop core's provider writes, and only a writable provider keeps records.
    GraphSource source{.account = account, .user_id = stored.user_id, .tokens = context};
    if (core.accounts.desktop()) {
        source.desktop = true;
        source.state = std::make_shared<microsoft::GraphState>(core.store, account);
    }
    co_return converted(core.scheduler->factory()->create_graph(settings, std::move(source)));
}

// A Gmail account needs the Google runtime of this core and an identity signed in with its client.
asio::awaitable<ProviderResult> build_gmail(Core core, contracts::LocalId account,
                                            contracts::AccountSettings settings) {
    auto runtime = core.accounts.google_runtime();
    if (!runtime)
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::unsupported(std::string(no_google_registration))));

    auto identity = co_await sign_in_storage::read_google_identity(core.store, account);
    if (!identity) co_return std::unexpected(worker_lost(account_worker_stopped));
    if (!*identity) co_return std::unexpected(to_core_error(identity->error()));
    if (!**identity || (**identity)->client_id != runtime->client_id())
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::auth(contracts::AuthKind::SignInRequired)));

    google_oauth::GoogleIdentity signed_in{.subject = std::move((**identity)->subject),
                                           .email = std::move((**identity)->email)};
    auto context = std::make_shared<google_accounts::GoogleContext>(std::move(signed_in), core.store,
                                                                    std::move(runtime), account);
    co_return converted(core.scheduler->factory()->create_google(settings, std::move(context)));
}

}  // namespace

asio::awaitable<ProviderResult> migration_provider(Core core, contracts::LocalId account) {
    if (core.desktop) co_return std::unexpected(CoreError::invalid(std::string(separate_migration_profile)));

    auto settings = co_await stored_settings(core, account);
    if (!settings) co_return std::unexpected(std::move(settings.error()));

    ProviderResult built;
    switch (settings->kind) {
        case contracts::AccountKind::MicrosoftGraph:
            built = co_await build_graph(core, account, *settings);
            break;
        case contracts::AccountKind::Gmail:
            built = co_await build_gmail(core, account, *settings);
            break;
        default:
            built = converted(core.scheduler->factory()->create(account, *settings));
            break;
    }
    if (!built) co_return std::unexpected(std::move(built.error()));
    auto provider = std::move(*built);

    auto credentials = co_await core.accounts.load_credential(account);
    if (!credentials) co_return std::unexpected(std::move(credentials.error()));

    auto connected = co_await provider->connect(std::move(*settings), std::move(*credentials));
    if (!connected) co_return std::unexpected(to_core_error(connected.error()));

    auto record = [store = core.store, account,
                   info =
                       store::accounts::ConnectedAccount{.capabilities = std::move(connected->capabilities),
                                                         .identities = std::move(connected->identities)}] {
        return store::accounts::set_connected(store, account, info);
    };
    auto recorded = co_await rt::blocking(std::move(record));
    if (!recorded) co_return std::unexpected(worker_lost(storage_worker_stopped));
    if (!*recorded) co_return std::unexpected(to_core_error(recorded->error()));
    co_return provider;
}

}  // namespace quorvane::core
