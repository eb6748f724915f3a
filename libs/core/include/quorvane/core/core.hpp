#pragma once
// Core: the one object through which the rest of the system reaches a profile's store, its accounts
// and credentials, its providers and its background workers. open() builds it for one profile
// directory. Copies are cheap and share everything: every field is a shared handle or a small value
// fixed at open.
//
// Two kinds of core come from the same code. A migration core (the only kind this program opens)
// connects accounts on demand through migration_provider() and never runs an account in the
// background; a desktop core would resume stored jobs and start a runner per account. The choice is
// made at open and recorded in `desktop`.
//
// The account operations live beside this file: account_connection.hpp (list, connect, start,
// resume), migration_provider.hpp, account_setup.hpp (set-up, cancellation, add_account).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/browser.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_oauth.hpp"
#include "quorvane/core/google_oauth_registration.hpp"
#include "quorvane/core/image_loader.hpp"
#include "quorvane/core/part_session.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/core/scheduler.hpp"
#include "quorvane/core/setup_attempts.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/local/provider.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/mutex.hpp"
#include "quorvane/runtime/notify.hpp"
#include "quorvane/runtime/semaphore.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core {

namespace account_removal {
class RemovalWorker;
}

inline constexpr std::string_view own_google_registration_required =
    "Migration requires its own Google desktop registration";
inline constexpr std::string_view lifecycle_unavailable = "Application lifecycle unavailable";
// The settings row marking that configuration sync was switched on once for a mobile core.
inline constexpr std::string_view mobile_cloud_initialized_key = "internal.mobile.cloud_initialized";

// The ids of background jobs that have a running task.
struct RunningJobs {
    std::mutex mutex;
    std::set<contracts::LocalId> ids;  // guarded by mutex
};

// Whether account runners may be started.
struct Lifecycle {
    std::mutex mutex;
    bool running = true;  // guarded by mutex
};

// Where the account removal worker writes its one diagnostic line; standard error by default.
using DiagnosticSink = std::function<void(std::string_view line)>;

struct Core {
    store::Store store;
    std::shared_ptr<local::LocalProvider> local_folders;
    accounts::AccountManager accounts;
    std::shared_ptr<scheduler::Scheduler> scheduler;
    std::shared_ptr<account_setup::Attempts> setup_attempts;
    std::shared_ptr<account_removal::RemovalWorker> removal_worker;
    std::shared_ptr<RunningJobs> running_jobs;
    // Exclusive gates of file work and of transfer work (the removal worker holds both while it
    // removes an account).
    std::shared_ptr<rt::Semaphore> file_worker_gate;
    std::shared_ptr<rt::Semaphore> transfer_worker_gate;
    std::shared_ptr<images::ImageLoader> image_loader;
    std::shared_ptr<attachments::PartSessionSlot> part_session;
    // Serialises work on the part session. Whoever needs more than one of part_session_permit,
    // file_worker_gate and transfer_worker_gate takes them in that order.
    std::shared_ptr<rt::Semaphore> part_session_permit;
    std::shared_ptr<rt::AsyncMutex> shared_lock;
    // Serialises the start and resumption of account runners.
    std::shared_ptr<rt::AsyncMutex> account_operations;
    std::shared_ptr<rt::Notify> configuration_wake;
    std::shared_ptr<rt::Notify> configuration_wake_second;
    std::shared_ptr<Lifecycle> lifecycle;
    // The lowest stored Send operation still pending or in flight at open (or the next id to come).
    std::optional<contracts::LocalId> submission_floor;
    bool configuration_sync = false;
    bool desktop = false;
    // The time source of the core's waits (the removal worker's rounds, the connection check).
    std::shared_ptr<rt::Clock> clock;
    // One browser sign-in of each kind at a time; only ever tried, never waited for.
    std::shared_ptr<rt::AsyncMutex> google_sign_in = std::make_shared<rt::AsyncMutex>();
    std::shared_ptr<rt::AsyncMutex> microsoft_sign_in = std::make_shared<rt::AsyncMutex>();
    // How the sign-ins reach the system browser.
    browser::Opener browser = browser::system_opener();
};

// The migration input of open(): present opens a migration core, with the Google desktop
// registration that migration sign-ins use when one is given.
struct MigrationInput {
    std::optional<google_oauth::GoogleClientConfig> google;
};

struct OpenOptions {
    // Absent opens a desktop core.
    std::optional<MigrationInput> migration;
    std::filesystem::path profile_dir;
    std::shared_ptr<CredentialVault> vault;
    std::shared_ptr<ProviderFactory> factory;
    // The core takes part in configuration sync between devices.
    bool configuration_sync = false;
    // The core serves the mobile mail client (mobile mail policy of the store).
    bool mobile = false;
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
    DiagnosticSink diagnostics;
    // Builds the account manager's own Google runtime; unset, the manager builds it from the
    // registration compiled into the program. Tests set it to stand in for a build's registration.
    std::function<std::shared_ptr<google_oauth::GoogleRuntime>(const store::Store&,
                                                               const std::shared_ptr<CredentialVault>&)>
        desktop_google_runtime;
    // How browser sign-ins open the system browser; tests follow the authorization request themselves.
    browser::Opener browser = browser::system_opener();
    // The Microsoft registrations and identity platform of the build; tests give a scripted server's.
    microsoft::Platform microsoft;
};

// Opens the profile's store (creating and migrating it), makes sure the Local Folders account
// exists, builds the account manager and, for a migration core, its own Google runtime; switches an
// enabled configuration sync off unless the core takes part in it; starts the account removal
// worker. Must run on the runtime; the store work runs on its blocking pool.
//   - a lost blocking task: {"Protocol", storage_worker_stopped};
//   - a migration Google registration with the client id of the account manager's own:
//     {"Protocol", own_google_registration_required};
//   - store and provider errors converted.
// Store changes made before a failure (schema steps, the configuration-sync switch) stay.
[[nodiscard]] asio::awaitable<std::expected<Core, CoreError>> open(OpenOptions options);

// Signals configuration_wake, then configuration_wake_second, when the core takes part in
// configuration sync; nothing otherwise.
void request_configuration_sync(const Core& core);

}  // namespace quorvane::core
