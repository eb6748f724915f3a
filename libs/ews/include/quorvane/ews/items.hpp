#pragma once
// Whole request texts and answer readers for single items of the mail operations: GetItem with the
// MIME content, DeleteItem, MoveItem and CopyItem. Each request is the complete SOAP request (the
// envelope around the body); every id inserted is escaped.

#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/provider_error.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::ews::items {

using contracts::ProviderError;

[[nodiscard]] std::expected<std::string, ProviderError> get_mime_request(std::string_view item_id);
// The decoded MIME content of a GetItem answer.
[[nodiscard]] std::expected<contracts::Bytes, ProviderError> parse_mime_response(std::string_view body);
[[nodiscard]] std::expected<std::string, ProviderError> delete_item_request(std::string_view item_id,
                                                                            bool hard);
[[nodiscard]] std::expected<std::string, ProviderError> move_or_copy_request(std::string_view item_id,
                                                                             std::string_view folder_id,
                                                                             bool copy);

struct ItemId {
    std::string id;
    std::optional<std::string> change_key;
    friend bool operator==(const ItemId&, const ItemId&) = default;
};
// The new item id of a MoveItem or CopyItem answer; `response_element` is "MoveItemResponseMessage"
// or "CopyItemResponseMessage".
[[nodiscard]] std::expected<ItemId, ProviderError> parse_item_response(std::string_view body,
                                                                       std::string_view response_element);

// MIME content as Exchange sends it (Base64, broken into lines or not), decoded.
[[nodiscard]] std::expected<contracts::Bytes, ProviderError> decode_mime(std::string_view text);

}  // namespace quorvane::ews::items
