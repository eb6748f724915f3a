#pragma once
// The provider object of a stored account, not yet connected: Microsoft Graph and Gmail accounts are
// built around the sign-in context of their stored identity, every other kind comes from the provider
// factory. Both the migration's providers and the account runners' connections start here; nothing is
// connected and no server is asked.

#include <expected>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core {

// The feature of the not-supported error for a Gmail account in a core without a Google registration.
inline constexpr std::string_view no_google_registration = "This build has no Google desktop registration";

// Microsoft Graph: the stored identity (a lost read: microsoft::invalid()), none or one of another
// registration than this core's: microsoft::auth_required(). Gmail: no Google runtime: Unsupported
// no_google_registration before anything is read; a lost read: account_worker_stopped; no stored
// sign-in or one of another client: Auth(SignInRequired). Other kinds: the factory's answer. Provider
// and store errors converted.
[[nodiscard]] asio::awaitable<std::expected<std::shared_ptr<contracts::Provider>, CoreError>>
account_provider(store::Store store, accounts::AccountManager accounts,
                 std::shared_ptr<ProviderFactory> factory, contracts::LocalId account,
                 contracts::AccountSettings settings);

}  // namespace quorvane::core
