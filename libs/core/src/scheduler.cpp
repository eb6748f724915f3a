#include "quorvane/core/scheduler.hpp"

#include <string>
#include <utility>

#include "quorvane/core/account_validation.hpp"
#include "quorvane/runtime/timeout.hpp"

namespace quorvane::core::scheduler {

Scheduler::Scheduler(std::shared_ptr<ProviderFactory> factory) : factory_(std::move(factory)) {}

bool Scheduler::insert_runner(contracts::LocalId account, std::shared_ptr<Runner> runner) {
    std::lock_guard lock(runners_mutex_);
    return runners_.emplace(account, std::move(runner)).second;
}

std::shared_ptr<Runner> Scheduler::take_runner(contracts::LocalId account) {
    std::lock_guard lock(runners_mutex_);
    auto found = runners_.find(account);
    if (found == runners_.end()) return nullptr;
    auto runner = std::move(found->second);
    runners_.erase(found);
    return runner;
}

std::size_t Scheduler::runner_count() const {
    std::lock_guard lock(runners_mutex_);
    return runners_.size();
}

namespace {

// The provider's confirmation of the settings, bounded by the caller.
asio::awaitable<std::expected<contracts::AccountSettings, contracts::ProviderError>> confirm(
    std::shared_ptr<contracts::Provider> provider, contracts::AccountSettings settings,
    contracts::Credentials credentials) {
    co_return co_await provider->verify_settings(std::move(settings), std::move(credentials));
}

}  // namespace

asio::awaitable<std::expected<contracts::AccountSettings, CoreError>> verify_account(
    std::shared_ptr<ProviderFactory> factory, contracts::AccountSettings settings,
    contracts::Credentials credentials, std::shared_ptr<rt::Clock> clock) {
    if (auto valid = accounts::validate_setup_settings(settings); !valid)
        co_return std::unexpected(valid.error());
    if (auto valid = accounts::validate_credentials(credentials); !valid)
        co_return std::unexpected(valid.error());

    auto provider = factory->create(verification_account, settings);
    if (!provider) co_return std::unexpected(to_core_error(provider.error()));

    const auto kind = settings.kind;
    const auto email = settings.email;
    auto bounded = co_await rt::with_timeout(
        verify_deadline, confirm(*provider, std::move(settings), std::move(credentials)), std::move(clock));
    if (!bounded)
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::network(std::string(verify_timed_out))));
    auto confirmed = std::move(*bounded);
    if (!confirmed) {
        const auto* auth = confirmed.error().get_if<contracts::ProviderError::Auth>();
        if (kind == contracts::AccountKind::ExchangeEws && auth &&
            auth->kind == contracts::AuthKind::SignInRequired)
            co_return std::unexpected(CoreError{.code = "AuthRequired",
                                                .message = std::string(exchange_sign_in_refused),
                                                .retryable = false});
        co_return std::unexpected(to_core_error(confirmed.error()));
    }

    if (auto valid = accounts::validate_settings(*confirmed); !valid)
        co_return std::unexpected(valid.error());
    if (confirmed->kind != kind || confirmed->email != email)
        co_return std::unexpected(CoreError::invalid(std::string(identity_changed)));
    co_return std::move(*confirmed);
}

}  // namespace quorvane::core::scheduler
