#include "quorvane/core/prepare_connection.hpp"

#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "busy_retry.hpp"
#include "quorvane/core/account_providers.hpp"
#include "quorvane/store/remote.hpp"

namespace quorvane::core::scheduler {

namespace {

using CredentialResult = std::expected<contracts::Credentials, CoreError>;

// Where the credential load leaves its result. The load runs as a task of its own, so that the step can
// stop waiting (to publish its notice, or because the runner is stopped) without abandoning it; a load
// whose waiter is gone runs to its end and its result is dropped with this slot. The load and the
// notice's timer ring the runner's wake, so that the wait for them is a wait on the wake like every
// other wait of the runner, and a stop ends it too: a credential store that never answers (a keyring
// prompt left open) cannot keep a removed account's runner alive.
struct CredentialSlot {
    std::mutex mutex;
    std::optional<CredentialResult> result;  // guarded by mutex
    bool notice_due = false;                 // guarded by mutex
};

asio::awaitable<void> load_into(accounts::AccountManager accounts, contracts::LocalId account,
                                std::shared_ptr<CredentialSlot> slot, std::shared_ptr<Wake> wake) {
    auto loaded = co_await accounts.load_credential(account);
    {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(loaded);
    }
    wake->notify.notify_one();
}

// Rings the wake when the notice is due, unless the step is over.
asio::awaitable<void> notice_timer(std::shared_ptr<rt::Clock> clock, std::weak_ptr<CredentialSlot> slot,
                                   std::shared_ptr<Wake> wake) {
    co_await clock->sleep(credential_notice_after);
    auto live = slot.lock();
    if (!live) co_return;
    {
        std::lock_guard lock(live->mutex);
        live->notice_due = true;
    }
    wake->notify.notify_one();
}

CoreError stopped() {
    return CoreError::invalid(std::string(account_worker_stopped));
}

SyncStatus connecting(contracts::LocalId account, std::optional<std::string> detail) {
    return SyncStatus{.state = SyncState::connecting, .detail = std::move(detail), .account = account};
}

}  // namespace

asio::awaitable<std::expected<PreparedConnection, CoreError>> prepare_connection(
    store::Store store, accounts::AccountManager accounts, contracts::LocalId account,
    std::shared_ptr<ProviderFactory> factory, Publication publication, std::shared_ptr<Wake> wake) {
    auto read = [store, account] { return store::remote::account_settings(store, account); };
    auto settings =
        co_await detail::while_busy(std::move(read), publication.clock, account_storage_worker_stopped);
    if (!settings) co_return std::unexpected(std::move(settings.error()));

    auto provider = co_await account_provider(store, accounts, std::move(factory), account, *settings);
    if (!provider) co_return std::unexpected(std::move(provider.error()));

    if (wake->stopped->load()) co_return std::unexpected(stopped());
    auto slot = std::make_shared<CredentialSlot>();
    auto executor = co_await asio::this_coro::executor;
    auto load = load_into(accounts, account, slot, wake);
    asio::co_spawn(executor, std::move(load), asio::detached);

    auto timer = notice_timer(publication.clock, slot, wake);
    asio::co_spawn(executor, std::move(timer), asio::detached);

    bool noticed = false;
    std::optional<CredentialResult> loaded;
    for (;;) {
        if (wake->stopped->load()) co_return std::unexpected(stopped());
        bool notice_due = false;
        {
            std::lock_guard lock(slot->mutex);
            if (slot->result) loaded = std::move(slot->result);
            notice_due = slot->notice_due;
        }
        if (loaded) break;
        if (notice_due && !noticed) {
            noticed = true;
            auto notice = connecting(account, std::string(waiting_for_credentials));
            co_await publish(publication, std::move(notice));
            continue;
        }
        // A wake-up request rings the wake as well; it changes nothing here.
        auto woken = co_await wake->notify.notified();
        if (!woken) co_return std::unexpected(CoreError::invalid(std::string(credential_worker_stopped)));
    }
    auto credentials = std::move(*loaded);
    if (noticed && credentials) {
        auto cleared = connecting(account, std::nullopt);
        co_await publish(publication, std::move(cleared));
    }
    if (!credentials) co_return std::unexpected(std::move(credentials.error()));
    co_return PreparedConnection{.settings = std::move(*settings),
                                 .provider = std::move(*provider),
                                 .credentials = std::move(*credentials)};
}

}  // namespace quorvane::core::scheduler
