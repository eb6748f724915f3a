#pragma once
// Account rows: creating an account from its settings, recording its credential key, a successful
// connection (capabilities and sending identities) and any other status change, plus the helpers that
// other account writers run inside their own transactions. An account's settings never change after
// the insert; reading rows back into Account records is account_rows.hpp.
//
// Account ids come from their own counter ("internal.account_sequence"), never from SQLite's choice,
// so an id is never handed out twice, also after the account that had it was removed.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/capabilities.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::accounts {

inline constexpr std::string_view account_sequence_key = "internal.account_sequence";

inline constexpr std::string_view local_account_exists = "Local account already exists";
inline constexpr std::string_view account_ids_exhausted = "Account IDs exhausted";
inline constexpr std::string_view settings_hold_password = "Account settings must not contain a password";

// What a caller holds after an account's provider connected; only these two members are stored.
struct ConnectedAccount {
    contracts::CapabilitySet capabilities;
    std::vector<contracts::Identity> identities;  // in the provider's order
    friend bool operator==(const ConnectedAccount&, const ConnectedAccount&) = default;
};

// The settings as stored in `settings_json`: compact, members in declaration order, endpoints in
// ascending key order.
[[nodiscard]] std::string settings_json(const contracts::AccountSettings& settings);

// The account change notice: ids and account_id the account, action Changed, area Accounts.
[[nodiscard]] StoreChange account_changed(contracts::LocalId account);
void notify_account_changed(const Store& store, contracts::LocalId account);

// --- Operations of the store handle (writer turn, own transaction, notice after the commit) ---------

// Creates the account with a new id, its configuration record and the account order in one
// transaction, publishes the account notice, then returns the account as the listing reads it
// (NotFound when the listing no longer has it; the account then stays stored).
[[nodiscard]] std::expected<contracts::Account, StoreError> insert_account(
    const Store& store, contracts::AccountSettings settings, std::optional<std::string> credential_ref);

// NotFound unless exactly one account changed; marks the account's credential for the exchange.
// Publishes nothing.
[[nodiscard]] std::expected<void, StoreError> set_credential_ref(const Store& store,
                                                                 contracts::LocalId account,
                                                                 std::string credential_ref);

// Status "connected", the reported capabilities and the identities, keeping a stored signature for an
// identity whose address is byte for byte the same. NotFound for an unknown or the Local account.
[[nodiscard]] std::expected<void, StoreError> set_connected(const Store& store, contracts::LocalId account,
                                                            ConnectedAccount connected);

// Any status, the Local account included; publishes only when something changed. NotFound when no
// account has the id.
[[nodiscard]] std::expected<void, StoreError> set_account_status(const Store& store,
                                                                 contracts::LocalId account,
                                                                 contracts::AccountStatus status);

// --- Helpers inside the caller's transaction ---------------------------------------------------------

// Reserves the next account id: one above the larger of the highest row id and the counter.
[[nodiscard]] std::expected<contracts::LocalId, StoreError> next_account_id(sqlite::Connection& connection);

// Inserts the row with `account`: status 'offline', empty capabilities, sort order after every row.
// Refuses the Local kind, and settings whose endpoint URL carries a password in its user-info part
// (the settings are exchanged between devices and never hold a secret).
[[nodiscard]] std::expected<void, StoreError> insert_account_row(
    sqlite::Connection& connection, const contracts::AccountSettings& settings,
    const std::optional<std::string>& credential_ref, contracts::LocalId account);

// The Local check first, then next_account_id and insert_account_row.
[[nodiscard]] std::expected<contracts::LocalId, StoreError> insert_new_account(
    sqlite::Connection& connection, const contracts::AccountSettings& settings,
    const std::optional<std::string>& credential_ref);

// The stored kind text of the account ('imap', 'local', ...); no row is the SQLite no-rows failure.
[[nodiscard]] std::expected<std::string, sqlite::Error> account_kind(sqlite::Connection& connection,
                                                                     contracts::LocalId account);

}  // namespace quorvane::store::accounts
