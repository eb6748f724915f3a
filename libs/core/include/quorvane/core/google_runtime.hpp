#pragma once
// The least of the Google sign-in that the account manager and the removal of an account need: the
// authorization that names the keychain item of a Google identity's grant, and the runtime that
// holds it with its in-memory token state. The browser sign-in and the token refresh build on these
// later; until then nothing fills the token state but the removal of an account empties it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_client_config.hpp"
#include "quorvane/core/google_grant.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/runtime/mutex.hpp"
#include "quorvane/store/identities.hpp"

#include <asio/awaitable.hpp>

namespace quorvane::core::google_oauth {

// A Google OAuth client of this profile: its registration, the vault its grants live in and the
// profile namespace that keeps two profiles' grants apart.
class GoogleAuthorization {
  public:
    // The desktop client. Fails with invalid() when the registration cannot be used.
    [[nodiscard]] static std::expected<GoogleAuthorization, CoreError> create(
        GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault,
        std::string profile_namespace);
    // The migration client; the same checks.
    [[nodiscard]] static std::expected<GoogleAuthorization, CoreError> create_for_migration(
        GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault,
        std::string profile_namespace);

    [[nodiscard]] const GoogleClientConfig& registration() const { return registration_; }
    [[nodiscard]] const std::shared_ptr<CredentialVault>& vault() const { return vault_; }

    // The keychain key of the identity's grant (grant_key of the profile namespace, the identity's
    // client id and subject). An identity without a subject or client id cannot own a grant:
    // invalid().
    [[nodiscard]] std::expected<std::string, CoreError> key(
        const store::google::GoogleIdentityRecord& identity) const;

  private:
    GoogleAuthorization(GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault,
                        std::string profile_namespace)
        : registration_(std::move(registration)),
          vault_(std::move(vault)),
          profile_namespace_(std::move(profile_namespace)) {}

    GoogleClientConfig registration_;
    std::shared_ptr<CredentialVault> vault_;
    std::string profile_namespace_;
};

// What the runtime remembers of grants between keychain reads. `revision` changes with every change
// so that a refresh that read the keychain before a removal cannot put a removed grant back.
struct TokenState {
    std::uint64_t revision = 0;
    std::map<std::string, Grant> grants;  // by keychain key
    std::set<std::string> removed_keys;
};

class GoogleRuntime {
  public:
    explicit GoogleRuntime(GoogleAuthorization authorization);

    // No runtime without a migration registration; the authorization's error otherwise.
    [[nodiscard]] static std::expected<std::shared_ptr<GoogleRuntime>, CoreError> create_for_migration(
        std::optional<GoogleClientConfig> registration, std::shared_ptr<CredentialVault> vault,
        std::string profile_namespace);

    [[nodiscard]] const GoogleAuthorization& authorization() const { return authorization_; }
    [[nodiscard]] const std::string& client_id() const { return authorization_.registration().client_id; }

    // The token state under its lock. The state is reachable only through a held lock.
    class LockedState {
      public:
        [[nodiscard]] TokenState& operator*() const { return *state_; }
        [[nodiscard]] TokenState* operator->() const { return state_; }
        void unlock() { guard_.unlock(); }

      private:
        friend class GoogleRuntime;
        LockedState(rt::AsyncMutex::Guard guard, TokenState* state)
            : guard_(std::move(guard)), state_(state) {}
        rt::AsyncMutex::Guard guard_;
        TokenState* state_;
    };
    // Fails only when asio cancels the wait.
    [[nodiscard]] asio::awaitable<std::expected<LockedState, rt::Cancelled>> lock_token_state();

  private:
    GoogleAuthorization authorization_;
    rt::AsyncMutex token_lock_;
    TokenState token_state_;  // guarded by token_lock_
};

}  // namespace quorvane::core::google_oauth
