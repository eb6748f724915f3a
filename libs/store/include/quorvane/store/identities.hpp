#pragma once
// Sign-in identities of OAuth accounts: which Google identity (subject, address, OAuth client) and
// which Microsoft identity (user id, OAuth client) an account was signed in with, the saves of
// accounts found by browser sign-in, and the small per-account records that the Gmail and Microsoft
// Graph providers keep (table google_provider_state; Graph keys begin with "graph:").
//
// A reconnect must present the stored identity, for Google as for Microsoft: a sign-in must never
// attach another person's mailbox to an existing account.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/setup_profiles.hpp>
#include <quorvane/store/store.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::store::google {

struct GoogleIdentityRecord {
    std::string subject;
    std::string email;
    std::string client_id;
    friend bool operator==(const GoogleIdentityRecord&, const GoogleIdentityRecord&) = default;
};

inline constexpr std::size_t max_state_key_bytes = 8192;
inline constexpr std::size_t max_state_value_bytes = 8'388'608;
inline constexpr std::size_t max_subject_bytes = 256;
inline constexpr std::size_t max_client_id_bytes = 1024;

inline constexpr std::string_view state_exceeds_limits = "Google state exceeds storage limits";
inline constexpr std::string_view selection_only_when_adding =
    "Profile selection is only available when adding an account";
inline constexpr std::string_view invalid_google_identity = "Invalid Google account identity";
inline constexpr std::string_view google_account_changed = "Google account was changed or removed";
inline constexpr std::string_view google_account_exists =
    "This Google account is already added. Sign in to the existing account.";
inline constexpr std::string_view google_identity_changed = "Google account identity changed";

[[nodiscard]] std::expected<std::optional<GoogleIdentityRecord>, StoreError> google_identity(
    const Store& store, contracts::LocalId account);
// Succeeds whether or not a row existed.
[[nodiscard]] std::expected<void, StoreError> forget_google_identity(const Store& store,
                                                                     contracts::LocalId account);

// The provider record under `key`, or nullopt; a stored text that is not one JSON value fails with Json.
[[nodiscard]] std::expected<std::optional<json::Value>, StoreError> google_state(const Store& store,
                                                                                 contracts::LocalId account,
                                                                                 std::string key);
// Writes the record (reserve false: replaces; reserve true: only when the key is new). True when a row
// was written; false when a reservation found the key taken.
[[nodiscard]] std::expected<bool, StoreError> put_google_state(const Store& store, contracts::LocalId account,
                                                               std::string key, json::Value value,
                                                               bool reserve);

// Saves an account found by browser sign-in: a new Gmail account (no id) with its identity and optional
// profile selection, or a reconnect of `existing` that must still be a Gmail account with the settings'
// address (compared case-insensitively) and, when it has a stored identity, that same subject and client.
[[nodiscard]] std::expected<contracts::Account, StoreError> save_google_account_with_profiles(
    const Store& store, contracts::AccountSettings settings, std::string subject, std::string client_id,
    std::optional<contracts::LocalId> existing,
    std::optional<account_setup_profiles::AccountProfileSelection> selection);

}  // namespace quorvane::store::google

namespace quorvane::store::microsoft {

struct MicrosoftIdentityRecord {
    std::string user_id;
    std::string client_id;
    friend bool operator==(const MicrosoftIdentityRecord&, const MicrosoftIdentityRecord&) = default;
};

inline constexpr std::size_t max_identity_bytes = 128;

inline constexpr std::string_view invalid_microsoft_identity = "Invalid Microsoft identity";
inline constexpr std::string_view microsoft_identity_changed = "Microsoft account identity changed";
inline constexpr std::string_view microsoft_account_exists =
    "This Microsoft account is already added. Reconnect the saved account.";

[[nodiscard]] std::expected<std::optional<MicrosoftIdentityRecord>, StoreError> microsoft_identity(
    const Store& store, contracts::LocalId account);

// A new Graph account with an identity no account has, or a reconnect of `existing` presenting exactly
// its stored identity (which then changes nothing, the credential key included).
[[nodiscard]] std::expected<contracts::Account, StoreError> save_microsoft_account(
    const Store& store, contracts::AccountSettings settings, std::string user_id, std::string client_id,
    std::optional<std::string> credential_ref, std::optional<contracts::LocalId> existing);

}  // namespace quorvane::store::microsoft
