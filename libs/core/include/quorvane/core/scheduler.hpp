#pragma once
// The per-account connection scheduler: the provider factory the core was opened with, the table of
// account runners, and the connection check that account set-up and sign-in run before anything is
// stored. A migration core never starts a runner, so its table stays empty; the account removal
// worker still takes an account's runner out of it, which is why the table and its runner handle
// exist here in their least form.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/runtime/clock.hpp"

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

// The handle of one account's background runner.
class Runner {
  public:
    virtual ~Runner() = default;
    // Asks the runner's task to stop at its next wait.
    virtual void abort() = 0;
    // Completes once the task has ended, however it ended.
    [[nodiscard]] virtual asio::awaitable<void> finished() = 0;
};

class Scheduler {
  public:
    explicit Scheduler(std::shared_ptr<ProviderFactory> factory);

    [[nodiscard]] const std::shared_ptr<ProviderFactory>& factory() const { return factory_; }

    // Registers the account's runner (replacing none: an existing one is kept and false answered).
    bool insert_runner(contracts::LocalId account, std::shared_ptr<Runner> runner);
    // Takes the account's runner out of the table; nullptr when it has none. The table's lock is held
    // for the map operation only.
    [[nodiscard]] std::shared_ptr<Runner> take_runner(contracts::LocalId account);
    [[nodiscard]] std::size_t runner_count() const;

  private:
    std::shared_ptr<ProviderFactory> factory_;
    mutable std::mutex runners_mutex_;
    std::map<contracts::LocalId, std::shared_ptr<Runner>> runners_;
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
