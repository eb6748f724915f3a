#pragma once
// The folder list a mail server reports for an account, recorded as the store's folders: names, paths,
// roles and hierarchy are the server's; ids, sync tokens, counts, sort order and virtual folders stay
// the store's. A folder the server no longer lists is left here (sync.hpp prunes it); counts are never
// taken from the server (remote::counts computes them from the cached messages).

#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/store.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::remote {

inline constexpr std::string_view too_many_server_folders = "Too many server folders";
inline constexpr std::string_view invalid_server_folder = "Invalid or duplicate server folder";
inline constexpr std::string_view cyclic_server_folders = "Cyclic or overly deep server folders";
inline constexpr std::string_view server_folder_parent_missing = "Server folder parent is missing";

// One call carries the account's complete list; these bound the work of one transaction.
inline constexpr std::size_t max_server_folders = 50000;
// A folder and its ancestors.
inline constexpr std::size_t max_folder_chain = 256;

// Checks the whole list before writing (at most 50,000 folders; every reference the account's and valid;
// names non-empty without control characters; remote ids unique; parents in the list; no cycle and no
// chain longer than 256), then upserts every folder by (account, remote_id) and writes every parent link
// in one transaction, and publishes one Folders/Changed notice with the batch's ids ordered by remote_id.
// Returns the account's non-virtual folders in display order.
[[nodiscard]] std::expected<std::vector<folders::Folder>, StoreError> upsert_remote_folders(
    const Store& store, contracts::LocalId account, const std::vector<contracts::RemoteFolder>& folders);

}  // namespace quorvane::store::remote
