#pragma once
// Small conversions and filters shared by the mail-data, transfer and collaboration modules: the folder
// list without virtual folders, the address text of the full-text index, the server references a
// permanent deletion still has to remove, and the readers of stored roles, digests and remote identities.

#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quorvane::store {

namespace remote {
// Keeps the folders whose `is_virtual` is false, in their order, in the list's own storage.
template <class FolderRecord>
[[nodiscard]] std::vector<FolderRecord> drop_virtual_folders(std::vector<FolderRecord> folders) {
    std::erase_if(folders, [](const FolderRecord& folder) { return static_cast<bool>(folder.is_virtual); });
    return folders;
}
}  // namespace remote

namespace messages {
// Each address as its display name (empty when none), one space and its email; the addresses joined by
// one space. An address without a name therefore starts with a space.
[[nodiscard]] std::string address_texts(std::span<const contracts::Address> addresses);
}  // namespace messages

namespace trash {

// The two tables whose rows carry a pending permanent deletion; never a name from outside.
enum class PurgeTable : std::uint8_t { folders, messages };

// The server references of the account's rows that the permanent deletion `operation` (the lease's
// active local operation) still has to remove, in the order SQLite returns them. Runs on the lease's
// write connection inside its open transaction; nothing is written.
[[nodiscard]] std::expected<std::vector<contracts::RemoteRef>, StoreError> pending_purge_refs(
    sqlite::Connection& connection, contracts::LocalId account, contracts::LocalId operation,
    PurgeTable table);

}  // namespace trash

namespace folders {
// The `role` column text: exactly one of the lower-case role names; anything else (other letter case
// included) is a conversion failure of column `column`.
[[nodiscard]] std::expected<contracts::FolderRole, sqlite::Error> role_from_text(std::string text,
                                                                                 int column);
}  // namespace folders

// Exactly 32 bytes; any other length is a conversion failure of column `column`.
[[nodiscard]] std::expected<contracts::Fingerprint, sqlite::Error> fingerprint_from_blob(sqlite::Bytes bytes,
                                                                                         int column);

namespace event_transfers {
// The same account and byte for byte the same server id; revisions are not compared.
[[nodiscard]] bool same_remote_identity(const contracts::RemoteRef& a, const contracts::RemoteRef& b);
}  // namespace event_transfers

}  // namespace quorvane::store
