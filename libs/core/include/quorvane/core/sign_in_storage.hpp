#pragma once
// The blocking work of the browser sign-in, one operation each: reading and writing Google grants
// under the authorization's state lock, the identity rows and provider records in the store, and the
// Microsoft grant saved together with its account. Each operation owns copies of all it needs, runs
// once on the runtime's blocking pool, and answers the awaiting flow; a flow that stops waiting
// leaves it to run to its end, and a lock guard in a result nobody takes is released then.
//
// A lost task (the pool stopped, the work threw) is rt::WorkerLost here; each caller reports it with
// its own text.

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/browser.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_oauth.hpp"
#include "quorvane/core/microsoft_grant.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/runtime/mutex.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/store/error.hpp"
#include "quorvane/store/identities.hpp"
#include "quorvane/store/setup_profiles.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::sign_in_storage {

template <class T>
using Blocking = asio::awaitable<std::expected<T, rt::WorkerLost>>;

// --- Google grants, under the state lock ---------------------------------------------------------

// The vault's answer for a key, with the lock handed back: the flow decides how long it stays held.
struct GrantRead {
    google_oauth::LockedState state;
    std::expected<std::optional<contracts::SecretString>, CoreError> item;
};
[[nodiscard]] Blocking<GrantRead> read_google_grant(std::shared_ptr<CredentialVault> vault, std::string key,
                                                    google_oauth::LockedState state);

// Writes the grant text under the key, replacing any earlier one, and hands the lock back. When the
// vault fails the lock is released and the error is vault_error(): the vault's own report is dropped.
[[nodiscard]] Blocking<std::expected<google_oauth::LockedState, CoreError>> write_google_grant(
    std::shared_ptr<CredentialVault> vault, std::string key, contracts::SecretString text,
    google_oauth::LockedState state);

// Deletes the key (a missing item counts as deleted) and releases the lock in every case; a vault
// failure is vault_error().
[[nodiscard]] Blocking<std::expected<void, CoreError>> delete_google_grant(
    std::shared_ptr<CredentialVault> vault, std::string key, google_oauth::LockedState state);

// The same without the lock, for a grant of a registration no runtime of this core holds; the
// vault's own error.
[[nodiscard]] Blocking<std::expected<void, CoreError>> delete_google_grant_unlocked(
    std::shared_ptr<CredentialVault> vault, std::string key);

// --- Store rows ------------------------------------------------------------------------------------

[[nodiscard]] Blocking<std::expected<std::optional<store::google::GoogleIdentityRecord>, store::StoreError>>
read_google_identity(store::Store store, contracts::LocalId account);

[[nodiscard]] Blocking<
    std::expected<std::optional<store::microsoft::MicrosoftIdentityRecord>, store::StoreError>>
read_microsoft_identity(store::Store store, contracts::LocalId account);

// The store's save of a Google account with its identity, its error converted (to_core_error).
[[nodiscard]] Blocking<std::expected<contracts::Account, CoreError>> save_google_sign_in(
    store::Store store, contracts::AccountSettings settings, std::string subject, std::string client_id,
    std::optional<contracts::LocalId> existing,
    std::optional<store::account_setup_profiles::AccountProfileSelection> selection);

[[nodiscard]] Blocking<std::expected<void, store::StoreError>> forget_google_identity_row(
    store::Store store, contracts::LocalId account);

[[nodiscard]] Blocking<std::expected<std::optional<json::Value>, store::StoreError>>
read_google_provider_state(store::Store store, contracts::LocalId account, std::string key);

// True when a row was written; with `only_if_absent`, false when the key already had a value.
[[nodiscard]] Blocking<std::expected<bool, store::StoreError>> write_google_provider_state(
    store::Store store, contracts::LocalId account, std::string key, json::Value value, bool only_if_absent);

// --- Microsoft grants --------------------------------------------------------------------------

// The vault's answer for a grant key, with the refresh lock's guard handed back: the token refresh
// holds it on.
struct MicrosoftGrantRead {
    rt::AsyncMutex::Guard refresh;
    std::expected<std::optional<contracts::SecretString>, CoreError> item;
};
[[nodiscard]] Blocking<MicrosoftGrantRead> read_microsoft_grant(std::shared_ptr<CredentialVault> vault,
                                                                std::string key,
                                                                rt::AsyncMutex::Guard refresh);

// Writes the grant text under the key and releases the refresh lock right after the vault write,
// on the blocking thread, whether it succeeded or not; the vault's own error.
[[nodiscard]] Blocking<std::expected<void, CoreError>> write_microsoft_grant(
    std::shared_ptr<CredentialVault> vault, std::string key, contracts::SecretString text,
    rt::AsyncMutex::Guard refresh);

// What a Microsoft sign-in saves.
struct MicrosoftSignIn {
    contracts::AccountSettings settings;  // of the Microsoft Graph kind
    std::string user_id;
    std::string client_id;
    std::string email;  // as the sign-in established it
    contracts::SecretString refresh_token;
    store::accounts::ConnectedAccount connected;  // what the sign-in learnt of the account
    std::optional<contracts::LocalId> existing;
};

// The grant under microsoft::key, then the account and its identity row with that key as credential
// reference, then the account marked connected. When the account cannot be saved the key gets back
// what it held before (or is deleted when it held nothing); the error is the store's converted,
// unless putting back failed, which is then reported. A failure to mark it connected leaves grant and
// rows in place. Vault failures are the vault's own errors; a grant that cannot be written is
// microsoft::invalid().
[[nodiscard]] Blocking<std::expected<contracts::Account, CoreError>> save_microsoft_sign_in(
    store::Store store, std::shared_ptr<CredentialVault> vault, MicrosoftSignIn sign_in);

// Deletes the grant of the account's Microsoft identity; an account without one has none. The
// identity row itself goes with the account row.
[[nodiscard]] Blocking<std::expected<void, CoreError>> forget_microsoft_grant(
    store::Store store, std::shared_ptr<CredentialVault> vault, contracts::LocalId account);

// --- The browser ---------------------------------------------------------------------------------

// google_accounts::open_google_browser with the URL.
[[nodiscard]] Blocking<std::expected<void, CoreError>> open_google_sign_in_page(browser::Opener opener,
                                                                                std::string url);
// microsoft::open_browser with the URL.
[[nodiscard]] Blocking<std::expected<void, CoreError>> open_microsoft_sign_in_page(browser::Opener opener,
                                                                                   std::string url);

}  // namespace quorvane::core::sign_in_storage
