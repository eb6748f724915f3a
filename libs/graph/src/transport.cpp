#include "quorvane/graph/transport.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/utf8.hpp>

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace quorvane::graph {

namespace {

// The container names whose id Graph writes in key syntax in the links of a round.
constexpr std::string_view key_containers[] = {"mailFolders", "calendars"};

// A code is reported only when it looks like one of Graph's ("ErrorItemNotFound",
// "Request_BadRequest", "ErrorInvalidIdMalformed"): nothing from the body that could be a sentence,
// markup or a value the request carried.
bool is_error_code(std::string_view code) {
    if (code.empty() || code.size() > max_error_code) return false;
    for (const char c : code) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '_') return false;
    }
    return true;
}

// Whether `link_path` is `key_path` with its container name in another letter case: Graph's own
// links write "mailfolders('…')" in lower case (its published delta examples do), while the rest of
// the path, the id above all, must match exactly.
bool same_key_path(std::string_view link_path, std::string_view key_path) {
    if (link_path.size() != key_path.size()) return false;
    for (const auto name : key_containers) {
        const std::string needle = "/" + std::string(name) + "('";
        const auto at = key_path.find(needle);
        if (at == std::string_view::npos) continue;
        return link_path.substr(0, at + 1) == key_path.substr(0, at + 1) &&
               text::equals_ignoring_ascii_case(link_path.substr(at + 1, name.size()), name) &&
               link_path.substr(at + 1 + name.size()) == key_path.substr(at + 1 + name.size());
    }
    return link_path == key_path;
}

}  // namespace

ProviderError invalid() {
    return ProviderError::invalid(std::string(invalid_text));
}

std::expected<url::Url, ProviderError> build_url(const url::Url& base,
                                                 const std::vector<std::string>& segments) {
    if (base.has_opaque_path()) return std::unexpected(invalid());
    url::Url out = base;
    out.pop_empty_path_segment();
    for (const auto& segment : segments) {
        if (!out.push_path_segment(segment)) return std::unexpected(invalid());
    }
    return out;
}

std::optional<std::string> key_syntax_path(std::string_view path) {
    for (const auto name : key_containers) {
        const std::string needle = "/" + std::string(name) + "/";
        const auto at = path.find(needle);
        if (at == std::string_view::npos) continue;
        const auto id_start = at + needle.size();
        const auto id_end = path.find('/', id_start);
        if (id_end == std::string_view::npos) continue;
        std::string id;
        for (const char c : path.substr(id_start, id_end - id_start)) {
            id += c;
            if (c == '\'') id += '\'';
        }
        return fmt::format("{}/{}('{}')/{}", path.substr(0, at), name, id, path.substr(id_end + 1));
    }
    return std::nullopt;
}

std::expected<url::Url, ProviderError> check_continuation(const url::Url& base, std::string_view link,
                                                          const url::Url& current) {
    if (link.size() > max_link_bytes) return std::unexpected(invalid());
    auto parsed = url::Url::parse(link);
    if (!parsed) return std::unexpected(invalid());
    if (!url::same_origin(*parsed, base)) return std::unexpected(invalid());
    const std::string path = parsed->path();
    const std::string current_path = current.path();
    const auto key_path = key_syntax_path(current_path);
    if (path != current_path && !(key_path && same_key_path(path, *key_path)))
        return std::unexpected(invalid());
    if (!parsed->username().empty() || !parsed->password().empty() || parsed->fragment())
        return std::unexpected(invalid());
    return std::move(*parsed);
}

namespace {

// Whole decimal seconds with at most one leading "+", saturated where the record can no longer hold
// them (Graph names no bound of its own); nullopt for anything else, an HTTP date included.
std::optional<std::uint64_t> retry_seconds(std::optional<std::string_view> value) {
    if (!value || value->empty() || *value == "+" || *value == "-") return std::nullopt;
    std::string_view digits = *value;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.front() == '-')
        return std::nullopt;
    constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    return seconds > most ? most : seconds;
}

contracts::RetryAfter delay_of(std::optional<std::uint64_t> seconds, std::chrono::milliseconds fallback) {
    if (!seconds) return contracts::RetryAfter{.delay = fallback, .server_delay = false};
    return contracts::RetryAfter{.delay = std::chrono::seconds(static_cast<std::int64_t>(*seconds)),
                                 .server_delay = true};
}

}  // namespace

contracts::RetryAfter read_retry_after(std::optional<std::string_view> value,
                                       std::chrono::milliseconds fallback) {
    auto seconds = retry_seconds(value);
    if (seconds && *seconds == 0) seconds = 1;
    return delay_of(seconds, fallback);
}

contracts::RetryAfter write_retry_after(std::optional<std::string_view> value,
                                        std::chrono::milliseconds fallback) {
    return delay_of(retry_seconds(value), fallback);
}

ProviderError rejection(int status, std::string_view body) {
    if (body.size() > max_error_body) body = body.substr(0, max_error_body);
    auto document = json::from_text<json::Value>(body);
    const json::Value* code = document ? (*document)["error"].find("code") : nullptr;
    const std::string* text = code != nullptr ? code->as_string() : nullptr;
    if (text != nullptr && is_error_code(*text))
        return ProviderError::invalid(
            fmt::format("Microsoft Graph rejected the request (HTTP {}, {})", status, *text));
    return ProviderError::invalid(fmt::format("Microsoft Graph rejected the request (HTTP {})", status));
}

std::expected<void, ProviderError> note_page(std::set<std::string>& requested, const url::Url& page,
                                             std::size_t max_pages, const ProviderError& too_many) {
    if (!requested.insert(page.href()).second) return std::unexpected(invalid());
    if (requested.size() > max_pages) return std::unexpected(too_many);
    return {};
}

std::expected<const json::Value::Array*, ProviderError> page_values(const json::Value& page) {
    const auto* values = page["value"].as_array();
    if (values == nullptr) return std::unexpected(invalid());
    return values;
}

std::expected<json::Value, ProviderError> parse_json(std::string_view body) {
    auto value = json::from_text<json::Value>(body);
    if (!value) return std::unexpected(invalid());
    return std::move(*value);
}

std::expected<GraphIdentity, ProviderError> read_identity(const json::Value& reply) {
    if (!reply.is_object()) return std::unexpected(invalid());
    const std::string* id = reply["id"].as_string();
    if (id == nullptr || id->empty() || id->size() > max_identity_id) return std::unexpected(invalid());
    const std::string* address = reply["mail"].as_string();
    if (address == nullptr || address->empty()) address = reply["userPrincipalName"].as_string();
    if (address == nullptr || address->empty() || address->size() > max_identity_address ||
        address->find('@') == std::string::npos || contains_control(*address))
        return std::unexpected(invalid());
    return GraphIdentity{.id = *id, .address = *address};
}

bool contains_control(std::string_view text) {
    while (!text.empty()) {
        const auto c = text::decode_next(text);
        if (!c || *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return true;
    }
    return false;
}

bool contains_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::expected<std::string, ProviderError> string(const json::Value& value, std::string_view name) {
    const json::Value* member = value.find(name);
    const std::string* text = member != nullptr ? member->as_string() : nullptr;
    if (text == nullptr || text->empty()) return std::unexpected(invalid());
    return *text;
}

bool change_key_differs(const std::optional<std::string>& expected, const json::Value& object) {
    if (!expected) return false;
    const std::string* key = object["changeKey"].as_string();
    return key == nullptr || *key != *expected;
}

}  // namespace quorvane::graph
