#include "quorvane/contracts/folder.hpp"

namespace quorvane::contracts {

std::string_view to_text(FolderRole role) {
    return json::Codec<FolderRole>::name_of(role);
}

std::optional<FolderRole> folder_role_from_text(std::string_view text) {
    for (const auto& c : json::Codec<FolderRole>::cases) {
        if (c.name == text) return c.value;
    }
    return std::nullopt;
}

}  // namespace quorvane::contracts
