// The adapter onto the real core and the real server detection. The core's browser sign-ins are not
// part of it yet: until they are, the sign-in commands answer the core's own "not configured" texts,
// so nothing pretends to succeed.

#include "quorvane/app/core_access.hpp"

#include <asio/this_coro.hpp>

#include "quorvane/core/account_connection.hpp"
#include "quorvane/core/account_setup.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/google_account_sign_in.hpp"
#include "quorvane/core/microsoft_account_sign_in.hpp"
#include "quorvane/core/migration_provider.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/core/scheduler.hpp"
#include "quorvane/core/settings.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/detect/detection.hpp"
#include "quorvane/providers/default_factory.hpp"

namespace quorvane::app {

namespace {

using contracts::Account;
using contracts::AccountSettings;
using contracts::Credentials;
using contracts::LocalId;

class RealCore final : public CoreAccess {
  public:
    RealCore(core::Core core, std::shared_ptr<core::ProviderFactory> factory)
        : core_(std::move(core)), factory_(std::move(factory)) {}

    asio::awaitable<CoreResult<std::vector<Account>>> accounts() override {
        co_return co_await core::list_accounts(core_);
    }
    asio::awaitable<CoreResult<std::shared_ptr<contracts::Provider>>> migration_provider(
        LocalId account) override {
        co_return co_await core::migration_provider(core_, account);
    }
    CoreResult<AccountSettings> migration_settings(AccountSettings settings) override {
        return core::migration_settings(std::move(settings));
    }
    asio::awaitable<CoreResult<AccountSettings>> stored_settings(LocalId account) override {
        co_return co_await core::stored_settings(core_, account, core::account_worker_stopped);
    }
    asio::awaitable<CoreResult<Account>> set_up_account(SetUpRequest request) override {
        core::account_setup::SetupRequest setup{.account = request.account_id,
                                                .attempt_id = std::move(request.attempt_id),
                                                .settings = std::move(request.settings),
                                                .profiles = std::nullopt,
                                                .credentials = std::move(request.credentials)};
        co_return co_await core::account_setup::set_up_account(core_, std::move(setup));
    }
    CoreResult<bool> cancel_account_setup(std::string attempt_id) override {
        return core::account_setup::cancel_account_setup(core_, attempt_id);
    }
    asio::awaitable<CoreResult<Account>> connect_account(LocalId account, Credentials credentials) override {
        co_return co_await core::connect_account(core_, account, std::move(credentials));
    }
    asio::awaitable<CoreResult<AccountSettings>> verify_account(AccountSettings settings,
                                                                Credentials credentials) override {
        co_return co_await core::scheduler::verify_account(factory_, std::move(settings),
                                                           std::move(credentials), core_.clock);
    }
    asio::awaitable<CoreResult<Account>> add_account(AccountSettings settings,
                                                     Credentials credentials) override {
        co_return co_await core::account_setup::add_account(core_.accounts, std::move(settings),
                                                            std::move(credentials), std::nullopt);
    }
    asio::awaitable<CoreResult<void>> resume_accounts(std::optional<LocalId> account) override {
        co_return co_await core::resume_accounts(core_, account);
    }
    void request_configuration_sync() override { core::request_configuration_sync(core_); }
    [[nodiscard]] GoogleAvailability google_availability() const override {
        return core::google_accounts::google_availability(core_);
    }
    [[nodiscard]] GoogleAvailability microsoft_availability() const override {
        return core::microsoft::microsoft_availability(core_);
    }
    asio::awaitable<CoreResult<Account>> sign_in_google_account(GoogleSignIn request) override {
        core::google_accounts::SignInRequest sign_in{.id = request.account_id,
                                                     .display_name = std::move(request.display_name),
                                                     .colour = std::move(request.colour),
                                                     .email = request.email.value_or(""),
                                                     .profiles = std::nullopt,
                                                     .sync_window = std::move(request.sync_window)};
        co_return co_await core::google_accounts::sign_in_google_account(core_, std::move(sign_in));
    }
    asio::awaitable<CoreResult<Account>> sign_in_microsoft_account(MicrosoftSignIn request) override {
        co_return co_await core::microsoft::sign_in_microsoft_account(core_, request.account_id,
                                                                      std::move(request.email));
    }

  private:
    core::Core core_;
    std::shared_ptr<core::ProviderFactory> factory_;
};

asio::awaitable<CoreResult<std::unique_ptr<CoreAccess>>> open_real_core(
    RealCoreSettings settings, std::filesystem::path profile_dir,
    std::optional<core::google_oauth::GoogleClientConfig> google) {
    auto factory = std::make_shared<providers::DefaultProviderFactory>(co_await asio::this_coro::executor);
    core::OpenOptions options;
    options.migration = core::MigrationInput{std::move(google)};
    options.profile_dir = std::move(profile_dir);
    options.vault = std::make_shared<core::OsKeychain>();
    options.factory = factory;
    options.clock = std::move(settings.clock);
    options.microsoft.registrations = std::move(settings.registrations);
    auto opened = co_await core::open(std::move(options));
    if (!opened) co_return std::unexpected(opened.error());
    co_return std::unique_ptr<CoreAccess>(std::make_unique<RealCore>(std::move(*opened), factory));
}

class ServerDetection final : public Detection {
  public:
    explicit ServerDetection(detect::Options options) : options_(std::move(options)) {}

    asio::awaitable<CoreResult<ProbeResult>> discover_daderized_settings(std::string email) override {
        auto found = co_await detect::discover_daderized_settings(std::move(email), options_);
        co_return from_detection(std::move(found));
    }
    asio::awaitable<CoreResult<ProbeResult>> probe_source(std::string email,
                                                          contracts::AccountKind kind) override {
        auto found = co_await detect::account_probe_view(kind, std::move(email), options_);
        co_return from_detection(std::move(found));
    }

  private:
    detect::Options options_;
};

}  // namespace

CoreOpener real_core_opener(RealCoreSettings settings) {
    return [settings = std::move(settings)](std::filesystem::path profile_dir,
                                            std::optional<core::google_oauth::GoogleClientConfig> google) {
        return open_real_core(settings, std::move(profile_dir), std::move(google));
    };
}

std::shared_ptr<Detection> real_detection(detect::Options options) {
    return std::make_shared<ServerDetection>(std::move(options));
}

CoreResult<ProbeResult> from_detection(detect::Result<ProbeResult> result) {
    if (result) return std::move(*result);
    auto& error = result.error();
    return std::unexpected(CoreError{
        .code = std::move(error.code), .message = std::move(error.message), .retryable = error.retryable});
}

}  // namespace quorvane::app
