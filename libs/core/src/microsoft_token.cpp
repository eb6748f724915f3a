#include "quorvane/core/microsoft_token.hpp"

#include <algorithm>
#include <array>
#include <ostream>

#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/text/ascii.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::core::microsoft {

namespace {

// Length of the White_Space code point at the front of `rest`, or 0.
std::size_t white_space_at(std::string_view rest) {
    std::string_view probe = rest;
    const auto code_point = text::decode_next(probe);
    if (!code_point || !text::is_unicode_white_space(*code_point)) return 0;
    return rest.size() - probe.size();
}

// 1 to max_token_size bytes of UTF-8 without a control character (below U+0020, or U+007F to U+009F).
bool is_token_value(const json::Value& value) {
    const std::string* text = value.as_string();
    if (text == nullptr || text->empty() || text->size() > max_token_size) return false;
    for (std::string_view rest = *text; !rest.empty();) {
        const auto c = text::decode_next(rest);
        if (!c || *c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> permission_names(std::string_view scope) {
    std::vector<std::string> names;
    std::size_t start = 0;
    std::size_t i = 0;
    const auto take = [&](std::size_t end) {
        std::string_view word = scope.substr(start, end - start);
        if (word.empty()) return;
        if (word.starts_with(graph_resource_prefix)) word.remove_prefix(graph_resource_prefix.size());
        names.emplace_back(word);
    };
    while (i < scope.size()) {
        const std::size_t space = white_space_at(scope.substr(i));
        if (space == 0) {
            ++i;
            continue;
        }
        take(i);
        i += space;
        start = i;
    }
    take(scope.size());
    return names;
}

bool grants_access(std::string_view scope, AccessMode mode) {
    const auto names = permission_names(scope);
    const auto granted = [&](std::string_view name) { return std::ranges::find(names, name) != names.end(); };
    if (mode == AccessMode::ReadWrite) {
        constexpr std::array<std::string_view, 4> needed = {"Mail.ReadWrite", "Mail.Send",
                                                            "Calendars.ReadWrite", "User.Read"};
        return std::ranges::all_of(needed, granted);
    }
    const bool mail_only_read = std::ranges::none_of(
        names, [](const std::string& name) { return name.starts_with("Mail.") && name != "Mail.Read"; });
    return granted("Mail.Read") && granted("User.Read") && mail_only_read;
}

std::expected<void, CoreError> check_access(std::string_view scope, AccessMode mode) {
    if (grants_access(scope, mode)) return {};
    return std::unexpected(permissions());
}

void PrintTo(const TokenResponse& response, std::ostream* out) {
    *out << "microsoft::TokenResponse(expires in " << response.expires_in << " s, tokens redacted)";
}

std::expected<TokenResponse, CoreError> parse_token_for(std::string_view body, AccessMode mode) {
    auto answer = json::from_text<json::Value>(body);
    if (!answer) return std::unexpected(invalid());
    const std::string* token_type = (*answer)["token_type"].as_string();
    if (token_type == nullptr || !text::equals_ignoring_ascii_case(*token_type, "bearer"))
        return std::unexpected(invalid());
    const std::string* scope = (*answer)["scope"].as_string();
    if (scope == nullptr) return std::unexpected(invalid());
    if (auto access = check_access(*scope, mode); !access) return std::unexpected(std::move(access.error()));
    const json::Value& access_token = (*answer)["access_token"];
    if (!is_token_value(access_token)) return std::unexpected(invalid());
    const json::Value* refresh_token = answer->find("refresh_token");
    if (refresh_token != nullptr && !is_token_value(*refresh_token)) return std::unexpected(invalid());
    // An integer as written: 3600.0 and 36e2 are read as other numbers and refused.
    const json::Value& expires = (*answer)["expires_in"];
    const auto expires_in = expires.is_u64() ? expires.as_u64() : std::nullopt;
    if (!expires_in || *expires_in < 1 || *expires_in > max_expires_in) return std::unexpected(invalid());

    TokenResponse response{.access_token = contracts::SecretString(*access_token.as_string()),
                           .refresh_token = std::nullopt,
                           .expires_in = *expires_in};
    if (refresh_token != nullptr)
        response.refresh_token = contracts::SecretString(*refresh_token->as_string());
    return response;
}

}  // namespace quorvane::core::microsoft
