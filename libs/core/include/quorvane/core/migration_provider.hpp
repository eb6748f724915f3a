#pragma once
// A connected provider for one stored account, as the source or destination of a migration. Every
// call builds a fresh provider from the account's stored settings (with the sign-in context of
// Microsoft Graph or Google, through the provider factory otherwise), loads the account's
// credentials under its lane, connects, and records the account as connected. Nothing is cached:
// the caller keeps the provider as long as it needs it.

#include <expected>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/core/account_providers.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/core_error.hpp"

namespace quorvane::core {

inline constexpr std::string_view separate_migration_profile = "Use a separate migration profile";

// Refused on a desktop core ({"Protocol", separate_migration_profile}). A failed call changes nothing
// in the store; a successful one leaves the account "connected" with the capabilities and identities
// the connection reported. May run for several accounts at once.
[[nodiscard]] asio::awaitable<std::expected<std::shared_ptr<contracts::Provider>, CoreError>>
migration_provider(Core core, contracts::LocalId account);

}  // namespace quorvane::core
