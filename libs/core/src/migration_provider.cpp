#include "quorvane/core/migration_provider.hpp"

#include <string>
#include <utility>

#include "quorvane/core/account_connection.hpp"
#include "quorvane/core/account_providers.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/store/accounts.hpp"

namespace quorvane::core {

namespace {

CoreError worker_lost(std::string_view text) {
    return CoreError::invalid(std::string(text));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<contracts::Provider>, CoreError>> migration_provider(
    Core core, contracts::LocalId account) {
    if (core.desktop) co_return std::unexpected(CoreError::invalid(std::string(separate_migration_profile)));

    auto settings = co_await stored_settings(core, account);
    if (!settings) co_return std::unexpected(std::move(settings.error()));

    auto built =
        co_await account_provider(core.store, core.accounts, core.scheduler->factory(), account, *settings);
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
