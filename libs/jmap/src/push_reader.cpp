#include "quorvane/jmap/push_reader.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/text/utf8.hpp>

#include <utility>

namespace quorvane::jmap::push {

namespace {
ProviderError invalid_stream(std::string_view text) {
    return ProviderError::invalid(std::string(text));
}
}  // namespace

std::expected<bool, ProviderError> EventReader::line(std::string_view line) {
    if (failed_) return std::unexpected(*failed_);
    const auto fail = [this](ProviderError e) {
        failed_ = e;
        event_name_.clear();
        event_data_.clear();
        return std::unexpected(std::move(e));
    };
    if (!text::is_valid_utf8(line)) return fail(invalid_stream("Mail push stream is not UTF-8"));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.empty()) {
        const std::string name = std::exchange(event_name_, {});
        const std::string data = std::exchange(event_data_, {});
        if (name != "state" || data.empty()) return false;
        auto value = json::from_text<json::Value>(data);
        if (!value) return fail(invalid_stream("Malformed mail push event"));
        const auto* changed = value->find("changed");
        const auto* account = changed != nullptr ? changed->find(account_id_) : nullptr;
        if (account == nullptr || !account->is_object()) return false;
        return account->find("Email") != nullptr || account->find("Mailbox") != nullptr ||
               account->find("Thread") != nullptr;
    }
    if (line.front() == ':') return false;
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
        event_name_ = std::string(value);
    } else if (field == "data") {
        if (event_data_.size() + value.size() >= max_event_bytes_)
            return fail(invalid_stream("Mail push event exceeds its size limit"));
        event_data_ += value;
        event_data_ += '\n';
    }
    return false;
}

StreamReader::Items StreamReader::feed(std::string_view chunk) {
    Items items;
    if (failed_) return items;
    const bool fits = lines_.feed(chunk);
    // Lines completed before an overlong one still count, in this chunk as in earlier ones.
    while (auto line = lines_.next()) {
        auto step = events_.line(*line);
        if (!step) {
            failed_ = true;
            items.error = step.error();
            return items;
        }
        if (*step) ++items.notices;
    }
    if (!fits) {
        failed_ = true;
        items.error = invalid_stream("Mail push line exceeds its size limit");
    }
    return items;
}

bool event_stream_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    for (char c : *content_type) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return content_type->substr(0, content_type->find(';')) == "text/event-stream";
}

}  // namespace quorvane::jmap::push
