#include "quorvane/jmap/mapping.hpp"

#include "quorvane/jmap/session.hpp"

#include <quorvane/contracts/mail_keyword.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/utf8.hpp>

#include <set>

namespace quorvane::jmap {

using contracts::ProviderError;
using session::protocol;

namespace {

struct SystemKeyword {
    std::string_view keyword;
    bool contracts::Flags::*flag;
};

constexpr SystemKeyword system_keywords[] = {
    {mapping::seen, &contracts::Flags::seen},         {mapping::flagged, &contracts::Flags::flagged},
    {mapping::answered, &contracts::Flags::answered}, {mapping::forwarded, &contracts::Flags::forwarded},
    {mapping::draft, &contracts::Flags::draft},       {mapping::deleted, &contracts::Flags::deleted},
    {mapping::junk, &contracts::Flags::junk},
};

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Any code point below U+0020 or from U+007F to U+009F; the text must be UTF-8 (false otherwise).
bool has_control(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        auto c = text::decode_next(rest);
        if (!c || is_control(*c)) return true;
    }
    return false;
}

}  // namespace

std::expected<void, ProviderError> check_reference(contracts::LocalId account,
                                                   const contracts::RemoteRef& ref) {
    if (ref.account_id != account)
        return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
    if (ref.remote_id.empty() || ref.remote_id.size() > 255 || has_control(ref.remote_id))
        return std::unexpected(protocol("Invalid remote item ID"));
    return {};
}

namespace mapping {

bool is_system_keyword(std::string_view keyword) {
    for (const auto& k : system_keywords)
        if (k.keyword == keyword) return true;
    return false;
}

std::expected<std::string, ProviderError> keyword(std::string_view text) {
    if (!contracts::is_mail_keyword(text)) return std::unexpected(protocol("Invalid mail keyword"));
    return quorvane::text::ascii_lower(text);
}

std::expected<json::Value, ProviderError> keywords(const contracts::Flags& flags,
                                                   const std::vector<std::string>& custom) {
    json::Value::Object out;
    for (const auto& k : custom) {
        auto checked = keyword(k);
        if (!checked) return std::unexpected(checked.error());
        out[*checked] = true;
    }
    for (const auto& k : system_keywords) {
        out.erase(std::string(k.keyword));
        if (flags.*(k.flag)) out[std::string(k.keyword)] = true;
    }
    return json::Value(std::move(out));
}

std::expected<void, ProviderError> folder_name(std::string_view name) {
    const auto fail = [] {
        return std::unexpected(protocol("Enter a valid folder name of at most 255 bytes"));
    };
    if (name.size() > 255 || !text::is_valid_utf8(name) || has_control(name)) return fail();
    if (text::trim_white_space(name).empty()) return fail();
    return {};
}

std::optional<contracts::FolderRole> role(const std::optional<std::string>& r) {
    using contracts::FolderRole;
    if (!r) return std::nullopt;
    if (*r == "inbox") return FolderRole::Inbox;
    if (*r == "drafts") return FolderRole::Drafts;
    if (*r == "sent") return FolderRole::Sent;
    if (*r == "junk") return FolderRole::Junk;
    if (*r == "trash") return FolderRole::Trash;
    if (*r == "archive") return FolderRole::Archive;
    if (*r == "all") return FolderRole::All;
    return std::nullopt;
}

std::expected<std::vector<contracts::RemoteFolder>, ProviderError> folders(
    const std::vector<WireMailbox>& mailboxes, const std::map<std::string, WireMailbox, std::less<>>& by_id,
    contracts::LocalId account) {
    // A folder has at most 255 ancestors: deeper or cyclic parent chains come from a broken server.
    constexpr std::size_t max_visited = 256;
    std::vector<contracts::RemoteFolder> out;
    out.reserve(mailboxes.size());
    for (const WireMailbox& mailbox : mailboxes) {
        contracts::RemoteRef self{account, mailbox.id, std::nullopt};
        if (auto ok = check_reference(account, self); !ok) return std::unexpected(ok.error());
        std::vector<std::string_view> names{mailbox.name};
        std::set<std::string_view> visited{mailbox.id};
        const WireMailbox* current = &mailbox;
        while (current->parentId) {
            const std::string& parent = *current->parentId;
            if (!visited.insert(parent).second || visited.size() > max_visited)
                return std::unexpected(protocol("Remote folder hierarchy is cyclic or too deep"));
            const auto found = by_id.find(parent);
            if (found == by_id.end()) return std::unexpected(protocol("Remote folder parent is missing"));
            current = &found->second;
            names.push_back(current->name);
        }
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!path.empty() || it != names.rbegin()) path += '/';
            path += *it;
        }
        contracts::RemoteFolder folder{
            .remote = self,
            .parent = mailbox.parentId ? std::optional<contracts::RemoteRef>(
                                             contracts::RemoteRef{account, *mailbox.parentId, std::nullopt})
                                       : std::nullopt,
            .name = mailbox.name,
            .full_path = std::move(path),
            .role = role(mailbox.role),
            .counts = {.total = mailbox.totalEmails, .unread = mailbox.unreadEmails},
            .is_subscribed = mailbox.isSubscribed,
        };
        out.push_back(std::move(folder));
    }
    return out;
}

std::expected<std::string, ProviderError> text(const json::Value& object, std::string_view key) {
    const auto* member = object.find(key);
    if (member == nullptr || !member->is_string())
        return std::unexpected(protocol("JMAP result field is missing"));
    return *member->as_string();
}

std::expected<std::vector<std::string>, ProviderError> strings(const json::Value& object,
                                                               std::string_view key) {
    const auto* member = object.find(key);
    if (member == nullptr) return std::unexpected(protocol("JMAP ID list is missing"));
    const auto* array = member->as_array();
    if (array == nullptr) return std::unexpected(protocol("Malformed JMAP ID list"));
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        if (!element.is_string()) return std::unexpected(protocol("Malformed JMAP ID list"));
        out.push_back(*element.as_string());
    }
    return out;
}

std::expected<std::string, ProviderError> record_id(const json::Value& record) {
    return text(record, "id");
}

std::string pointer(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char c : t) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<contracts::AttachmentMeta> attachment_meta(const WirePart& part) {
    if (!part.partId) return std::nullopt;
    return contracts::AttachmentMeta{.part_id = *part.partId,
                                     .filename = part.name,
                                     .mime_type = part.type,
                                     .size = part.size,
                                     .content_id = part.cid,
                                     .blob_ref = std::nullopt};
}

contracts::Flags WireEmail::flags() const {
    contracts::Flags out;
    for (const auto& k : system_keywords) {
        const auto found = keywords.find(std::string(k.keyword));
        out.*(k.flag) = found != keywords.end() && found->second;
    }
    return out;
}

std::vector<std::string> WireEmail::custom_keywords() const {
    std::vector<std::string> out;
    for (const auto& [name, set] : keywords)
        if (set && !is_system_keyword(name)) out.push_back(name);
    return out;
}

contracts::RemoteEnvelope WireEmail::envelope(contracts::RemoteRef folder) const {
    const auto list = [](const std::optional<std::vector<contracts::Address>>& a) {
        return a ? *a : std::vector<contracts::Address>{};
    };
    const auto high = keywords.find(std::string(importance_high));
    contracts::RemoteEnvelope out{
        .remote = contracts::RemoteRef{folder.account_id, id, std::nullopt},
        .folder = folder,
        .message_id = (messageId && !messageId->empty()) ? std::optional<std::string>(messageId->front())
                                                         : std::nullopt,
        .thread_id = threadId,
        .size = size,
        .received_at = receivedAt,
        .sent_at = sentAt,
        .from = list(from),
        .to = list(to),
        .cc = list(cc),
        .bcc = list(bcc),
        .reply_to = list(replyTo),
        .subject = subject.value_or(std::string()),
        .snippet = preview,
        .flags = flags(),
        .keywords = custom_keywords(),
        .importance = (high != keywords.end() && high->second) ? contracts::Importance::High
                                                               : contracts::Importance::Normal,
        .has_attachments = hasAttachment,
        .attachments = {},
    };
    if (attachments) {
        for (const auto& part : *attachments)
            if (auto meta = attachment_meta(part)) out.attachments.push_back(std::move(*meta));
    }
    return out;
}

}  // namespace mapping
}  // namespace quorvane::jmap
