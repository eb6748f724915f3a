#include "quorvane/core/account_connection.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "quorvane/core/scheduler.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/store/account_rows.hpp"
#include "quorvane/store/configuration_exchange.hpp"
#include "quorvane/store/folders.hpp"
#include "quorvane/store/remote.hpp"

namespace quorvane::core {

namespace {

CoreError lost(std::string_view text) {
    return CoreError::invalid(std::string(text));
}

asio::awaitable<std::expected<std::vector<contracts::LocalId>, CoreError>> pending_remote_removals(
    store::Store store) {
    auto read = [store] { return store::configuration::configuration_pending_removals(store); };
    auto pending = co_await rt::blocking(std::move(read));
    if (!pending) co_return std::unexpected(lost(storage_worker_stopped));
    if (!*pending) co_return std::unexpected(to_core_error(pending->error()));
    co_return std::move(**pending);
}

CoreError removal_pending() {
    return to_core_error(store::StoreError::conflict(removed_on_another_device));
}

bool contains(const std::vector<contracts::LocalId>& ids, contracts::LocalId id) {
    return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

asio::awaitable<std::expected<std::vector<contracts::Account>, CoreError>> list_accounts(Core core) {
    auto list = [store = core.store] { return store::account_rows::list_accounts(store); };
    auto listed = co_await rt::blocking(std::move(list));
    if (!listed) co_return std::unexpected(lost(storage_worker_stopped));
    if (!*listed) co_return std::unexpected(to_core_error(listed->error()));
    co_return std::move(**listed);
}

asio::awaitable<std::expected<contracts::AccountSettings, CoreError>> stored_settings(
    Core core, contracts::LocalId account, std::string_view lost_task) {
    if (account == core.local_folders->account_id()) {
        co_return contracts::AccountSettings{.kind = contracts::AccountKind::Local,
                                             .email = "",
                                             .display_name = std::string(store::folders::local_account_name),
                                             .colour = std::string(store::folders::local_account_colour),
                                             .sync_window = contracts::SyncWindow::All{},
                                             .endpoints = {}};
    }
    auto read = [store = core.store, account] { return store::remote::account_settings(store, account); };
    auto settings = co_await rt::blocking(std::move(read));
    if (!settings) co_return std::unexpected(lost(lost_task));
    if (!*settings) co_return std::unexpected(to_core_error(settings->error()));
    co_return std::move(**settings);
}

asio::awaitable<std::expected<void, CoreError>> check_remote_removal(Core core, contracts::LocalId account) {
    auto pending = co_await pending_remote_removals(core.store);
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    if (contains(*pending, account)) co_return std::unexpected(removal_pending());
    co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<contracts::Account, CoreError>> connect_account(
    Core core, contracts::LocalId account, contracts::Credentials credentials) {
    // Everything that can refuse the account comes before anything is written.
    auto removal = co_await check_remote_removal(core, account);
    if (!removal) co_return std::unexpected(std::move(removal.error()));

    auto settings = co_await stored_settings(core, account);
    if (!settings) co_return std::unexpected(std::move(settings.error()));

    // The confirmed settings are discarded: the stored ones stay as they were.
    auto verified = co_await scheduler::verify_account(core.scheduler->factory(), std::move(*settings),
                                                       credentials, core.clock);
    if (!verified) co_return std::unexpected(std::move(verified.error()));

    auto updated = co_await update_credential(core.accounts, account, std::move(credentials));
    if (!updated) co_return std::unexpected(std::move(updated.error()));

    auto started = co_await start_account(core, account);
    if (!started) co_return std::unexpected(std::move(started.error()));
    request_configuration_sync(core);
    co_return std::move(*updated);
}

asio::awaitable<std::expected<contracts::Account, CoreError>> update_credential(
    accounts::AccountManager accounts, contracts::LocalId account, contracts::Credentials credentials) {
    auto secret = accounts::password_secret(credentials);
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    if (!*secret)
        co_return std::unexpected(CoreError::invalid(std::string(accounts::enter_username_and_password)));

    auto lane = co_await accounts.lock_lane(account);
    if (!lane) co_return std::unexpected(std::move(lane.error()));

    // The held lane goes into the task, so the lane is released when the keychain and store work ends,
    // even when this coroutine is abandoned first.
    auto write = [accounts, account, record = std::move(**secret),
                  held = std::make_shared<accounts::HeldLane>(std::move(*lane))] {
        auto written = accounts.write_credential(account, record);
        held->guard.unlock();
        return written;
    };
    auto written = co_await rt::blocking(std::move(write));
    if (!written) co_return std::unexpected(lost(credential_worker_stopped));
    co_return std::move(*written);
}

asio::awaitable<std::expected<void, CoreError>> start_account(Core core, contracts::LocalId account) {
    if (!core.desktop) co_return std::expected<void, CoreError>{};

    auto operations = co_await core.account_operations->lock();
    if (!operations) co_return std::unexpected(lost(lifecycle_unavailable));

    auto listed = co_await list_accounts(core);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    auto found = std::ranges::find(*listed, account, &contracts::Account::id);
    if (found == listed->end())
        co_return std::unexpected(to_core_error(contracts::ProviderError::not_found()));

    auto removal = co_await check_remote_removal(core, account);
    if (!removal) co_return std::unexpected(std::move(removal.error()));
    if (found->kind == contracts::AccountKind::Local) co_return std::expected<void, CoreError>{};

    request_configuration_sync(core);
    const auto executor = co_await asio::this_coro::executor;
    std::lock_guard lifecycle(core.lifecycle->mutex);
    if (!core.lifecycle->running) co_return std::expected<void, CoreError>{};
    co_return core.scheduler->ensure_account(executor, core.store, core.accounts, account, true);
}

asio::awaitable<std::expected<void, CoreError>> resume_accounts(Core core,
                                                                std::optional<contracts::LocalId> account) {
    if (!core.desktop) co_return std::expected<void, CoreError>{};

    auto operations = co_await core.account_operations->lock();
    if (!operations) co_return std::unexpected(lost(lifecycle_unavailable));

    auto listed = co_await list_accounts(core);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    auto pending = co_await pending_remote_removals(core.store);
    if (!pending) co_return std::unexpected(std::move(pending.error()));

    if (account) {
        if (std::ranges::find(*listed, *account, &contracts::Account::id) == listed->end())
            co_return std::unexpected(to_core_error(contracts::ProviderError::not_found()));
        if (contains(*pending, *account)) co_return std::unexpected(removal_pending());
    }
    const auto executor = co_await asio::this_coro::executor;
    std::lock_guard lifecycle(core.lifecycle->mutex);
    if (!core.lifecycle->running) co_return std::expected<void, CoreError>{};
    for (const auto& listed_account : *listed) {
        if (account && listed_account.id != *account) continue;
        if (listed_account.kind == contracts::AccountKind::Local || contains(*pending, listed_account.id))
            continue;
        auto ensured =
            core.scheduler->ensure_account(executor, core.store, core.accounts, listed_account.id, false);
        if (!ensured) co_return std::unexpected(std::move(ensured.error()));
    }
    co_return std::expected<void, CoreError>{};
}

}  // namespace quorvane::core
