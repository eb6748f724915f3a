#pragma once
// The Google authorization: one registration of this profile with its endpoints, the vault its grants
// live in and the token state every Google sign-in, refresh and provider request of the registration
// shares; and the core's Google runtime, which holds it.
//
// The token state sits behind one asynchronous mutex, the state lock, that admits waiters in arrival
// order. A token acquisition holds it across the keychain read, the token request and the grant
// write, so the refreshes of one authorization run one at a time and a second caller finds the token
// the first one fetched. Sign-in, account removal and the provider context take it briefly.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_oauth_grant.hpp"
#include "quorvane/core/google_oauth_registration.hpp"
#include "quorvane/core/google_oauth_rules.hpp"
#include "quorvane/core/google_oauth_token.hpp"
#include "quorvane/core/google_oauth_transport.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/runtime/cancellation.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/mutex.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core::google_oauth {

// What an authorization remembers between keychain reads. Guarded by the state lock.
struct State {
    // Raised when an account is removed or a freshly stored grant is discarded, so that a browser
    // sign-in that began before can tell and store nothing.
    std::uint64_t generation = 0;
    // Access tokens issued in this process, by grant key; never written anywhere.
    std::map<std::string, CachedToken> tokens;
    // Grant keys Google refused (or whose account went): no token is asked for them until a browser
    // sign-in stores a new grant.
    std::set<std::string> revoked;
};

// The state under its lock, as an owned guard: it can travel into a blocking task and back, and the
// lock is released when the last holder lets it go (or by unlock()).
class LockedState {
  public:
    [[nodiscard]] State& operator*() const { return *state_; }
    [[nodiscard]] State* operator->() const { return state_.get(); }
    void unlock() { guard_.unlock(); }
    [[nodiscard]] bool owns_lock() const { return guard_.owns_lock(); }

  private:
    friend class GoogleAuthorization;
    LockedState(rt::AsyncMutex::Guard guard, std::shared_ptr<State> state)
        : guard_(std::move(guard)), state_(std::move(state)) {}
    rt::AsyncMutex::Guard guard_;
    std::shared_ptr<State> state_;
};

// Where an authorization's requests go: the build's endpoints by default, a scripted server in tests.
struct Network {
    Endpoints endpoints = Endpoints::google();
    tls::Reach reach;
};

// A shared handle: copies share one registration, transport and token state.
class GoogleAuthorization {
  public:
    // The desktop client, asking for and requiring read_write_scopes. Fails with invalid() when the
    // registration's client id is not an installed-app id, the namespace is not 64 lower-case
    // hexadecimal digits, or an endpoint is unusable.
    [[nodiscard]] static std::expected<GoogleAuthorization, CoreError> create(
        GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault,
        std::string profile_namespace, Network network = {});
    // The migration client: the same with migration_scopes.
    [[nodiscard]] static std::expected<GoogleAuthorization, CoreError> create_for_migration(
        GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault,
        std::string profile_namespace, Network network = {});

    [[nodiscard]] const GoogleClientConfig& registration() const;
    [[nodiscard]] const std::string& client_id() const { return registration().client_id; }
    [[nodiscard]] const std::shared_ptr<CredentialVault>& vault() const;
    [[nodiscard]] const std::string& profile_namespace() const;
    // The set this authorization asks for and requires of every token.
    [[nodiscard]] ScopeSet scopes() const;
    [[nodiscard]] const Transport& transport() const;
    [[nodiscard]] rt::Clock& clock() const;

    // The keychain key of the identity's grant under this registration and profile:
    // grant_key(namespace, client id, subject) once the identity passes validate().
    [[nodiscard]] std::expected<std::string, CoreError> key(const GoogleIdentity& identity) const;

    // The OAuth client of the registration for the endpoints, made once with the authorization.
    [[nodiscard]] const OAuthClient& client() const;

    // Takes the state lock, waiting in arrival order; fails only when asio cancels the wait.
    [[nodiscard]] asio::awaitable<std::expected<LockedState, rt::Cancelled>> lock_state() const;
    // The state lock when it is free; nullopt while someone holds it.
    [[nodiscard]] std::optional<LockedState> try_lock_state() const;

    // A bearer token for `identity`: the cached one while it is fresh, else one refreshed from the
    // stored grant, which is then written back (with the granted scopes and any new refresh token)
    // and the token cached. Errors: expired_or_revoked() for a revoked key, a cached token of another
    // address or no grant; grant_mismatch() for a grant of someone else (or without the required
    // scopes); vault_error() when the keychain fails; invalid() for an unreadable grant or answer;
    // token_error() of a failed request, whose AuthRequired and PermissionRequired mark the key
    // revoked. Nothing is written to the keychain unless the refresh succeeded.
    [[nodiscard]] asio::awaitable<std::expected<contracts::SecretString, CoreError>> access_token(
        GoogleIdentity identity) const;

    // Whether the identity's stored grant allows deleting mail permanently: only for the read-write
    // set, and only when the grant passes the acceptance test against permanent_deletion_scopes.
    // No grant, or one of someone else, is no. Errors: key()'s; vault_error() when the task is lost;
    // the vault's own error when the read fails; invalid() for an unreadable grant.
    [[nodiscard]] asio::awaitable<std::expected<bool, CoreError>> permanent_deletion_granted(
        GoogleIdentity identity) const;

    // The second half of a browser sign-in, after the browser was sent to the authorization request.
    struct SignInRequest {
        asio::ip::tcp::acceptor listener;        // bound on 127.0.0.1; closed once the redirect came
        url::Url redirect;                       // "http://127.0.0.1:{port}/oauth/google/callback"
        std::string state;                       // of the authorization request
        contracts::SecretString verifier;        // the PKCE verifier whose S256 challenge the request carried
        std::optional<GoogleIdentity> existing;  // the stored identity of the account signed in again
        // The address the account signed in again has, when it has no stored identity: another
        // address is refused before anything is written, so that the grant of another account of
        // that identity is never replaced and then discarded.
        std::optional<std::string> expected_email;
        ScopeSet required;             // what the token must grant
        std::uint64_t generation = 0;  // the state's generation when the sign-in began
        std::shared_ptr<rt::Clock> clock = rt::default_clock();  // the receiver's deadlines
    };

    // Receives the redirect, exchanges the code with the verifier, checks the granted scopes, asks
    // who signed in and whether they are the account's identity, and stores the new grant with its
    // token cached, under the state lock. Errors, in that order: the receiver's; Cancelled "Google
    // sign-in was not authorized. No account was changed." for a refusal; token_error() of the
    // exchange; checked_token_for's; fetch_identity's; IdentityMismatch "Google signed in to a
    // different account. The existing sign-in was retained." for another identity; AuthRequired
    // "Google did not return a reusable sign-in. Start sign-in again and grant access." without a
    // usable refresh token; Cancelled "Google sign-in was cancelled by a credential change. Start
    // again." when the generation changed; vault_error() when the grant cannot be written. Nothing
    // is stored or cached unless it succeeds.
    [[nodiscard]] asio::awaitable<std::expected<GoogleIdentity, CoreError>> finish_sign_in(
        SignInRequest request) const;

    // Forgets the grant a sign-in just stored for `identity`: raises the generation, drops its cached
    // token, marks its key revoked and deletes the keychain item, under the state lock. invalid()
    // when the generation cannot rise; vault_error() when the deletion fails.
    [[nodiscard]] asio::awaitable<std::expected<void, CoreError>> discard_grant(
        GoogleIdentity identity) const;

  private:
    struct Inner;
    explicit GoogleAuthorization(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] static std::expected<GoogleAuthorization, CoreError> from_parts(
        GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault,
        std::string profile_namespace, ScopeSet scopes, Network network);

    std::shared_ptr<Inner> inner_;
};

// The core's Google runtime: the authorization, and the client id that tells registrations apart.
class GoogleRuntime {
  public:
    explicit GoogleRuntime(GoogleAuthorization authorization);

    // No runtime without a migration registration; the authorization's error otherwise.
    [[nodiscard]] static std::expected<std::shared_ptr<GoogleRuntime>, CoreError> create_for_migration(
        std::optional<GoogleClientConfig> registration, std::shared_ptr<CredentialVault> vault,
        std::string profile_namespace, Network network = {});

    [[nodiscard]] const GoogleAuthorization& authorization() const { return authorization_; }
    [[nodiscard]] const std::string& client_id() const { return authorization_.client_id(); }

  private:
    GoogleAuthorization authorization_;
};

}  // namespace quorvane::core::google_oauth
