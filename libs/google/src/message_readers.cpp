#include "quorvane/google/envelopes.hpp"

#include <quorvane/text/base64.hpp>

#include <charconv>
#include <set>

namespace quorvane::google {

namespace {

std::set<std::string, std::less<>> label_set(const json::Value& message) {
    std::set<std::string, std::less<>> labels;
    for (const auto& label : array(message, "labelIds"))
        if (const std::string* id = label.as_string()) labels.insert(*id);
    return labels;
}

bool user_label_id(std::string_view id) {
    return id.starts_with("Label_");
}

}  // namespace

std::expected<text::Instant, ProviderError> received_at(const json::Value& message) {
    const auto refuse = [] { return std::unexpected(invalid("Invalid Gmail received date")); };
    const json::Value* date = message.find("internalDate");
    const std::string* digits = date != nullptr ? date->as_string() : nullptr;
    if (digits == nullptr) return refuse();
    std::string_view rest = *digits;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return refuse();
    for (const char c : rest)
        if (c < '0' || c > '9') return refuse();
    // Read with the sign so that the most negative value fits.
    std::string signed_text = negative ? "-" + std::string(rest) : std::string(rest);
    std::int64_t ms = 0;
    const auto [end, error] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), ms);
    if (error != std::errc() || end != signed_text.data() + signed_text.size()) return refuse();
    std::int64_t seconds = ms / 1000;
    std::int64_t remainder = ms % 1000;
    if (remainder < 0) {
        seconds -= 1;
        remainder += 1000;
    }
    const auto instant = text::Instant::from_unix(seconds, static_cast<std::uint32_t>(remainder * 1000000));
    if (!instant) return refuse();
    return *instant;
}

std::expected<std::string, ProviderError> header_block(const json::Value& message) {
    std::string block;
    const json::Value& payload = message["payload"];
    for (const auto& header : array(payload, "headers")) {
        auto name = string(header, "name");
        if (!name) return std::unexpected(std::move(name.error()));
        const std::string value = text(header, "value");
        // A name that begins with a blank would continue the line before it.
        if (name->find_first_of("\r\n:") != std::string_view::npos || name->starts_with(' ') ||
            name->starts_with('\t') || value.find('\0') != std::string::npos)
            return std::unexpected(invalid("Invalid Gmail message header"));
        block.append(*name).append(": ");
        for (const char c : value)
            block += (c == '\r' || c == '\n') ? ' ' : c;
        block.append("\r\n");
    }
    block.append("\r\n");
    return block;
}

contracts::Flags label_flags(const json::Value& message) {
    const auto labels = label_set(message);
    return contracts::Flags{.seen = !labels.contains("UNREAD"),
                            .flagged = labels.contains("STARRED"),
                            .answered = false,
                            .forwarded = false,
                            .draft = labels.contains("DRAFT"),
                            .deleted = labels.contains("TRASH"),
                            .junk = labels.contains("SPAM")};
}

std::vector<std::string> flag_labels(const contracts::Flags& flags) {
    std::vector<std::string> labels;
    if (!flags.seen) labels.emplace_back("UNREAD");
    if (flags.flagged) labels.emplace_back("STARRED");
    if (flags.junk) labels.emplace_back("SPAM");
    if (flags.deleted) labels.emplace_back("TRASH");
    return labels;
}

std::vector<std::string> user_label_names(const json::Value& message, const LabelNames& names) {
    std::vector<std::string> keywords;
    for (const auto& label : array(message, "labelIds")) {
        const std::string* id = label.as_string();
        if (id == nullptr || !user_label_id(*id)) continue;
        if (const auto found = names.find(*id); found != names.end()) keywords.push_back(found->second);
    }
    return keywords;
}

std::expected<contracts::Bytes, ProviderError> raw_bytes(std::string_view raw) {
    while (raw.ends_with('='))
        raw.remove_suffix(1);
    auto bytes = text::base64_decode(raw, text::Base64Alphabet::url_safe, text::Base64Padding::without);
    if (!bytes) return std::unexpected(invalid("Invalid Gmail MIME encoding"));
    return std::move(*bytes);
}

bool has_attachment(const json::Value& part) {
    if (!part.is_object()) return false;
    if (!text(part, "filename").empty()) return true;
    for (const auto& nested : array(part, "parts"))
        if (has_attachment(nested)) return true;
    return false;
}

bool belongs_to_folder(const json::Value& message, std::string_view folder_id) {
    if (folder_id == any_mail_id) return true;
    const auto labels = label_set(message);
    const bool set_aside = labels.contains("TRASH") || labels.contains("SPAM");
    if (folder_id == all_mail_id) return !set_aside;
    if (folder_id == "SPAM" || folder_id == "TRASH") return labels.contains(folder_id);
    return labels.contains(folder_id) && !set_aside;
}

bool labels_unknown(const json::Value& message, const LabelNames& names) {
    if (names.empty()) return true;
    for (const auto& label : array(message, "labelIds")) {
        const std::string* id = label.as_string();
        if (id != nullptr && user_label_id(*id) && !names.contains(*id)) return true;
    }
    return false;
}

std::optional<std::int64_t> window_start(std::optional<std::uint16_t> days, text::Instant now) {
    if (!days) return std::nullopt;
    return now.unix_seconds() - static_cast<std::int64_t>(*days) * 86400;
}

std::expected<std::vector<std::string>, ProviderError> message_ids(std::span<const json::Value> items,
                                                                   std::size_t limit) {
    std::vector<std::string> ids;
    for (const auto& item : items) {
        if (ids.size() >= limit) break;
        auto id = string(item, "id");
        if (!id) return std::unexpected(std::move(id.error()));
        ids.emplace_back(*id);
    }
    return ids;
}

}  // namespace quorvane::google
