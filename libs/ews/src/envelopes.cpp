#include <quorvane/ews/envelopes.hpp>

#include <quorvane/ews/soap.hpp>

#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace quorvane::ews::mail {

using contracts::Address;
using contracts::RemoteEnvelope;

namespace {

// The envelope properties, in the order the shape names them.
constexpr std::string_view envelope_field_uris[] = {"item:Subject",          "item:DateTimeReceived",
                                                    "item:DateTimeSent",     "item:Size",
                                                    "item:HasAttachments",   "item:Importance",
                                                    "item:Categories",       "item:IsDraft",
                                                    "item:ConversationId",   "item:Flag",
                                                    "item:Preview",          "message:From",
                                                    "message:ToRecipients",  "message:CcRecipients",
                                                    "message:BccRecipients", "message:ReplyTo",
                                                    "message:IsRead",        "message:InternetMessageId"};

std::string envelope_text(const xml::Node& item, std::string_view name) {
    const xml::Node* node = item.child(name);
    return node != nullptr ? node->text : std::string();
}

// The first `count` characters of valid UTF-8 text (the reader hands over nothing else).
std::string leading_characters(std::string_view text, std::size_t count) {
    std::string_view rest = text;
    for (std::size_t taken = 0; taken < count && !rest.empty(); ++taken) {
        if (!text::decode_next(rest)) break;
    }
    return std::string(text.substr(0, text.size() - rest.size()));
}

std::optional<std::string> internet_message_id(const xml::Node& item) {
    const xml::Node* node = item.child("InternetMessageId");
    if (node == nullptr || node->text.empty()) return std::nullopt;
    std::string_view id = node->text;
    const auto first = id.find_first_not_of("<>");
    if (first == std::string_view::npos) return std::string();
    id.remove_prefix(first);
    id = id.substr(0, id.find_last_not_of("<>") + 1);
    return std::string(id);
}

}  // namespace

std::string mail_envelope_shape() {
    std::string shape =
        "<t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>false</t:IncludeMimeContent>"
        "<t:AdditionalProperties>";
    for (std::string_view uri : envelope_field_uris)
        shape += "<t:FieldURI FieldURI=\"" + soap::escape_xml(uri) + "\"/>";
    shape += "<t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/></t:AdditionalProperties>";
    return shape;
}

bool is_message_element(const xml::Node& item) {
    return item.name == "Message" || item.name == "MeetingMessage" || item.name == "MeetingRequest" ||
           item.name == "MeetingResponse" || item.name == "MeetingCancellation";
}

std::vector<Address> addresses(const xml::Node& item, std::string_view list) {
    std::vector<Address> found;
    const xml::Node* node = item.child(list);
    if (node == nullptr) return found;
    for (const xml::Node& mailbox : node->children) {
        if (mailbox.name != "Mailbox") continue;
        const xml::Node* email = mailbox.child("EmailAddress");
        if (email == nullptr || email->text.empty()) continue;
        const xml::Node* name = mailbox.child("Name");
        found.push_back(Address{.name = name != nullptr && !name->text.empty()
                                            ? std::optional<std::string>(name->text)
                                            : std::nullopt,
                                .email = email->text});
    }
    return found;
}

RemoteEnvelope envelope_of(const xml::Node& item, contracts::RemoteRef remote, contracts::RemoteRef folder,
                           contracts::MessageMeta meta) {
    std::optional<std::string> thread_id;
    if (const xml::Node* conversation = item.child("ConversationId")) {
        const std::string* id = conversation->attribute("Id");
        thread_id = id != nullptr ? *id : std::string();
    }
    std::optional<text::Instant> sent_at;
    if (const xml::Node* sent = item.child("DateTimeSent")) {
        if (auto parsed = text::parse_rfc3339(sent->text)) sent_at = *parsed;
    }
    const std::string importance = envelope_text(item, "Importance");
    return RemoteEnvelope{
        .remote = std::move(remote),
        .folder = std::move(folder),
        .message_id = internet_message_id(item),
        .thread_id = std::move(thread_id),
        .size = xml::unsigned_decimal(envelope_text(item, "Size"), std::numeric_limits<std::uint64_t>::max())
                    .value_or(0),
        .received_at = meta.received_at,
        .sent_at = sent_at,
        .from = addresses(item, "From"),
        .to = addresses(item, "ToRecipients"),
        .cc = addresses(item, "CcRecipients"),
        .bcc = addresses(item, "BccRecipients"),
        .reply_to = addresses(item, "ReplyTo"),
        .subject = envelope_text(item, "Subject"),
        .snippet = leading_characters(envelope_text(item, "Preview"), snippet_characters),
        .flags = meta.flags,
        .keywords = std::move(meta.keywords),
        .importance = importance == "Low"    ? contracts::Importance::Low
                      : importance == "High" ? contracts::Importance::High
                                             : contracts::Importance::Normal,
        .has_attachments = envelope_text(item, "HasAttachments") == "true",
        .attachments = {},
    };
}

std::optional<std::string> write_bounded_checkpoint(const BoundedCheckpoint& checkpoint) {
    if (!text::is_valid_utf8(checkpoint.folder) || !text::is_valid_utf8(checkpoint.token))
        return std::nullopt;
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("folder");
    writer.string(checkpoint.folder);
    writer.key("days");
    writer.integer(checkpoint.days);
    writer.key("cutoff");
    writer.string(text::format_rfc3339(checkpoint.cutoff));
    writer.key("token");
    writer.string(checkpoint.token);
    writer.end_object();
    return out;
}

namespace {

enum class BoundedField { folder, days, cutoff, token };

// One value of a bounded checkpoint into its field; false when it has the wrong type or range.
bool read_bounded_field(json::TextReader& reader, BoundedField field, BoundedCheckpoint& into) {
    if (field == BoundedField::days) {
        auto number = reader.read_number("a day count");
        if (!number || number->type != json::Number::Type::unsigned_integer ||
            number->unsigned_value > std::numeric_limits<std::uint16_t>::max())
            return false;
        into.days = static_cast<std::uint16_t>(number->unsigned_value);
        return true;
    }
    auto value = reader.read_string("a string");
    if (!value) return false;
    if (field == BoundedField::cutoff) {
        auto cutoff = text::parse_rfc3339(*value);
        if (!cutoff) return false;
        into.cutoff = *cutoff;
    } else {
        (field == BoundedField::folder ? into.folder : into.token) = std::string(*value);
    }
    return true;
}

}  // namespace

std::optional<BoundedCheckpoint> read_bounded_checkpoint(std::string_view text) {
    static constexpr std::pair<std::string_view, BoundedField> keys[] = {{"folder", BoundedField::folder},
                                                                         {"days", BoundedField::days},
                                                                         {"cutoff", BoundedField::cutoff},
                                                                         {"token", BoundedField::token}};
    json::TextReader reader(text);
    auto kind = reader.peek_kind();
    if (!kind) return std::nullopt;
    BoundedCheckpoint checkpoint;
    if (*kind == json::Kind::array) {
        if (!reader.begin_array("an Exchange bounded checkpoint")) return std::nullopt;
        for (const auto& [name, field] : keys) {
            auto next = reader.has_next_element();
            if (!next || !*next || !read_bounded_field(reader, field, checkpoint)) return std::nullopt;
        }
        if (!reader.finish_array()) return std::nullopt;
    } else {
        if (!reader.begin_object("an Exchange bounded checkpoint")) return std::nullopt;
        bool seen[std::size(keys)] = {};
        for (;;) {
            auto key = reader.next_key();
            if (!key) return std::nullopt;
            if (!*key) break;
            const auto* known = std::find_if(std::begin(keys), std::end(keys),
                                             [&key](const auto& k) { return k.first == **key; });
            if (known == std::end(keys)) {
                if (!reader.skip_value()) return std::nullopt;
                continue;
            }
            bool& once = seen[known - std::begin(keys)];
            if (once || !read_bounded_field(reader, known->second, checkpoint)) return std::nullopt;
            once = true;
        }
        if (!std::all_of(std::begin(seen), std::end(seen), [](bool s) { return s; })) return std::nullopt;
    }
    if (!reader.finish()) return std::nullopt;
    return checkpoint;
}

}  // namespace quorvane::ews::mail
