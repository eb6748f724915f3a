#pragma once
// Building providers from stored account settings. The core never names a concrete provider type:
// the scheduler's connection check, the account set-up and the migration provider ask the factory
// the core was opened with. The program passes the factory of the providers component
// (providers::DefaultProviderFactory), the one place that names concrete providers, so the core links
// none of them; tests pass one that builds the fake providers of their support library.
//
// The Microsoft Graph and Google providers are built around a sign-in context (the token source the
// browser sign-in provides) rather than a stored password, so they have factory entries of their
// own.

#include <expected>
#include <memory>
#include <string_view>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::core {

namespace microsoft {
class Context;
}
namespace google_accounts {
class GoogleContext;
}

// The feature text of the not-supported error for a kind whose provider this build cannot make.
inline constexpr std::string_view provider_not_implemented = "This account provider is not implemented yet";

class ProviderFactory {
  public:
    virtual ~ProviderFactory() = default;

    // A provider of the settings' kind for the password kinds (Vantrel, ExchangeEws, Imap, CalDav,
    // Pop3), not yet connected: it receives the settings with connect or verify_settings. Any other
    // kind: Unsupported(provider_not_implemented).
    [[nodiscard]] virtual std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError>
    create(contracts::LocalId account_id, const contracts::AccountSettings& settings) = 0;

    // The read-only Microsoft Graph provider of a migration source, drawing its tokens from
    // `context`. Default: Unsupported(provider_not_implemented).
    [[nodiscard]] virtual std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError>
    create_graph(const contracts::AccountSettings& settings, std::shared_ptr<microsoft::Context> context);

    // The Google provider of `context`'s account, which serves as its token source and its state
    // store. Default: Unsupported(provider_not_implemented).
    [[nodiscard]] virtual std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError>
    create_google(const contracts::AccountSettings& settings,
                  std::shared_ptr<google_accounts::GoogleContext> context);
};

}  // namespace quorvane::core
