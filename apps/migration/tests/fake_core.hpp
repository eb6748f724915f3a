#pragma once
// A scripted core for the service's tests: accounts are a list the test sets, every account's
// migration provider is a FakeProvider the test registers, and the set-up and sign-in operations
// record their requests and answer what the test scripted. Server detection is scripted the same
// way. Nothing here talks to a server.

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/app/core_access.hpp"
#include "quorvane/testing/fake_provider.hpp"

namespace quorvane::app::testing {

using contracts::Account;
using contracts::AccountKind;
using contracts::LocalId;

inline LocalId id(std::int64_t row) {
    return *LocalId::from_row_id(row);
}

inline Account account_of(std::int64_t row, AccountKind kind, std::string email) {
    return Account{.id = id(row),
                   .kind = kind,
                   .display_name = email,
                   .email = email,
                   .colour = "#2f6db5",
                   .order = 0,
                   .sync_window = contracts::SyncWindow::All{},
                   .capabilities = {},
                   .identities = {},
                   .credential_ref = std::nullopt,
                   .oauth = std::nullopt,
                   .status = contracts::AccountStatus::Connected{}};
}

struct FakeCoreState {
    std::mutex mutex;
    std::vector<Account> accounts;
    std::map<LocalId, std::shared_ptr<contracts::Provider>> providers;
    std::map<LocalId, contracts::AccountSettings> settings;
    std::optional<CoreError> provider_failure;  // answered by migration_provider while set
    std::atomic<bool> provider_hangs{false};    // migration_provider never answers (until cancelled)
    std::optional<CoreError> settings_failure;  // answered by migration_settings while set
    std::atomic<int> provider_calls{0};
    std::vector<std::string> calls;  // "name(arguments)" of the account operations, in order
    // The credentials given to the last set-up, reconnection, check or addition.
    std::optional<contracts::Credentials> last_credentials;
    CoreResult<Account> next_account = std::unexpected(CoreError::invalid("not scripted"));
    bool google_configured = false;
    std::map<std::string, bool> attempts;  // attempt id -> cancelled

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

class FakeCore final : public CoreAccess {
  public:
    explicit FakeCore(std::shared_ptr<FakeCoreState> state) : state_(std::move(state)) {}

    asio::awaitable<CoreResult<std::vector<Account>>> accounts() override {
        std::lock_guard lock(state_->mutex);
        co_return state_->accounts;
    }

    asio::awaitable<CoreResult<std::shared_ptr<contracts::Provider>>> migration_provider(
        LocalId account) override {
        ++state_->provider_calls;
        std::shared_ptr<contracts::Provider> provider;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->provider_failure) co_return std::unexpected(*state_->provider_failure);
            if (auto it = state_->providers.find(account); it != state_->providers.end())
                provider = it->second;
        }
        if (state_->provider_hangs) {
            // Waits on the process clock until the caller's deadline cancels the wait.
            auto clock = rt::default_clock();
            for (;;) {
                const bool slept = co_await clock->sleep(std::chrono::hours(1));
                if (!slept) break;
            }
            co_return std::unexpected(CoreError::invalid("abandoned"));
        }
        if (!provider) co_return std::unexpected(CoreError::invalid("no provider scripted"));
        co_return provider;
    }

    CoreResult<contracts::AccountSettings> migration_settings(contracts::AccountSettings settings) override {
        std::lock_guard lock(state_->mutex);
        if (state_->settings_failure) return std::unexpected(*state_->settings_failure);
        return settings;
    }

    asio::awaitable<CoreResult<contracts::AccountSettings>> stored_settings(LocalId account) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("stored_settings(" + account.to_string() + ")");
        if (auto it = state_->settings.find(account); it != state_->settings.end()) co_return it->second;
        co_return std::unexpected(CoreError::invalid("no settings"));
    }

    asio::awaitable<CoreResult<Account>> set_up_account(SetUpRequest request) override {
        state_->record("set_up_account(" + (request.account_id ? request.account_id->to_string() : "none") +
                       "," + request.attempt_id + "," +
                       (request.settings ? request.settings->email : "none") + ")");
        std::lock_guard lock(state_->mutex);
        state_->last_credentials = request.credentials;
        // A new account set up successfully is stored, as the core would store it.
        const auto& next = state_->next_account;
        if (!request.account_id && next &&
            std::ranges::none_of(state_->accounts, [&](const Account& a) { return a.id == next->id; })) {
            state_->accounts.push_back(*next);
        }
        co_return next;
    }

    CoreResult<bool> cancel_account_setup(std::string attempt_id) override {
        if (attempt_id.size() < 8 || attempt_id.size() > 80) {
            return std::unexpected(CoreError::invalid("Invalid account setup attempt"));
        }
        std::lock_guard lock(state_->mutex);
        auto [it, added] = state_->attempts.emplace(attempt_id, true);
        return added || it->second;
    }

    asio::awaitable<CoreResult<Account>> connect_account(LocalId account,
                                                         contracts::Credentials credentials) override {
        state_->record("connect_account(" + account.to_string() + ")");
        std::lock_guard lock(state_->mutex);
        state_->last_credentials = std::move(credentials);
        co_return state_->next_account;
    }

    asio::awaitable<CoreResult<contracts::AccountSettings>> verify_account(
        contracts::AccountSettings settings, contracts::Credentials credentials) override {
        state_->record("verify_account(" + settings.email + ")");
        std::lock_guard lock(state_->mutex);
        state_->last_credentials = std::move(credentials);
        co_return settings;
    }

    asio::awaitable<CoreResult<Account>> add_account(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override {
        state_->record("add_account(" + settings.email + ")");
        std::lock_guard lock(state_->mutex);
        state_->last_credentials = std::move(credentials);
        // The next row id after every listed account's, as the store would assign it.
        std::int64_t row = 0;
        for (const auto& a : state_->accounts)
            row = std::max(row, a.id.value());
        auto account = account_of(row + 1, settings.kind, settings.email);
        state_->accounts.push_back(account);
        state_->settings.insert_or_assign(account.id, settings);
        co_return account;
    }

    asio::awaitable<CoreResult<void>> resume_accounts(std::optional<LocalId> account) override {
        state_->record("resume_accounts(" + (account ? account->to_string() : "none") + ")");
        co_return CoreResult<void>();
    }

    void request_configuration_sync() override { state_->record("request_configuration_sync()"); }

    [[nodiscard]] GoogleAvailability google_availability() const override {
        if (state_->google_configured) return GoogleAvailability{true, std::nullopt};
        return GoogleAvailability{false, "Google sign-in is not configured in this build."};
    }

    [[nodiscard]] GoogleAvailability microsoft_availability() const override {
        return GoogleAvailability{true, std::nullopt};
    }

    asio::awaitable<CoreResult<Account>> sign_in_google_account(GoogleSignIn request) override {
        state_->record(
            "sign_in_google_account(" + (request.account_id ? request.account_id->to_string() : "none") +
            "," + request.email.value_or("none") + "," + request.display_name + "," + request.colour + ")");
        co_return state_->next_account;
    }

    asio::awaitable<CoreResult<Account>> sign_in_microsoft_account(MicrosoftSignIn request) override {
        state_->record("sign_in_microsoft_account(" +
                       (request.account_id ? request.account_id->to_string() : "none") + "," +
                       request.email.value_or("none") + ")");
        co_return state_->next_account;
    }

  private:
    std::shared_ptr<FakeCoreState> state_;
};

inline asio::awaitable<CoreResult<std::unique_ptr<CoreAccess>>> open_fake(
    std::shared_ptr<FakeCoreState> state, std::optional<CoreError> failure) {
    if (failure) co_return std::unexpected(*failure);
    co_return std::unique_ptr<CoreAccess>(std::make_unique<FakeCore>(std::move(state)));
}

// Opens a FakeCore over `state`; `failure` makes the opening fail instead.
inline CoreOpener fake_core_opener(std::shared_ptr<FakeCoreState> state,
                                   std::optional<CoreError> failure = std::nullopt) {
    return
        [state, failure](std::filesystem::path, std::optional<core::google_oauth::GoogleClientConfig>)
            -> asio::awaitable<CoreResult<std::unique_ptr<CoreAccess>>> { return open_fake(state, failure); };
}

}  // namespace quorvane::app::testing
