#pragma once
// Turning a submitted set-up form into a saved account. set_up_account registers the attempt (so the
// user can cancel it), verifies the settings and credentials against the server, and only then writes:
// a new account through add_account, or new credentials (and profile memberships) for an existing
// one. A cancellation before the write leaves nothing behind; once the write began it no longer
// takes effect. Writes that span the keychain and the store are undone together on failure: no
// account row is left without its credential, and no credential without its account.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/store/setup_profiles.hpp"

namespace quorvane::core::account_setup {

inline constexpr std::string_view provide_account_settings = "Provide account settings";
// The feature of the not-supported error for kinds that are added through the browser sign-in.
inline constexpr std::string_view supported_sign_in_route = "Use the supported account sign-in route";

using store::account_setup_profiles::AccountProfileSelection;

struct SetupRequest {
    std::optional<contracts::LocalId> account;  // an existing account signed in again
    std::string attempt_id;
    std::optional<contracts::AccountSettings> settings;  // required without `account`; ignored with it
    std::optional<AccountProfileSelection> profiles;
    contracts::Credentials credentials;
};

// Answers the saved account. Failures before the write leave the store and the keychain untouched;
// a cancellation before the write: cancelled_error().
[[nodiscard]] asio::awaitable<std::expected<contracts::Account, CoreError>> set_up_account(
    Core core, SetupRequest request);

// The user's Cancel of a set-up attempt: true when it took effect (or is remembered for a run still
// to come), false once the account is being saved.
[[nodiscard]] std::expected<bool, CoreError> cancel_account_setup(const Core& core,
                                                                  std::string_view attempt_id);

// Validates the settings and writes a new account with its credential (None credentials store no
// credential), rolling the account row back when the credential cannot be stored and the credential
// back when the row cannot be completed. A lost task: account_worker_stopped.
[[nodiscard]] asio::awaitable<std::expected<contracts::Account, CoreError>> add_account(
    accounts::AccountManager accounts, contracts::AccountSettings settings,
    contracts::Credentials credentials, std::optional<AccountProfileSelection> profiles);

}  // namespace quorvane::core::account_setup
