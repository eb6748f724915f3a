#include <quorvane/ews/soap.hpp>

#include <quorvane/text/utf8.hpp>
#include <quorvane/xml/reader.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorvane::ews::soap {

namespace px = ::quorvane::xml;
using contracts::AuthKind;

namespace {

bool letters_and_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

ProviderError busy(const xml::Node& message) {
    contracts::ProviderError::Throttled throttle{.retry_after = default_busy_delay};
    std::vector<const xml::Node*> values;
    message.descendants("Value", values);
    for (const xml::Node* value : values) {
        const std::string* name = value->attribute("Name");
        if (name == nullptr || *name != "BackOffMilliseconds") continue;
        if (auto millis = xml::unsigned_decimal(value->text, std::numeric_limits<std::uint64_t>::max())) {
            const std::uint64_t bounded =
                std::clamp<std::uint64_t>(*millis, min_back_off.count(), max_back_off.count());
            throttle.retry_after = std::chrono::milliseconds(bounded);
            throttle.server_delay = true;
        }
        break;
    }
    return throttle;
}

ProviderError rejected(std::string_view why) {
    return xml::invalid("EWS rejected the operation: " + std::string(why));
}

}  // namespace

std::string envelope(std::string_view body) {
    std::string request;
    request.reserve(body.size() + 512);
    request += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope xmlns:s=\"";
    request += xml::SOAP_NS;
    request += "\"\n xmlns:m=\"";
    request += xml::MESSAGES_NS;
    request += "\"\n xmlns:t=\"";
    request += xml::TYPES_NS;
    request += "\">\n<s:Header><t:RequestServerVersion Version=\"Exchange2013_SP1\"/></s:Header><s:Body>";
    request += body;
    request += "</s:Body></s:Envelope>";
    return request;
}

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                // A reader turns a CR it reads into LF (XML 1.0 section 2.11) and, in an attribute
                // value, into a space (section 3.3.3); a character reference reaches it as written.
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::expected<void, ProviderError> storable(std::string_view text) {
    const auto refused = [] {
        return std::unexpected(xml::invalid("Text contains characters Exchange cannot store"));
    };
    // The request declares UTF-8: bytes that are not are no characters at all.
    if (!quorvane::text::is_valid_utf8(text)) return refused();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const bool control = b < 0x20 && b != '\t' && b != '\n' && b != '\r';
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF; no other character's encoding holds these bytes.
        const bool non_character = b == 0xEF && i + 2 < text.size() &&
                                   static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                                   (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE;
        if (control || non_character) return refused();
    }
    return {};
}

std::expected<void, ProviderError> response_error(const xml::Node& message) {
    const xml::Node* node = message.child("ResponseCode");
    if (node == nullptr || node->text.empty()) return std::unexpected(rejected("missing response code"));
    const std::string& code = node->text;
    if (code == "NoError") return {};
    if (code.size() > 96 || !letters_and_digits(code))
        return std::unexpected(rejected("invalid response code"));
    if (code == "ErrorServerBusy" || code == "ErrorExceededConnectionCount" ||
        code == "ErrorInternalServerTransientError")
        return std::unexpected(busy(message));
    // SyncFolderItems names a folder that is no longer there with a code of its own.
    if (code == "ErrorItemNotFound" || code == "ErrorFolderNotFound" || code == "ErrorSyncFolderNotFound")
        return std::unexpected(ProviderError::not_found());
    if (code == "ErrorAccessDenied" || code == "ErrorNonExistentMailbox")
        return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    if (code == "ErrorInvalidChangeKey" || code == "ErrorIrresolvableConflict" ||
        code == "ErrorInvalidSyncStateData" || code == "ErrorChangeKeyRequiredForWriteOperations")
        return std::unexpected(ProviderError::conflict());
    return std::unexpected(rejected(code));
}

std::expected<void, ProviderError> require_operation_success(std::string_view body,
                                                             std::string_view element) {
    auto events = px::read_events(body, px::Limits{.max_depth = xml::max_depth,
                                                   .max_elements = xml::max_elements,
                                                   .max_bytes = xml::max_document_bytes});
    if (!events) return std::unexpected(xml::invalid("Invalid EWS XML response"));
    std::size_t count = 0;
    std::size_t inside = 0;  // open elements named `element`
    bool collecting = false;
    std::string code;
    for (const px::Event& event : *events) {
        if (const auto* start = std::get_if<px::StartElement>(&event)) {
            if (start->name.local == element) {
                ++count;
                ++inside;
            } else if (start->name.local == "ResponseCode" && inside > 0) {
                collecting = true;
            }
        } else if (const auto* end = std::get_if<px::EndElement>(&event)) {
            if (end->name.local == "ResponseCode") collecting = false;
            if (end->name.local == element && inside > 0) --inside;
        } else if (const auto* text = std::get_if<px::Text>(&event)) {
            if (collecting) code += text->text;
        }
    }
    if (count == 1 && code == "NoError") return {};
    if (code == "ErrorAccessDenied") return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    if (code == "ErrorItemNotFound" || code == "ErrorFolderNotFound")
        return std::unexpected(ProviderError::not_found());
    if (code == "ErrorIrresolvableConflict" || code == "ErrorChangeKeyRequiredForWriteOperations")
        return std::unexpected(ProviderError::conflict());
    return std::unexpected(xml::invalid("EWS " + std::string(element) + " failed: " +
                                        (code.empty() ? std::string("missing response") : code)));
}

}  // namespace quorvane::ews::soap
