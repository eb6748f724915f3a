#pragma once
// What a Microsoft Graph account's provider reaches of the core. The provider never touches the
// keychain, the grant or the store: it asks a token source for the bearer token of each request and
// reports a token Graph refused, and a writable provider keeps its small records in a state store.
//
//   - Context: the token source of a stored account. It caches the access token, refreshes it from
//     the account's grant in the vault, makes sure Graph names the account's user for the new token
//     before using it, and writes a rotated refresh token back.
//   - StaticToken: one fixed access token, for a Graph request made with a token nothing stored yet
//     (the identity check of a refresh, the sign-in).
//   - GraphState: the records of a writable provider, in the store's provider state under keys
//     prefixed "graph:" (the Google provider's records share the table without the prefix).
//
// The token requests of the refresh and of the sign-in's code exchange go through token_request, so
// that both judge Microsoft's answers alike.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/contracts/state_store.hpp"
#include "quorvane/contracts/token_source.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/microsoft_token.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/core/provider_state.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/runtime/mutex.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::microsoft {

// A token answer (to a refresh or a code exchange) is read whole up to this size.
inline constexpr std::size_t max_token_answer_size = 131072;
// A cached token is handed out only while at least this much of its lifetime remains.
inline constexpr std::chrono::seconds expiry_margin{60};

inline constexpr std::string_view unavailable_text = "Microsoft sign-in is temporarily unavailable";
inline constexpr std::string_view interrupted_text = "Microsoft response interrupted";
inline constexpr std::string_view authorization_unavailable =
    "Microsoft authorization temporarily unavailable";
inline constexpr std::string_view state_worker_stopped = "Microsoft state worker stopped";
inline constexpr std::string_view state_unreadable = "Could not read Microsoft state";
inline constexpr std::string_view state_unsaved = "Could not save Microsoft state";
inline constexpr std::string_view state_prefix = "graph:";

// Sign-in errors as the provider sees them: a retryable one as Network
// authorization_unavailable, every other one as Auth(SignInRequired); the error's own text is
// dropped.
[[nodiscard]] contracts::ProviderError provider_error(const CoreError& error);

// POSTs the form `pairs` to the platform's token endpoint and judges the answer, read whole before
// its status: not sent or unanswered, {"Network", unavailable_text, retryable}; broken off while
// read, {"Network", interrupted_text, retryable}; longer than max_token_answer_size, invalid(); 429
// and 5xx, {"Network", unavailable_text, retryable}; 2xx, parse_token_for with `mode`; any other
// status, auth_required().
[[nodiscard]] asio::awaitable<std::expected<TokenResponse, CoreError>> token_request(
    Platform platform, std::vector<std::pair<std::string, std::string>> pairs, AccessMode mode);

// A token source that hands out one access token and forgets nothing: a request refused with 401
// repeats the same token.
class StaticToken final : public contracts::TokenSource {
  public:
    explicit StaticToken(contracts::SecretString token) : token_(std::move(token)) {}

    [[nodiscard]] contracts::Async<contracts::SecretString> token() override;
    [[nodiscard]] asio::awaitable<void> invalidate(contracts::SecretString refused) override;

  private:
    contracts::SecretString token_;
};

// Shared (make it with std::make_shared) by the provider that holds it; lives as long as that.
class Context final : public contracts::TokenSource, public std::enable_shared_from_this<Context> {
  public:
    struct Parts {
        contracts::LocalId account;  // the account the provider serves
        std::string user_id;         // of the account's stored Microsoft identity
        std::string client_id;       // of that identity, the registration's
        std::string key;             // the vault key of the account's grant (microsoft::key)
        std::shared_ptr<CredentialVault> vault;
        // The account manager's lock: the token calls of all its accounts run one at a time.
        std::shared_ptr<rt::AsyncMutex> refresh_lock;
        bool desktop = false;  // the read-write scopes; the read-only ones otherwise
        Platform platform;     // where refreshes go
        // Asks Graph who a new token belongs to.
        std::shared_ptr<ProviderFactory> graph;
    };

    explicit Context(Parts parts) : parts_(std::move(parts)) {}

    // The cached token while more than expiry_margin of it remains; otherwise a refresh from the
    // grant (whose client and user must be this context's), checked against Graph's own profile
    // (another user's token: Auth(PermissionDenied)), a rotated refresh token written back, and the
    // new token cached. A failure leaves cache and grant as they were: Network
    // authorization_unavailable when trying again may help, Auth(SignInRequired) when only a new
    // sign-in does, the Graph request's own error as it came.
    [[nodiscard]] contracts::Async<contracts::SecretString> token() override;
    // Empties the cache when it holds `refused`; a token cached since by another call stays.
    [[nodiscard]] asio::awaitable<void> invalidate(contracts::SecretString refused) override;

  private:
    struct Cached {
        contracts::SecretString token;
        std::chrono::steady_clock::time_point expiry;
    };

    Parts parts_;
    // Taken after refresh_lock, never before it.
    rt::AsyncMutex cached_lock_;
    std::optional<Cached> cached_;  // guarded by cached_lock_
};

// The state store of a writable Graph provider. Holds no lock: the store's single writer makes two
// reservations of one key give exactly one true.
class GraphState final : public contracts::StateStore, public std::enable_shared_from_this<GraphState> {
  public:
    GraphState(store::Store store, contracts::LocalId account)
        : records_(std::move(store), account, state_prefix,
                   ProviderStateTexts{.worker_stopped = state_worker_stopped,
                                      .unreadable = state_unreadable,
                                      .unsaved = state_unsaved}) {}

    // Invalid state_unreadable when the store fails or the stored text is not JSON.
    [[nodiscard]] contracts::Async<std::optional<json::Value>> get(std::string key) override;
    // Invalid state_unsaved when the store refuses (its size limits included).
    [[nodiscard]] contracts::Async<void> put(std::string key, json::Value value) override;
    [[nodiscard]] contracts::Async<bool> reserve(std::string key, json::Value value) override;

  private:
    ProviderStateRecords records_;
};

}  // namespace quorvane::core::microsoft
