#pragma once
// Request texts and the answer reader of the mail folder writes: CreateFolder, UpdateFolder (a new
// display name). Each request is the complete SOAP request; every inserted value is escaped.

#include <quorvane/ews/items.hpp>

#include <quorvane/contracts/provider_error.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::ews::folders {

using contracts::ProviderError;

// Under `parent_id`, or under the message root when there is none.
[[nodiscard]] std::expected<std::string, ProviderError> create_folder_request(
    const std::optional<std::string>& parent_id, std::string_view name);
[[nodiscard]] std::expected<std::string, ProviderError> rename_folder_request(std::string_view folder_id,
                                                                              std::string_view change_key,
                                                                              std::string_view name);

// The new folder's id and change key.
using CreatedFolder = items::ItemId;
// The new folder's id of a CreateFolder answer.
[[nodiscard]] std::expected<CreatedFolder, ProviderError> parse_created_folder(std::string_view body);

}  // namespace quorvane::ews::folders
