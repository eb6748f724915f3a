#pragma once
// What a Google account's provider reaches of the core, through one context per connected account:
// bearer tokens from the account's grant, the permission to delete mail permanently, and small JSON
// records kept in the store across restarts. The provider holds the context as its token source and
// its state store (the contracts' interfaces) and sees neither keychain nor grant nor store: every
// failure reaches it as a ProviderError.

#include <memory>
#include <optional>
#include <string>

#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/contracts/state_store.hpp"
#include "quorvane/contracts/token_source.hpp"
#include "quorvane/core/browser.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_oauth.hpp"
#include "quorvane/core/provider_state.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/store/store.hpp"

#include <asio/awaitable.hpp>

namespace quorvane::core::google_accounts {

// Sign-in errors as the provider sees them: the sign-in cases (AuthRequired, PermissionDenied,
// IdentityMismatch, Auth) as Auth(SignInRequired), retryable ones as Network "Google authorization is
// temporarily unavailable", everything else as Invalid with the error's message.
[[nodiscard]] contracts::ProviderError provider_error(const CoreError& error);

inline constexpr std::string_view storage_worker_stopped = "Google storage worker stopped";
inline constexpr std::string_view browser_failed = "Could not open Google sign-in in your browser";

// Opens `url` with `opener` (blocking); a launcher that could not be started, or an opener that
// reports a failure, is {"Protocol", browser_failed}.
[[nodiscard]] std::expected<void, CoreError> open_google_browser(const browser::Opener& opener,
                                                                 const std::string& url);
inline constexpr std::string_view state_unreadable = "Could not read Google synchronization state";
inline constexpr std::string_view state_unsaved = "Could not save Google synchronization state";

// Immutable and shared (make it with std::make_shared): every operation of the account's provider
// may use it from several tasks at once. It holds no lock of its own.
class GoogleContext final : public contracts::GoogleTokenSource,
                            public contracts::StateStore,
                            public std::enable_shared_from_this<GoogleContext> {
  public:
    GoogleContext(google_oauth::GoogleIdentity identity, store::Store store,
                  std::shared_ptr<google_oauth::GoogleRuntime> runtime, contracts::LocalId account)
        : identity_(std::move(identity)),
          runtime_(std::move(runtime)),
          account_(account),
          records_(std::move(store), account, "",
                   ProviderStateTexts{.worker_stopped = storage_worker_stopped,
                                      .unreadable = state_unreadable,
                                      .unsaved = state_unsaved}) {}

    // The account whose tokens and state this context serves.
    [[nodiscard]] contracts::LocalId account() const { return account_; }

    // --- Tokens ---------------------------------------------------------------------------------

    // The authorization's access token for the account (GoogleAuthorization::access_token).
    [[nodiscard]] contracts::Async<contracts::SecretString> token() override;
    // Drops the cached token when it is `refused` (compared by digest), so that the next token()
    // refreshes; a newer token cached meanwhile stays. Never fails, never touches the keychain.
    [[nodiscard]] asio::awaitable<void> invalidate(contracts::SecretString refused) override;
    // Succeeds when the stored grant allows deleting mail permanently (and a token can be had);
    // Auth(PermissionDenied) when it does not.
    [[nodiscard]] contracts::Async<void> authorize_permanent_deletion() override;

    // --- State records (table google_provider_state) ----------------------------------------------

    [[nodiscard]] contracts::Async<std::optional<json::Value>> get(std::string key) override;
    [[nodiscard]] contracts::Async<void> put(std::string key, json::Value value) override;
    // True when the record was created, false when the key already held one (which stays).
    [[nodiscard]] contracts::Async<bool> reserve(std::string key, json::Value value) override;

  private:
    google_oauth::GoogleIdentity identity_;
    std::shared_ptr<google_oauth::GoogleRuntime> runtime_;
    contracts::LocalId account_;
    ProviderStateRecords records_;  // the table's rows without a prefix
};

}  // namespace quorvane::core::google_accounts
