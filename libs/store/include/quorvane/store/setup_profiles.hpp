#pragma once
// The store side of adding and reconnecting an account: the new account's id is reserved before
// anything else is written, then the account is committed together with its profile memberships in
// one transaction. A profile created at set-up is idempotent per request: a receipt stored under the
// request id lets a retried set-up find the profile it already made instead of making a second one,
// and refuses the same request for another account or with changed content.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/accounts.hpp>
#include <quorvane/store/store.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::account_setup_profiles {

using records::NewAccountProfile;
using records::Receipt;

struct AccountProfileSelection {
    std::vector<contracts::LocalId> profiles;      // existing profiles to join, in the caller's order
    std::optional<NewAccountProfile> new_profile;  // a profile to create for the account
    friend bool operator==(const AccountProfileSelection&, const AccountProfileSelection&) = default;
};

inline constexpr std::size_t max_selected_profiles = 64;
inline constexpr std::int64_t max_profiles = 64;
inline constexpr std::int64_t max_profile_members = 256;
inline constexpr std::string_view receipt_key_prefix = "internal.account_profile.setup.";

inline constexpr std::string_view choose_different_profiles = "Choose different profiles";
inline constexpr std::string_view choose_profile_name = "Choose a profile name of 1 to 128 characters";
inline constexpr std::string_view choose_from_catalog = "Choose an icon and colour from the profile catalog";
inline constexpr std::string_view invalid_creation_request = "Invalid profile creation request";
inline constexpr std::string_view creation_request_changed =
    "Profile creation request changed. Try adding the account again.";
inline constexpr std::string_view too_many_profiles = "You can create up to 64 profiles";
inline constexpr std::string_view too_many_members = "Choose up to 256 different accounts";

// --- Operations of the store handle ------------------------------------------------------------------

// Spends the next account id in its own transaction; a set-up that fails later leaves a gap.
[[nodiscard]] std::expected<contracts::LocalId, StoreError> reserve_account_id(const Store& store);

// The selection check on a read connection, before any server is probed. Only the check inside the
// commit binds.
[[nodiscard]] std::expected<void, StoreError> validate_account_profile_selection(
    const Store& store, AccountProfileSelection selection);

// The account row, its configuration record, the selection and the account order in one transaction;
// then the account and set-up notices, then the account as listed (NotFound when it is not).
[[nodiscard]] std::expected<contracts::Account, StoreError> commit_account_setup(
    const Store& store, contracts::LocalId account, contracts::AccountSettings settings,
    std::optional<std::string> credential_ref, AccountProfileSelection selection);

// A reconnected account's new credential key and its selection in one transaction. NotFound for a
// missing account, the Local Folders account and an account being removed.
[[nodiscard]] std::expected<void, StoreError> commit_account_credentials_and_profiles(
    const Store& store, contracts::LocalId account, std::string credential_ref,
    AccountProfileSelection selection);

// --- Steps inside the caller's write transaction ------------------------------------------------------

[[nodiscard]] std::expected<void, StoreError> check_profile_selection(
    sqlite::Connection& connection, const AccountProfileSelection& selection);
[[nodiscard]] std::expected<void, StoreError> apply_profile_selection(
    sqlite::Connection& connection, contracts::LocalId account, const AccountProfileSelection& selection);
[[nodiscard]] std::expected<bool, StoreError> profile_exists(sqlite::Connection& connection,
                                                             contracts::LocalId profile);

// The set-up notice: area SetupProfiles, action Changed, no ids, account 1.
[[nodiscard]] StoreChange setup_changed();
void notify_setup_change(const Store& store);

}  // namespace quorvane::store::account_setup_profiles
