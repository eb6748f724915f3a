#pragma once
// Where a provider that signs in through the browser (OAuth) gets its bearer tokens. The provider
// never sees the grant, the keychain or the token service: it asks for a token before a request and
// hands back a token the server refused, so that the next request gets a fresh one. The browser
// sign-in implements these interfaces and the provider factory hands them to the provider, which
// therefore needs nothing of the sign-in's component.
//
// Implementations are shared (std::shared_ptr) between the provider and whoever built it, may be
// called by several requests at once, and serialise their own refreshes.

#include <asio/awaitable.hpp>

#include <string>

#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/credentials.hpp"

namespace quorvane::contracts {

// The Microsoft Graph provider's token source.
class TokenSource {
  public:
    virtual ~TokenSource() = default;

    // The access token to send as "Bearer " + token, or the error the provider passes on unchanged.
    [[nodiscard]] virtual Async<SecretString> token() = 0;
    // `refused` was answered with 401; a source that can refresh drops it so that the next token()
    // obtains another. Never fails.
    [[nodiscard]] virtual asio::awaitable<void> invalidate(SecretString refused) = 0;
};

// The Google provider's token source, which can also be asked for the access that deleting mail
// permanently needs.
class GoogleTokenSource : public TokenSource {
  public:
    // Makes sure the account's authorisation allows permanent deletion; the error otherwise, which the
    // deleting operation passes on unchanged before deleting anything.
    [[nodiscard]] virtual Async<void> authorize_permanent_deletion() = 0;
};

}  // namespace quorvane::contracts
