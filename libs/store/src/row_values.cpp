#include <quorvane/store/row_values.hpp>

#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

namespace quorvane::store {

namespace messages {

std::string address_texts(std::span<const contracts::Address> addresses) {
    std::string out;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) out += ' ';
        if (addresses[i].name) out += *addresses[i].name;
        out += ' ';
        out += addresses[i].email;
    }
    return out;
}

}  // namespace messages

namespace trash {

std::expected<std::vector<contracts::RemoteRef>, StoreError> pending_purge_refs(
    sqlite::Connection& connection, contracts::LocalId account, contracts::LocalId operation,
    PurgeTable table) {
    const std::string_view sql =
        table == PurgeTable::folders
            ? "SELECT remote_id,remote_rev FROM folders WHERE account_id=?1 AND pending_purge=?2"
            : "SELECT remote_id,remote_rev FROM messages WHERE account_id=?1 AND pending_purge=?2";
    auto select = connection.prepare(sql);
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    if (auto bound = select->bind(1, account.value()); !bound)
        return std::unexpected(StoreError(bound.error()));
    if (auto bound = select->bind(2, operation.value()); !bound)
        return std::unexpected(StoreError(bound.error()));
    auto refs = read_rows(*select,
                          [account](const sqlite::Statement& row) { return remote_ref(row, account, 0, 1); });
    if (!refs) return std::unexpected(StoreError(std::move(refs.error())));
    return std::move(*refs);
}

}  // namespace trash

namespace folders {

std::expected<contracts::FolderRole, sqlite::Error> role_from_text(std::string text, int column) {
    // Read as the JSON string it would be, so the refusal is the JSON reader's own text.
    text.insert(text.begin(), '"');
    text.push_back('"');
    auto role = records::from_json<contracts::FolderRole>(text);
    if (!role) return std::unexpected(sqlite::Statement::conversion_error(column, role.error().message));
    return *role;
}

}  // namespace folders

std::expected<contracts::Fingerprint, sqlite::Error> fingerprint_from_blob(sqlite::Bytes bytes, int column) {
    contracts::Fingerprint digest;
    if (bytes.size() != digest.bytes.size()) {
        return std::unexpected(sqlite::Statement::conversion_error(
            column, "a SHA-256 digest needs 32 bytes, found " + std::to_string(bytes.size())));
    }
    std::copy(bytes.begin(), bytes.end(), digest.bytes.begin());
    return digest;
}

namespace event_transfers {

bool same_remote_identity(const contracts::RemoteRef& a, const contracts::RemoteRef& b) {
    return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

}  // namespace event_transfers

}  // namespace quorvane::store
