#pragma once
// What the migration service and its commands use of the core: accounts, the migration's
// providers, account set-up and sign-in, and server detection. The service reaches the core only
// through this interface, so the commands and the run supervision can be exercised against a
// scripted core in tests, and the adapter onto the real core (core_adapter.cpp) is the one place
// that knows the core's own headers.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/core/client_files.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_availability.hpp"
#include "quorvane/core/google_oauth_registration.hpp"
#include "quorvane/core/views.hpp"
#include "quorvane/detect/detection.hpp"
#include "quorvane/runtime/clock.hpp"

namespace quorvane::app {

template <class T>
using CoreResult = std::expected<T, core::CoreError>;

using core::CoreError;
using core::ProbeResult;
using core::google_accounts::GoogleAvailability;

// A set-up of the core's account set-up attempts: with an account id the stored account is set
// up again (and `settings` stays empty); without one `settings` describes the new account.
struct SetUpRequest {
    std::optional<contracts::LocalId> account_id;
    std::string attempt_id;
    std::optional<contracts::AccountSettings> settings;
    contracts::Credentials credentials;
};

struct GoogleSignIn {
    std::optional<contracts::LocalId> account_id;
    std::string display_name;  // empty: the signed-in address is used
    std::string colour;
    std::optional<std::string> email;  // none: the browser's account chooser
    contracts::SyncWindow sync_window = contracts::SyncWindow::All{};
};

struct MicrosoftSignIn {
    std::optional<contracts::LocalId> account_id;
    std::optional<std::string> email;
};

class CoreAccess {
  public:
    virtual ~CoreAccess() = default;

    // Every account of the profile as the store lists it (Local Folders last).
    virtual asio::awaitable<CoreResult<std::vector<contracts::Account>>> accounts() = 0;
    // Builds and connects the account's provider for the migration. May be abandoned at any
    // suspension point.
    virtual asio::awaitable<CoreResult<std::shared_ptr<contracts::Provider>>> migration_provider(
        contracts::LocalId account) = 0;
    virtual CoreResult<contracts::AccountSettings> migration_settings(
        contracts::AccountSettings settings) = 0;
    // The stored settings of an account, read on the blocking pool; a lost task is "Account worker
    // stopped", a store failure is converted.
    virtual asio::awaitable<CoreResult<contracts::AccountSettings>> stored_settings(
        contracts::LocalId account) = 0;
    virtual asio::awaitable<CoreResult<contracts::Account>> set_up_account(SetUpRequest request) = 0;
    virtual CoreResult<bool> cancel_account_setup(std::string attempt_id) = 0;
    virtual asio::awaitable<CoreResult<contracts::Account>> connect_account(
        contracts::LocalId account, contracts::Credentials credentials) = 0;
    virtual asio::awaitable<CoreResult<contracts::AccountSettings>> verify_account(
        contracts::AccountSettings settings, contracts::Credentials credentials) = 0;
    virtual asio::awaitable<CoreResult<contracts::Account>> add_account(
        contracts::AccountSettings settings, contracts::Credentials credentials) = 0;
    virtual asio::awaitable<CoreResult<void>> resume_accounts(std::optional<contracts::LocalId> account) = 0;
    virtual void request_configuration_sync() = 0;
    [[nodiscard]] virtual GoogleAvailability google_availability() const = 0;
    [[nodiscard]] virtual GoogleAvailability microsoft_availability() const = 0;
    virtual asio::awaitable<CoreResult<contracts::Account>> sign_in_google_account(GoogleSignIn request) = 0;
    virtual asio::awaitable<CoreResult<contracts::Account>> sign_in_microsoft_account(
        MicrosoftSignIn request) = 0;
};

// Server detection, which the two probe commands run without the service.
class Detection {
  public:
    virtual ~Detection() = default;
    // The workspace server for an address.
    virtual asio::awaitable<CoreResult<ProbeResult>> discover_daderized_settings(std::string email) = 0;
    // The server of a former provider of `kind`.
    virtual asio::awaitable<CoreResult<ProbeResult>> probe_source(std::string email,
                                                                  contracts::AccountKind kind) = 0;
};

// Opens the core for a profile, with the Google client configuration when one was given.
using CoreOpener = std::function<asio::awaitable<CoreResult<std::unique_ptr<CoreAccess>>>(
    std::filesystem::path profile_dir, std::optional<core::google_oauth::GoogleClientConfig> google)>;

// What the real core is opened with besides the profile: the clock of its waits (a browser sign-in's
// among them) and the sign-in registrations. The program's are the system clock and the
// registrations of its build; the end-to-end tests' build of the program gives a clock they can move
// forward and the scripted servers' registrations.
struct RealCoreSettings {
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
    core::ClientFiles registrations = core::built_in_client_files();
};

// The real core: Core::open with the operating system's keychain and the default provider factory.
[[nodiscard]] CoreOpener real_core_opener(RealCoreSettings settings = {});
// The real server detection; tests point its names at loopback servers through `options`.
[[nodiscard]] std::shared_ptr<Detection> real_detection(detect::Options options = {});
// What detection answered, as the probe commands answer it: its error becomes the command error with
// the same code, sentence and retry flag.
[[nodiscard]] CoreResult<ProbeResult> from_detection(detect::Result<ProbeResult> result);

}  // namespace quorvane::app
