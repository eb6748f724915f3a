#pragma once
// The scheduler: at most one account runner per account (account_runner.hpp), the broadcast of every
// status any runner publishes, the connected provider of an account whose runner is connected, and
// the connection check that account set-up and sign-in run before anything is stored. A migration core
// never starts a runner, so its table stays empty and nothing is ever broadcast.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/account_runner.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/runtime/broadcast.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/watch.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::scheduler {

// How long the server may take to confirm the settings.
inline constexpr std::chrono::seconds verify_deadline{60};
inline constexpr std::string_view verify_timed_out =
    "Connection check timed out. Check the server address and try again.";
inline constexpr std::string_view identity_changed = "Account verification changed its identity";
// The account id every verification builds its provider for, stored account or not: the largest id,
// which the store never hands out in practice, so a verification never acts as a stored account.
inline constexpr contracts::LocalId verification_account =
    *contracts::LocalId::from_row_id(contracts::LocalId::max_value);
inline constexpr std::string_view exchange_sign_in_refused =
    "Exchange did not accept the sign-in. Check the exact EWS URL and use DOMAIN\\username or your Exchange "
    "sign-in address, which can differ from your mailbox email. If these work on another computer, run the "
    "Windows EWS diagnostic to check authentication policy and transport support.";

// Statuses the broadcast holds for a receiver that has not read them yet.
inline constexpr std::size_t status_capacity = 128;

// The task handle of one account's background runner.
class Runner {
  public:
    virtual ~Runner() = default;
    // Asks the runner's task to stop: it neither connects nor publishes again.
    virtual void abort() = 0;
    // Completes once the task has ended, however it ended.
    [[nodiscard]] virtual asio::awaitable<void> finished() = 0;
    // Whether the task has ended.
    [[nodiscard]] virtual bool has_ended() const { return false; }
};

// One entry of the table: the wake shared with the runner's task, the receiving side of its status
// watch (the last status it published) and its task.
struct AccountRunner {
    std::shared_ptr<Wake> wake;
    rt::watch::Receiver<SyncStatus> status;
    std::shared_ptr<Runner> task;
};

class Scheduler {
  public:
    // `actors` is what the synchronisation actor that a runner starts once connected runs; `clock` is
    // what the runners pause on.
    explicit Scheduler(std::shared_ptr<ProviderFactory> factory, ActorOptions actors = {},
                       std::shared_ptr<rt::Clock> clock = rt::default_clock());

    [[nodiscard]] const std::shared_ptr<ProviderFactory>& factory() const { return factory_; }

    // Wakes the account's runner (raising its generation, asking for a new connection when
    // `reconnect`), or starts one on `executor` when it has none or its task has ended. Never waits.
    std::expected<void, CoreError> ensure_account(asio::any_io_executor executor, store::Store store,
                                                  accounts::AccountManager accounts,
                                                  contracts::LocalId account, bool reconnect);

    // Every status any runner publishes from now on, in sending order; the oldest are lost (and counted)
    // beyond status_capacity unread ones.
    [[nodiscard]] rt::broadcast::Receiver<SyncStatus> subscribe() const;

    // The account's provider while its runner last published "idle" or "syncing" and the provider is
    // still alive; nullptr otherwise.
    [[nodiscard]] std::expected<std::shared_ptr<contracts::Provider>, CoreError> connected_provider(
        contracts::LocalId account) const;

    // Stops and forgets the account's runner, waiting until its task has ended: a removed account's
    // runner never connects or publishes again. Nothing happens for an account without a runner.
    asio::awaitable<void> remove_account(contracts::LocalId account);

    // Registers a runner task made elsewhere (replacing none: an existing one is kept and false answered).
    bool insert_runner(contracts::LocalId account, std::shared_ptr<Runner> runner);
    // Takes the account's runner out of the table; nullptr when it has none. The table's lock is held
    // for the map operation only.
    [[nodiscard]] std::shared_ptr<Runner> take_runner(contracts::LocalId account);
    [[nodiscard]] std::size_t runner_count() const;

  private:
    std::shared_ptr<ProviderFactory> factory_;
    ActorOptions actors_;
    std::shared_ptr<rt::Clock> clock_;
    rt::broadcast::Sender<SyncStatus> status_;
    mutable std::mutex runners_mutex_;
    std::map<contracts::LocalId, AccountRunner> runners_;  // guarded by runners_mutex_
};

// The connection check: validates the proposed settings and the credentials, builds the account's
// provider with `factory`, lets it confirm the settings on the server within verify_deadline on
// `clock`, validates what it confirmed and refuses a change of kind or e-mail address
// (identity_changed). Answers the confirmed settings.
//   - time-out: the provider's network-unavailable error with verify_timed_out, retryable;
//   - an Exchange server refusing the sign-in: {"AuthRequired", exchange_sign_in_refused};
//   - any other provider error converted.
[[nodiscard]] asio::awaitable<std::expected<contracts::AccountSettings, CoreError>> verify_account(
    std::shared_ptr<ProviderFactory> factory, contracts::AccountSettings settings,
    contracts::Credentials credentials, std::shared_ptr<rt::Clock> clock = rt::default_clock());

}  // namespace quorvane::core::scheduler
