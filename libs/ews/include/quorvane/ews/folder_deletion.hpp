#pragma once
// The removal of a mail folder with everything below it. Before anything is sent, the whole subtree
// is checked: only plain mail folders that the user may delete, none of them one of the mailbox's
// distinguished folders, are ever removed. Every refusal is Auth(PermissionDenied).

#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/provider_error.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::ews::folder_deletion {

// The most folders on the way from a folder up to the mailbox root, the folder itself included.
inline constexpr std::size_t max_ancestors = 256;

// Whether the listed folder must not be deleted: a distinguished folder of the session, or one
// that names itself distinguished, anything but a plain mail folder ("Folder" of class IPF.Note or
// without a class), or one whose effective rights deny deleting it.
[[nodiscard]] bool is_protected(const provider::Session& session, const xml::Node& folder,
                                std::string_view folder_id);

}  // namespace quorvane::ews::folder_deletion

namespace quorvane::ews::folders {

// The complete DeleteFolder request: "HardDelete" when `hard`, else "MoveToDeletedItems".
[[nodiscard]] std::expected<std::string, contracts::ProviderError> delete_folder_request(
    std::string_view folder_id, bool hard);

}  // namespace quorvane::ews::folders
