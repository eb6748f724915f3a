// The readers of message items: the MIME content an item carries, and the received time, flags and
// keywords of a message.

#include <quorvane/ews/mail.hpp>

#include <quorvane/ews/items.hpp>

#include <quorvane/text/instant.hpp>

namespace quorvane::ews {

namespace mail {

using contracts::ProviderError;

std::expected<contracts::Bytes, ProviderError> mime_content(const xml::Node& item) {
    const xml::Node* content = item.child("MimeContent");
    if (content == nullptr || content->text.empty())
        return std::unexpected(xml::invalid("EWS item has no MIME content"));
    return items::decode_mime(content->text);
}

std::expected<contracts::MessageMeta, ProviderError> message_meta(const xml::Node& item) {
    // MAPI property 0x1081 (PR_LAST_VERB_EXECUTED), in hexadecimal or decimal as servers write it.
    std::string last_verb;
    for (const xml::Node& p : item.children) {
        if (p.name != "ExtendedProperty") continue;
        const xml::Node* uri = p.child("ExtendedFieldURI");
        if (uri == nullptr) continue;
        const std::string* tag = uri->attribute("PropertyTag");
        if (tag == nullptr || (*tag != "0x1081" && *tag != "4225")) continue;
        const xml::Node* value = p.child("Value");
        last_verb = value != nullptr ? value->text : std::string();
        break;
    }
    const xml::Node* received = item.child("DateTimeReceived");
    auto received_at = text::parse_rfc3339(received != nullptr ? received->text : std::string());
    if (!received_at) return std::unexpected(xml::invalid("EWS message has no valid received date"));

    const auto text_is = [&item](std::string_view name, std::string_view wanted) {
        const xml::Node* node = item.child(name);
        return node != nullptr && node->text == wanted;
    };
    const xml::Node* flag = item.child("Flag");
    const xml::Node* flag_status = flag != nullptr ? flag->child("FlagStatus") : nullptr;
    contracts::MessageMeta meta{
        .received_at = *received_at,
        .flags =
            contracts::Flags{
                .seen = text_is("IsRead", "true"),
                .flagged = flag_status != nullptr && flag_status->text == "Flagged",
                // MAPI verbs 102 and 103 are reply to sender and reply to all, 104 is forward.
                .answered = last_verb == "102" || last_verb == "103",
                .forwarded = last_verb == "104",
                .draft = text_is("IsDraft", "true"),
                .deleted = false,
                .junk = false,
            },
        .keywords = {},
    };
    if (const xml::Node* categories = item.child("Categories")) {
        for (const xml::Node& c : categories->children)
            meta.keywords.push_back(c.text);
    }
    return meta;
}

}  // namespace mail

}  // namespace quorvane::ews
