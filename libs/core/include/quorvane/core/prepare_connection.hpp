#pragma once
// The first step of every connection attempt of an account runner: the account's stored settings,
// a provider object of its kind (not connected) and its stored credentials. The step never talks to
// the account's server; the only status it publishes is a "connecting" notice while the system
// credential store keeps it waiting.

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/account_runner.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/core/status_publication.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::scheduler {

inline constexpr std::string_view waiting_for_credentials =
    "Waiting for access to saved credentials. Unlock your system credential store or approve its access "
    "prompt. Quorvane will continue automatically.";
// How long the credentials may take before the waiting notice goes out.
inline constexpr std::chrono::seconds credential_notice_after{10};

struct PreparedConnection {
    contracts::AccountSettings settings;
    std::shared_ptr<contracts::Provider> provider;  // not connected
    contracts::Credentials credentials;
};

// Reads the settings (repeating while the database is busy; a lost read: account_storage_worker_stopped),
// builds the provider (account_provider's rules and texts) and loads the credentials. When they take
// longer than credential_notice_after on the publication's clock, "connecting" with
// waiting_for_credentials is published, and "connecting" without detail once they arrive; a load that
// fails after the notice publishes nothing more. Nothing stored is changed. The wait for the credentials
// ends when the runner's `wake` is stopped, with account_worker_stopped (the load, left running, is
// dropped when it ends); a wake-up request does not end it.
[[nodiscard]] asio::awaitable<std::expected<PreparedConnection, CoreError>> prepare_connection(
    store::Store store, accounts::AccountManager accounts, contracts::LocalId account,
    std::shared_ptr<ProviderFactory> factory, Publication publication, std::shared_ptr<Wake> wake);

}  // namespace quorvane::core::scheduler
