/*
 * Reads the address books of one account into records. The query function takes a read connection,
 * selects the account's rows by its id and hands each row to the converter, which picks the
 * columns out by name and stops at the first one that fails. SQLite errors are wrapped in the
 * store's own error type only at the outer function; the converter passes them on as they are.
 */
#include <quorvane/store/address_books.hpp>

#include <quorvane/store/row_readers.hpp>

#include <utility>

namespace quorvane::store::records {

// The account comes from the caller, not from the row, so a row must already be known to belong to
// it; the WHERE clause in addressbooks sees to that. Lookup by name keeps this independent of the
// column order that SELECT * yields.
std::expected<AddressBookRecord, sqlite::Error> address_book_from_row(const sqlite::Statement& row,
                                                                      contracts::LocalId account) {
    // local_id takes a column index, so the name is resolved first, and a result without that
    // column fails here.
    auto id_index = row.column_index("id");
    if (!id_index) return std::unexpected(std::move(id_index.error()));
    auto id = local_id(row, *id_index);
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = row.get<std::string>("name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto remote_id = row.get<std::string>("remote_id");
    if (!remote_id) return std::unexpected(std::move(remote_id.error()));
    auto remote_rev = row.get<std::optional<std::string>>("remote_rev");
    if (!remote_rev) return std::unexpected(std::move(remote_rev.error()));
    auto sync_token = row.get<std::optional<std::string>>("sync_token");
    if (!sync_token) return std::unexpected(std::move(sync_token.error()));
    auto is_default = row.get<bool>("is_default");
    if (!is_default) return std::unexpected(std::move(is_default.error()));
    auto can_write = row.get<bool>("can_write");
    if (!can_write) return std::unexpected(std::move(can_write.error()));
    // Only the exact text "directory" gives a directory; any other value, even an unknown one,
    // becomes personal and raises no error.
    auto kind = row.get<std::string>("kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    return AddressBookRecord{
        .id = *id,
        .account_id = account,
        .name = std::move(*name),
        .remote_id = std::move(*remote_id),
        .remote_rev = std::move(*remote_rev),
        .sync_token = std::move(*sync_token),
        .is_default = *is_default,
        .can_write = *can_write,
        .kind = *kind == "directory" ? AddressBookKind::directory : AddressBookKind::personal};
}

std::expected<std::vector<AddressBookRecord>, StoreError> addressbooks(const Store& store,
                                                                       contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto select = (*connection)->prepare("SELECT * FROM addressbooks WHERE account_id=?1 ORDER BY id");
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    if (auto bound = select->bind(1, account.value()); !bound)
        return std::unexpected(StoreError(bound.error()));
    auto read = read_rows(
        *select, [account](const sqlite::Statement& row) { return address_book_from_row(row, account); });
    if (!read) return std::unexpected(StoreError(std::move(read.error())));
    // The two results differ in their error type, so the vector is moved out and wrapped anew.
    return std::move(*read);
}

}  // namespace quorvane::store::records
