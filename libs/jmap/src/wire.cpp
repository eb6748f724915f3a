/*
 * Decodes JSON values into typed JMAP records and words the failures. The session and autoconfig
 * decoders return a bare json::Error, while the record and list decoders go through decode_at,
 * which pairs the error with the path to the failing value. A caller holding one record from a
 * larger answer passes the steps that led to it as a prefix; the list decoders start from an empty
 * one. WireError::path_text and malformed_records_text then turn that path into text.
 */
#include "quorvane/jmap/wire.hpp"

#include "path_reader.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorvane::jmap {

namespace {

// On failure the reader's own steps are appended to the prefix, so the path runs from the caller's
// root down to the value that failed. On success the prefix is dropped unused.
template <class T>
std::expected<T, WireError> decode_at(const json::Value& value, std::vector<PathStep> prefix) {
    detail::PathReader reader(value);
    auto record = json::read<T>(reader);
    if (record) return std::move(*record);
    std::vector<PathStep> path = std::move(prefix);
    for (auto& step : reader.path())
        path.push_back(std::move(step));
    return std::unexpected(WireError{std::move(record.error()), std::move(path)});
}

// Accepts ASCII letters, digits and underscore only, and refuses an empty name.
bool plain_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Member names are joined with dots and indexes are put in brackets without one, so the steps
// "list", 3, "id" give "list[3].id". An empty path gives ".".
std::string WireError::path_text() const {
    if (path.empty()) return ".";
    std::string out;
    bool first = true;
    for (const PathStep& step : path) {
        if (const auto* index = std::get_if<std::size_t>(&step)) {
            out += fmt::format("[{}]", *index);
        } else {
            if (!first) out += '.';
            out += std::get<std::string>(step);
        }
        first = false;
    }
    return out;
}

std::string malformed_records_text(const WireError& error) {
    // The path names server-chosen keys; the cut keeps the message short whatever they are.
    constexpr std::size_t max_path_chars = 120;
    std::string path = error.path_text();
    // The cut comes before the missing field's name is added, so a long path cannot push that name
    // out of the message.
    if (path.size() > max_path_chars) path.resize(max_path_chars);
    if (error.error.kind == json::ErrorKind::missing_field) {
        const std::string_view message = error.error.message;
        constexpr std::string_view prefix = "missing field `";
        if (message.starts_with(prefix) && message.ends_with('`')) {
            // Takes what stands between the backticks: "missing field `id`" has 18 characters and
            // the prefix 15, which leaves 18 - 15 - 1 = 2, "id".
            const std::string_view name = message.substr(prefix.size(), message.size() - prefix.size() - 1);
            if (plain_name(name)) {
                path += '.';
                path += name;
            }
        }
    }
    return fmt::format("JMAP returned malformed records at {}", path);
}

std::expected<WireSession, json::Error> WireSession::decode(const json::Value& value) {
    return json::from_value<WireSession>(value);
}

std::expected<Autoconfig, json::Error> Autoconfig::decode(const json::Value& value) {
    return json::from_value<Autoconfig>(value);
}

std::expected<mapping::WirePart, WireError> mapping::WirePart::decode(const json::Value& value,
                                                                      std::vector<PathStep> path) {
    return decode_at<WirePart>(value, std::move(path));
}

std::expected<mapping::WireEmail, WireError> mapping::WireEmail::decode(const json::Value& value,
                                                                        std::vector<PathStep> path) {
    return decode_at<WireEmail>(value, std::move(path));
}

std::expected<mapping::WireMailbox, WireError> mapping::WireMailbox::decode(const json::Value& value,
                                                                            std::vector<PathStep> path) {
    return decode_at<WireMailbox>(value, std::move(path));
}

std::expected<WireIdentity, WireError> WireIdentity::decode(const json::Value& value,
                                                            std::vector<PathStep> path) {
    return decode_at<WireIdentity>(value, std::move(path));
}

std::expected<std::vector<mapping::WireEmail>, WireError> decode_emails(const json::Value& list) {
    return decode_at<std::vector<mapping::WireEmail>>(list, {});
}

std::expected<std::vector<mapping::WireMailbox>, WireError> decode_mailboxes(const json::Value& list) {
    return decode_at<std::vector<mapping::WireMailbox>>(list, {});
}

std::expected<std::vector<WireIdentity>, WireError> decode_identities(const json::Value& list) {
    return decode_at<std::vector<WireIdentity>>(list, {});
}

}  // namespace quorvane::jmap
