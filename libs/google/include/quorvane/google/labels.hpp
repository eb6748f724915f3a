#pragma once
// Gmail labels as folders: the fixed names and roles of the system labels, and the rule a label name
// must follow before it is sent.

#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/provider_error.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::google {

// The folder that stands for All Mail, and the whole mailbox (Spam and Trash included): two remote
// ids that name no label.
inline constexpr std::string_view all_mail_id = "quorvane:all";
inline constexpr std::string_view any_mail_id = "quorvane:any";

// Gmail label id to label name, as the last label listing gave them.
using LabelNames = std::map<std::string, std::string, std::less<>>;

inline constexpr std::size_t max_label_name_bytes = 225;
inline constexpr std::size_t max_resolved_labels = 100;

struct SystemFolder {
    std::string_view label_id;
    std::string_view name;
    contracts::FolderRole role;
};

// The folder a system label (or All Mail) is shown as; none for any other label id.
[[nodiscard]] std::optional<SystemFolder> system_folder(std::string_view label_id);
// Whether a label is never shown as a folder: UNREAD and the inbox categories.
[[nodiscard]] bool hidden_label(std::string_view label_id);
// At most 225 bytes of UTF-8, something left after trimming white space, no control character;
// otherwise Invalid "Enter a Gmail label name of 1 to 225 bytes".
[[nodiscard]] std::expected<void, contracts::ProviderError> valid_name(std::string_view name);

}  // namespace quorvane::google
