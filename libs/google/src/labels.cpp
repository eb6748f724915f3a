#include "quorvane/google/labels.hpp"

#include "quorvane/google/readers.hpp"

#include <quorvane/text/utf8.hpp>

#include <array>

namespace quorvane::google {

using contracts::FolderRole;

namespace {

constexpr std::array system_folders{
    SystemFolder{"INBOX", "Inbox", FolderRole::Inbox},
    SystemFolder{"DRAFT", "Drafts", FolderRole::Drafts},
    SystemFolder{"SENT", "Sent", FolderRole::Sent},
    SystemFolder{"SPAM", "Junk", FolderRole::Junk},
    SystemFolder{"TRASH", "Trash", FolderRole::Trash},
    SystemFolder{"STARRED", "Starred", FolderRole::Flagged},
    SystemFolder{"IMPORTANT", "Important", FolderRole::Important},
    SystemFolder{all_mail_id, "All Mail", FolderRole::All},
};

}  // namespace

std::optional<SystemFolder> system_folder(std::string_view label_id) {
    for (const auto& folder : system_folders)
        if (folder.label_id == label_id) return folder;
    return std::nullopt;
}

bool hidden_label(std::string_view label_id) {
    return label_id == "UNREAD" || label_id.starts_with("CATEGORY_");
}

std::expected<void, ProviderError> valid_name(std::string_view name) {
    const auto refuse = [] { return std::unexpected(invalid("Enter a Gmail label name of 1 to 225 bytes")); };
    if (name.size() > max_label_name_bytes || !text::is_valid_utf8(name)) return refuse();
    if (text::trim_white_space(name).empty()) return refuse();
    std::string_view rest = name;
    while (!rest.empty()) {
        const auto c = text::decode_next(rest);
        if (!c || *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return refuse();
    }
    return {};
}

}  // namespace quorvane::google
