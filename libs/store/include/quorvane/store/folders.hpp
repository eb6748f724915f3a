#pragma once
// Mail folders as the store keeps them: the folder record read from a `folders` row, the folder list in
// display order, the lookups by id and by server reference, and the editing of folders that exist only
// in the store (create, rename, delete when empty). Folders that come from a server are written by the
// server-state code and only read here.
//
// Also Local Folders: the one store-only account of a profile (kind 'local'), made the first time the
// core starts, with its default folders, calendar and address book, and from then on only found. The
// list of all accounts, Local Folders last, is account_rows::list_accounts.

#include <quorvane/contracts/capabilities.hpp>
#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::folders {

inline constexpr std::string_view local_account_name = "Local Folders";
inline constexpr std::string_view local_account_colour = "#185b94";

struct DefaultFolder {
    std::string_view name;  // also the full path
    std::string_view role;  // also the remote id
};

// In insertion order. There is no Junk folder: nothing delivers mail to a store-only account.
inline constexpr std::array<DefaultFolder, 6> local_default_folders{{
    {"Inbox", "inbox"},
    {"Drafts", "drafts"},
    {"Sent", "sent"},
    {"Trash", "trash"},
    {"Archive", "archive"},
    {"Outbox", "outbox"},
}};

// The id of the Local Folders account. The first call creates it (status connected, `capabilities`
// stored as given) with the six default folders, a default calendar and a default address book in one
// transaction and publishes one Accounts/Changed notice; later calls write nothing and return the
// existing account unchanged, whatever happened to its folders since.
[[nodiscard]] std::expected<contracts::LocalId, StoreError> ensure_local_account(
    const Store& store, contracts::CapabilitySet capabilities);

// One `folders` row. full_path is the parent's full_path, "/" and the name; a top-level folder's is
// its name.
struct Folder {
    contracts::LocalId id;
    contracts::LocalId account_id;
    std::optional<contracts::FolderRole> role;
    std::optional<contracts::LocalId> parent_id;  // absent at the top level
    std::string name;
    std::string full_path;
    std::string remote_id;  // a folder made here carries its own id in decimal
    std::optional<std::string> remote_rev;
    std::optional<std::string> sync_token;
    std::uint32_t total_count = 0;
    std::uint32_t unread_count = 0;
    bool is_subscribed = false;
    bool is_virtual = false;
    friend bool operator==(const Folder&, const Folder&) = default;
};

inline constexpr std::string_view invalid_folder_name = "Folder name is empty or contains a separator";
inline constexpr std::string_view virtual_parent = "Cannot create a child of a virtual folder";
inline constexpr std::string_view folder_exists = "Folder already exists";
inline constexpr std::string_view role_folder_rename = "Role folders cannot be renamed";
inline constexpr std::string_view role_folder_delete = "Role folders cannot be deleted";
inline constexpr std::string_view folder_not_empty = "Folder is not empty";

// A name a user gives: valid UTF-8, not empty after trimming Unicode white space, and free of "/" and
// of C0 and C1 controls (U+0000 to U+001F, U+007F to U+009F). It is stored as given, spaces included.
[[nodiscard]] bool is_valid_folder_name(std::string_view name);

// Reads a row of "SELECT * FROM folders ..." by column name. A NULL remote_id reads as the id in
// decimal; a non-positive id, an unknown role text or a count outside 32 bits is a conversion failure.
[[nodiscard]] std::expected<Folder, sqlite::Error> folder_from_row(const sqlite::Statement& row);

// The folders of one account, or of all accounts, in display order: accounts as the account list
// orders them; within one, Inbox, Drafts, Sent, Trash, Junk, Archive and Outbox first, then the rest by
// name without regard to ASCII case. Folders of accounts being removed and folders a queued operation
// will delete are left out.
[[nodiscard]] std::expected<std::vector<Folder>, StoreError> folders(
    const Store& store, std::optional<contracts::LocalId> account);

// By id, whatever its state (marked for deletion, account being removed); NotFound without a row.
[[nodiscard]] std::expected<Folder, StoreError> folder(const Store& store, contracts::LocalId folder);
// By account and server id (the revision is not compared); NotFound without a row.
[[nodiscard]] std::expected<Folder, StoreError> resolve_folder(const Store& store,
                                                               const contracts::RemoteRef& reference);

// A store-only folder under `parent` (or at the top), with its own id as server id. Invalid(name),
// NotFound (parent not of this account), Invalid(virtual parent), Conflict "Folder already exists".
// Publishes Folders/Changed for the new folder.
[[nodiscard]] std::expected<Folder, StoreError> create_folder(const Store& store, contracts::LocalId account,
                                                              std::optional<contracts::LocalId> parent,
                                                              std::string name);

// Renames the folder and rewrites the paths of all its descendants in one transaction. Invalid(name),
// NotFound, Conflict "Role folders cannot be renamed", Conflict "Folder already exists".
[[nodiscard]] std::expected<void, StoreError> rename_folder(const Store& store, contracts::LocalId folder,
                                                            std::string new_name);

// Deletes a folder without a role that no message has as its folder and no folder as its parent.
// NotFound, Conflict "Role folders cannot be deleted", Conflict "Folder is not empty".
[[nodiscard]] std::expected<void, StoreError> delete_empty_folder(const Store& store,
                                                                  contracts::LocalId folder);

}  // namespace quorvane::store::folders
