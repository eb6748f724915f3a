#include <quorvane/ews/items.hpp>

#include <quorvane/ews/soap.hpp>
#include <quorvane/ews/xml.hpp>

#include <quorvane/text/ascii.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/xml/reader.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::ews {

namespace items {

std::expected<std::string, ProviderError> get_mime_request(std::string_view item_id) {
    if (item_id.empty()) return std::unexpected(xml::invalid("EWS item id is empty"));
    return soap::envelope(
        "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>true</"
        "t:IncludeMimeContent>"
        "</m:ItemShape><m:ItemIds><t:ItemId Id=\"" +
        soap::escape_xml(item_id) + "\"/></m:ItemIds></m:GetItem>");
}

std::expected<contracts::Bytes, ProviderError> decode_mime(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') compact += c;
    }
    auto decoded = text::base64_decode(compact, text::Base64Alphabet::standard, text::Base64Padding::with);
    if (!decoded) return std::unexpected(xml::invalid("Invalid EWS MIME encoding"));
    return std::move(*decoded);
}

std::expected<contracts::Bytes, ProviderError> parse_mime_response(std::string_view body) {
    auto message = xml::response(body, "GetItem");
    if (!message) return std::unexpected(message.error());
    std::vector<const xml::Node*> contents;
    message->descendants("MimeContent", contents);
    if (contents.size() != 1) return std::unexpected(xml::invalid("EWS item has no unique MIME content"));
    if (contents.front()->text.empty()) return std::unexpected(xml::invalid("EWS item has no MIME content"));
    return decode_mime(contents.front()->text);
}

std::expected<std::string, ProviderError> delete_item_request(std::string_view item_id, bool hard) {
    if (item_id.empty()) return std::unexpected(xml::invalid("EWS item id is empty"));
    return soap::envelope(std::string("<m:DeleteItem DeleteType=\"") +
                          (hard ? "HardDelete" : "MoveToDeletedItems") +
                          "\" SuppressReadReceipts=\"true\"><m:ItemIds><t:ItemId Id=\"" +
                          soap::escape_xml(item_id) + "\"/></m:ItemIds></m:DeleteItem>");
}

std::expected<std::string, ProviderError> move_or_copy_request(std::string_view item_id,
                                                               std::string_view folder_id, bool copy) {
    if (item_id.empty() || folder_id.empty())
        return std::unexpected(xml::invalid("EWS move or copy needs item and folder ids"));
    const std::string op = copy ? "CopyItem" : "MoveItem";
    return soap::envelope("<m:" + op + "><m:ToFolderId><t:FolderId Id=\"" + soap::escape_xml(folder_id) +
                          "\"/></m:ToFolderId><m:ItemIds><t:ItemId Id=\"" + soap::escape_xml(item_id) +
                          "\"/></m:ItemIds><m:ReturnNewItemIds>true</m:ReturnNewItemIds></m:" + op + ">");
}

std::expected<std::vector<IdAttributes>, ::quorvane::xml::XmlError> id_elements(std::string_view body,
                                                                                std::string_view local) {
    auto events =
        ::quorvane::xml::read_events(body, ::quorvane::xml::Limits{.max_depth = xml::max_depth,
                                                                   .max_elements = xml::max_elements,
                                                                   .max_bytes = xml::max_document_bytes});
    if (!events) return std::unexpected(events.error());
    std::vector<IdAttributes> found;
    for (const auto& event : *events) {
        const auto* start = std::get_if<::quorvane::xml::StartElement>(&event);
        if (start == nullptr || start->name.local != local) continue;
        IdAttributes ids;
        for (const auto& a : start->attributes) {
            if (a.name.local == "Id" && !ids.id) ids.id = a.value;
            if (a.name.local == "ChangeKey" && !ids.change_key) ids.change_key = a.value;
        }
        found.push_back(std::move(ids));
    }
    return found;
}

std::expected<ItemId, ProviderError> parse_item_response(std::string_view body,
                                                         std::string_view response_element) {
    if (auto ok = soap::require_operation_success(body, response_element); !ok)
        return std::unexpected(ok.error());
    auto elements = id_elements(body, "ItemId");
    if (!elements) return std::unexpected(xml::invalid("Invalid EWS item response"));
    std::optional<ItemId> found;
    for (auto& element : *elements) {
        if (!element.id || element.id->empty())
            return std::unexpected(xml::invalid("EWS returned an empty item id"));
        if (found) return std::unexpected(xml::invalid("EWS returned multiple item ids"));
        found = ItemId{std::move(*element.id), std::move(element.change_key)};
    }
    if (!found) return std::unexpected(xml::invalid("EWS did not return the item id"));
    return std::move(*found);
}

}  // namespace items

namespace provider {

std::string field(std::string_view uri) {
    return "<t:FieldURI FieldURI=\"" + soap::escape_xml(uri) + "\"/>";
}

std::string id_xml(std::string_view id, const std::optional<std::string>& change_key) {
    std::string out = "<t:ItemId Id=\"" + soap::escape_xml(id) + "\"";
    if (change_key) out += " ChangeKey=\"" + soap::escape_xml(*change_key) + "\"";
    return out + "/>";
}

std::string extended(std::string_view name) {
    return "<t:ExtendedFieldURI PropertySetId=\"" + std::string(property_set_id) + "\" PropertyName=\"" +
           soap::escape_xml(name) + "\" PropertyType=\"String\"/>";
}

std::string property(std::string_view name, std::string_view value) {
    return "<t:ExtendedProperty>" + extended(name) + "<t:Value>" + soap::escape_xml(value) +
           "</t:Value></t:ExtendedProperty>";
}

std::string set_field(std::string_view kind, std::string_view uri, std::string_view inner) {
    const std::string k(kind);
    return "<t:SetItemField>" + field(uri) + "<t:" + k + ">" + std::string(inner) + "</t:" + k +
           "></t:SetItemField>";
}

std::string set_extended(std::string_view kind, std::string_view name, std::string_view value) {
    const std::string k(kind);
    return "<t:SetItemField>" + extended(name) + "<t:" + k + ">" + property(name, value) + "</t:" + k +
           "></t:SetItemField>";
}

std::optional<std::string> extended_property_value(const std::vector<xml::Node>& children,
                                                   std::string_view name) {
    for (const xml::Node& p : children) {
        if (p.name != "ExtendedProperty") continue;
        const xml::Node* uri = p.child("ExtendedFieldURI");
        if (uri == nullptr) continue;
        const std::string* set = uri->attribute("PropertySetId");
        if (set == nullptr || set->size() != property_set_id.size() ||
            !text::equals_ignoring_ascii_case(*set, property_set_id))
            continue;
        const std::string* property_name = uri->attribute("PropertyName");
        if (property_name == nullptr || *property_name != name) continue;
        const xml::Node* value = p.child("Value");
        return value != nullptr ? value->text : std::string();
    }
    return std::nullopt;
}

bool holds_text(const xml::Node& item, std::string_view text) {
    const auto stored = extended_property_value(item.children, "Canonical");
    if (!stored) return false;
    const auto without_cr = [](std::string_view s) {
        std::string out;
        for (char c : s)
            if (c != '\r') out += c;
        return out;
    };
    return without_cr(*stored) == without_cr(text);
}

std::expected<std::optional<xml::Node>, ProviderError> item_from_response(const xml::Node& message,
                                                                          std::string_view expected_id) {
    if (auto ok = soap::response_error(message); !ok) {
        if (ok.error().is<ProviderError::NotFound>()) return std::optional<xml::Node>();
        return std::unexpected(ok.error());
    }
    auto items = message.required("Items");
    if (!items) return std::unexpected(items.error());
    if ((*items)->children.size() != 1)
        return std::unexpected(xml::invalid("Exchange returned an unexpected item"));
    const xml::Node& item = (*items)->children.front();
    auto id = item.required("ItemId");
    if (!id) return std::unexpected(id.error());
    const std::string* value = (*id)->attribute("Id");
    if ((value == nullptr ? std::string_view() : std::string_view(*value)) != expected_id)
        return std::unexpected(xml::invalid("Exchange returned an unexpected item"));
    return std::optional<xml::Node>(item);
}

}  // namespace provider

}  // namespace quorvane::ews
