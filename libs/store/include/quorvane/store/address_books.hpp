#pragma once
// The address books of one account as stored in `addressbooks`: the Local Folders provider finds its
// local address book among them, and contact synchronisation reads them before it starts.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::store::records {

enum class AddressBookKind : std::uint8_t { personal, directory };

struct AddressBookRecord {
    contracts::LocalId id;
    contracts::LocalId account_id;  // the account asked for; not read from the row
    std::string name;
    std::string remote_id;
    std::optional<std::string> remote_rev;
    std::optional<std::string> sync_token;
    bool is_default = false;
    bool can_write = false;
    AddressBookKind kind = AddressBookKind::personal;
    friend bool operator==(const AddressBookRecord&, const AddressBookRecord&) = default;
};

// The current row of "SELECT * FROM addressbooks ...", read by column name. `kind` is directory only for
// the exact text "directory".
[[nodiscard]] std::expected<AddressBookRecord, sqlite::Error> address_book_from_row(
    const sqlite::Statement& row, contracts::LocalId account);

// In ascending id; empty for an account without address books, also one that does not exist. The first
// unreadable row fails the whole listing.
[[nodiscard]] std::expected<std::vector<AddressBookRecord>, StoreError> addressbooks(
    const Store& store, contracts::LocalId account);

}  // namespace quorvane::store::records
