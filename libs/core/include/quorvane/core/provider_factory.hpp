#pragma once
// Building providers from stored account settings. The core never names a concrete provider type:
// the scheduler's connection check, the account set-up and the migration provider ask the factory
// the core was opened with. The program passes the factory of the providers component
// (providers::DefaultProviderFactory), the one place that names concrete providers, so the core links
// none of them; tests pass one that builds the fake providers of their support library.
//
// The Microsoft Graph and Google providers are built around a sign-in context (the token source the
// browser sign-in provides) rather than a stored password, so they have factory entries of their
// own. The Microsoft sign-in also asks Graph who a fresh token belongs to before it keeps anything;
// that request is the Graph provider's, so it goes through the factory too.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/contracts/state_store.hpp"
#include "quorvane/contracts/token_source.hpp"

namespace quorvane::core {

namespace google_accounts {
class GoogleContext;
}

// The feature text of the not-supported error for a kind whose provider this build cannot make.
inline constexpr std::string_view provider_not_implemented = "This account provider is not implemented yet";

// What the Graph provider of a Microsoft account is built from.
struct GraphSource {
    contracts::LocalId account;  // the account its references carry
    std::string user_id;         // Graph's id of the signed-in user; empty when not known yet
    std::shared_ptr<contracts::TokenSource> tokens;
    // The writable provider of a desktop core, which keeps its records in `state`; otherwise the
    // read-only migration source, without a state store.
    bool desktop = false;
    std::shared_ptr<contracts::StateStore> state;
};

// The signed-in user as Graph's own profile names it.
struct GraphUser {
    std::string id;
    std::string address;
    friend bool operator==(const GraphUser&, const GraphUser&) = default;
};

class ProviderFactory {
  public:
    virtual ~ProviderFactory() = default;

    // A provider of the settings' kind for the password kinds (Vantrel, ExchangeEws, Imap, CalDav,
    // Pop3), not yet connected: it receives the settings with connect or verify_settings. Any other
    // kind: Unsupported(provider_not_implemented).
    [[nodiscard]] virtual std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError>
    create(contracts::LocalId account_id, const contracts::AccountSettings& settings) = 0;

    // The Microsoft Graph provider of `source`, not yet connected. Default:
    // Unsupported(provider_not_implemented).
    [[nodiscard]] virtual std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError>
    create_graph(const contracts::AccountSettings& settings, GraphSource source);

    // Graph's own profile ("me") asked with the token of `tokens`: the user's id (1 to 128 bytes) and
    // address ("mail", else "userPrincipalName"; with "@", at most 320 bytes, no control character);
    // Invalid for an unusable answer, the request's own errors otherwise. Default:
    // Unsupported(provider_not_implemented).
    [[nodiscard]] virtual contracts::Async<GraphUser> graph_identity(
        std::shared_ptr<contracts::TokenSource> tokens);

    // The Google provider of `context`'s account, which serves as its token source and its state
    // store. Default: Unsupported(provider_not_implemented).
    [[nodiscard]] virtual std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError>
    create_google(const contracts::AccountSettings& settings,
                  std::shared_ptr<google_accounts::GoogleContext> context);
};

}  // namespace quorvane::core
