// Graph mail objects read into the shared records: a folder element of a listing, the ids of an
// inventory page, the state an export records and the envelope that synchronisation hands on. Required
// members are refused when missing or of another type; optional ones fall back as Graph's own clients read
// them (no subject is an empty subject).

#include "quorvane/graph/mail.hpp"

#include <quorvane/text/instant.hpp>

#include <limits>
#include <utility>

namespace quorvane::graph {

using contracts::Address;
using contracts::RemoteEnvelope;

namespace {

// "receivedDateTime" and the like: required, non-empty, RFC 3339.
std::expected<text::Instant, ProviderError> required_instant(const json::Value& message,
                                                             std::string_view name) {
    auto value = string(message, name);
    if (!value) return std::unexpected(value.error());
    auto instant = text::parse_rfc3339(*value);
    if (!instant) return std::unexpected(invalid());
    return *instant;
}

std::expected<bool, ProviderError> required_bool(const json::Value& message, std::string_view name) {
    const auto flag = message[name].as_bool();
    if (!flag) return std::unexpected(invalid());
    return *flag;
}

// "categories": every entry a string, in the server's order, repeats kept.
std::expected<std::vector<std::string>, ProviderError> categories_of(const json::Value& message) {
    const auto* entries = message["categories"].as_array();
    if (entries == nullptr) return std::unexpected(invalid());
    std::vector<std::string> out;
    out.reserve(entries->size());
    for (const auto& entry : *entries) {
        const std::string* text = entry.as_string();
        if (text == nullptr) return std::unexpected(invalid());
        out.push_back(*text);
    }
    return out;
}

bool is_flagged(const json::Value& message) {
    const std::string* status = message["flag"]["flagStatus"].as_string();
    return status != nullptr && *status == "flagged";
}

// A recipient property: absent or null is no one; an array lists them; a single object is a list of
// one. Each names its address in "emailAddress"."address"; its name is kept even when empty.
std::expected<std::vector<Address>, ProviderError> addresses_of(const json::Value& message,
                                                                std::string_view name) {
    const json::Value& property = message[name];
    std::vector<Address> out;
    if (property.is_null()) return out;
    const auto read_one = [&out](const json::Value& element) -> std::expected<void, ProviderError> {
        const json::Value& email = element["emailAddress"];
        if (!email.is_object()) return std::unexpected(invalid());
        auto address = string(email, "address");
        if (!address) return std::unexpected(address.error());
        const std::string* display = email["name"].as_string();
        out.push_back(Address{.name = display != nullptr ? std::optional(*display) : std::nullopt,
                              .email = std::move(*address)});
        return {};
    };
    if (const auto* list = property.as_array()) {
        for (const auto& element : *list)
            if (auto read = read_one(element); !read) return std::unexpected(read.error());
        return out;
    }
    if (auto read = read_one(property); !read) return std::unexpected(read.error());
    return out;
}

std::string text_or_empty(const json::Value& message, std::string_view name) {
    const std::string* text = message[name].as_string();
    return text != nullptr ? *text : std::string();
}

}  // namespace

std::uint32_t folder_count(const json::Value& value) {
    const auto count = value.as_u64();
    if (!count) return 0;
    return *count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(*count);
}

std::expected<FolderElement, ProviderError> read_folder_element(const json::Value& element) {
    if (!element.is_object()) return std::unexpected(invalid());
    auto id = string(element, "id");
    if (!id) return std::unexpected(id.error());
    auto name = string(element, "displayName");
    if (!name) return std::unexpected(name.error());
    const auto children = element["childFolderCount"].as_u64();
    return FolderElement{
        .id = std::move(*id),
        .display_name = std::move(*name),
        .has_children = children && *children > 0,
        .counts = contracts::FolderCounts{.total = folder_count(element["totalItemCount"]),
                                          .unread = folder_count(element["unreadItemCount"])}};
}

std::expected<std::vector<std::string>, ProviderError> read_page_ids(const json::Value& page,
                                                                     std::size_t max_entries) {
    const auto* values = page["value"].as_array();
    if (values == nullptr || values->size() > max_entries) return std::unexpected(invalid());
    std::vector<std::string> ids;
    ids.reserve(values->size());
    for (const auto& value : *values) {
        if (!value.is_object()) return std::unexpected(invalid());
        auto id = string(value, "id");
        if (!id) return std::unexpected(id.error());
        ids.push_back(std::move(*id));
    }
    return ids;
}

std::expected<contracts::MessageMeta, ProviderError> read_message_meta(const json::Value& state) {
    if (!state.is_object()) return std::unexpected(invalid());
    auto received = required_instant(state, "receivedDateTime");
    if (!received) return std::unexpected(received.error());
    auto keywords = categories_of(state);
    if (!keywords) return std::unexpected(keywords.error());
    auto seen = required_bool(state, "isRead");
    if (!seen) return std::unexpected(seen.error());
    auto draft = required_bool(state, "isDraft");
    if (!draft) return std::unexpected(draft.error());
    return contracts::MessageMeta{
        .received_at = *received,
        .flags = contracts::Flags{.seen = *seen, .flagged = is_flagged(state), .draft = *draft},
        .keywords = std::move(*keywords),
    };
}

namespace desktop {

std::expected<RemoteEnvelope, ProviderError> envelope(contracts::LocalId account,
                                                      const contracts::RemoteRef& folder,
                                                      const json::Value& message) {
    if (!message.is_object()) return std::unexpected(invalid());
    auto parent = string(message, "parentFolderId");
    if (!parent) return std::unexpected(parent.error());
    if (*parent != folder.remote_id) return std::unexpected(ProviderError::conflict());
    auto id = string(message, "id");
    if (!id) return std::unexpected(id.error());
    auto change_key = string(message, "changeKey");
    if (!change_key) return std::unexpected(change_key.error());

    RemoteEnvelope out{
        .remote =
            contracts::RemoteRef{
                .account_id = account, .remote_id = std::move(*id), .remote_rev = std::move(*change_key)},
        .folder = folder,
    };
    if (const std::string* message_id = message["internetMessageId"].as_string()) {
        std::string_view bare = *message_id;
        while (!bare.empty() && (bare.front() == '<' || bare.front() == '>'))
            bare.remove_prefix(1);
        while (!bare.empty() && (bare.back() == '<' || bare.back() == '>'))
            bare.remove_suffix(1);
        out.message_id = std::string(bare);
    }
    if (const std::string* conversation = message["conversationId"].as_string())
        out.thread_id = *conversation;
    // The selection carries no size.
    out.size = 0;
    auto received = required_instant(message, "receivedDateTime");
    if (!received) return std::unexpected(received.error());
    out.received_at = *received;
    if (const std::string* sent = message["sentDateTime"].as_string()) {
        auto instant = text::parse_rfc3339(*sent);
        if (!instant) return std::unexpected(invalid());
        out.sent_at = *instant;
    }
    const std::pair<std::string_view, std::vector<Address>*> lists[] = {
        {"from", &out.from},         {"toRecipients", &out.to},  {"ccRecipients", &out.cc},
        {"bccRecipients", &out.bcc}, {"replyTo", &out.reply_to},
    };
    for (const auto& [name, target] : lists) {
        auto read = addresses_of(message, name);
        if (!read) return std::unexpected(read.error());
        *target = std::move(*read);
    }
    out.subject = text_or_empty(message, "subject");
    out.snippet = text_or_empty(message, "bodyPreview");
    auto seen = required_bool(message, "isRead");
    if (!seen) return std::unexpected(seen.error());
    auto draft = required_bool(message, "isDraft");
    if (!draft) return std::unexpected(draft.error());
    out.flags = contracts::Flags{.seen = *seen, .flagged = is_flagged(message), .draft = *draft};
    auto keywords = categories_of(message);
    if (!keywords) return std::unexpected(keywords.error());
    out.keywords = std::move(*keywords);
    // Only the exact lower-case texts: Graph writes its enumerations so.
    const std::string importance = text_or_empty(message, "importance");
    out.importance = importance == "low"    ? contracts::Importance::Low
                     : importance == "high" ? contracts::Importance::High
                                            : contracts::Importance::Normal;
    auto attachments = required_bool(message, "hasAttachments");
    if (!attachments) return std::unexpected(attachments.error());
    out.has_attachments = *attachments;
    return out;
}

}  // namespace desktop

}  // namespace quorvane::graph
