#pragma once
// Reading `accounts` rows into Account records, and the account listing every reader of accounts goes
// through. Kinds and statuses are kept as short lower-case texts ('ews', 'auth_required' ...), which
// SQL statements of other modules compare against; these are not the JSON names of the same values.
// An unknown kind text reads as Imap and an unknown status as Offline: a damaged row stays listable.

#include <quorvane/contracts/account.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::store::account_rows {

// The ordering of every account list: Local Folders last, then by sort order and id.
inline constexpr std::string_view account_order = "accounts.kind='local',accounts.sort_order,accounts.id";

struct StatusText {
    std::string_view status;
    std::optional<std::string> detail;  // the detail of Error only
    friend bool operator==(const StatusText&, const StatusText&) = default;
};
[[nodiscard]] StatusText status_text(const contracts::AccountStatus& status);

// One row of "SELECT * FROM accounts ...", columns by name; identities empty, oauth absent.
[[nodiscard]] std::expected<contracts::Account, sqlite::Error> account_from_row(const sqlite::Statement& row);

// The accounts without a removal marker, in account order, with their identities (default first, then
// by id). The first unreadable row fails the whole listing.
[[nodiscard]] std::expected<std::vector<contracts::Account>, StoreError> list_accounts(
    sqlite::Connection& connection);
[[nodiscard]] std::expected<std::vector<contracts::Account>, StoreError> list_accounts(const Store& store);

// The listed account with the id; NotFound when the listing does not have it (removed or being removed).
[[nodiscard]] std::expected<contracts::Account, StoreError> listed_account(const Store& store,
                                                                           contracts::LocalId account);

}  // namespace quorvane::store::account_rows
