#pragma once
// Whole request texts and answer readers for single items of the mail operations: GetItem with the
// MIME content, DeleteItem, MoveItem and CopyItem. Each request is the complete SOAP request (the
// envelope around the body); every id inserted is escaped. Also the XML fragments from which item
// shapes and change lists are built, and the readers of the program's extended properties.

#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/ews/xml.hpp>

#include <quorvane/xml/error.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The first Id and ChangeKey attributes (by local name) of every element named `local` in a raw
// answer, in document order, read as a stream of events without a tree. The reader reports an
// empty-element tag as a start and an end; Exchange writes its id elements only so.
struct IdAttributes {
    std::optional<std::string> id;
    std::optional<std::string> change_key;
};
[[nodiscard]] std::expected<std::vector<IdAttributes>, ::quorvane::xml::XmlError> id_elements(
    std::string_view body, std::string_view local);

// MIME content as Exchange sends it (Base64, broken into lines or not), decoded.
[[nodiscard]] std::expected<contracts::Bytes, ProviderError> decode_mime(std::string_view text);

}  // namespace quorvane::ews::items

namespace quorvane::ews::provider {

using contracts::ProviderError;

// The property set of the extended properties the program writes on the items it creates.
inline constexpr std::string_view property_set_id = "650580be-b5ef-4f8e-a44c-051b31b07285";

// XML fragment builders; texts marked escaped go through soap::escape_xml.
[[nodiscard]] std::string field(std::string_view uri);  // uri escaped
[[nodiscard]] std::string id_xml(std::string_view id, const std::optional<std::string>& change_key);
[[nodiscard]] std::string extended(std::string_view name);                          // name escaped
[[nodiscard]] std::string property(std::string_view name, std::string_view value);  // value escaped
[[nodiscard]] std::string set_field(std::string_view kind, std::string_view uri, std::string_view inner);
[[nodiscard]] std::string set_extended(std::string_view kind, std::string_view name, std::string_view value);

// The value of the program's property `name` among an item's children, or none.
[[nodiscard]] std::optional<std::string> extended_property_value(const std::vector<xml::Node>& children,
                                                                 std::string_view name);
// Whether the program's "Canonical" property of an item holds `text`: how the calendar, contact and
// task writes recognise an item they made before. Line ends do not count: the server's XML reader
// stores a CR LF sent in element text as LF.
[[nodiscard]] bool holds_text(const xml::Node& item, std::string_view text);
// The item of one GetItemResponseMessage; none when the server reports it missing.
[[nodiscard]] std::expected<std::optional<xml::Node>, ProviderError> item_from_response(
    const xml::Node& message, std::string_view expected_id);

}  // namespace quorvane::ews::provider
