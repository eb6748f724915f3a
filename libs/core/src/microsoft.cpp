#include "quorvane/core/microsoft.hpp"

#include <fmt/format.h>

#include <span>

#include "quorvane/core/google_oauth_rules.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/text/sha256.hpp"

namespace quorvane::core::microsoft {

namespace {

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool is_client_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (i == 14) {
            if (c != '4') return false;
        } else if (i == 19) {
            if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        } else if (!is_lower_hex(c)) {
            return false;
        }
    }
    return true;
}

std::string scope_text(AccessMode mode) {
    const auto scopes = mode == AccessMode::ReadWrite ? std::span<const std::string_view>(read_write_scopes)
                                                      : std::span<const std::string_view>(migration_scopes);
    std::string text;
    for (const auto scope : scopes) {
        if (!text.empty()) text += ' ';
        text += scope;
    }
    return text;
}

CoreError error(std::string_view code, std::string_view message, bool retryable) {
    return google_oauth::error(code, message, retryable);
}

CoreError invalid() {
    return error("Protocol", invalid_text, false);
}

CoreError permissions() {
    return error("PermissionDenied", permissions_text, false);
}

CoreError auth_required() {
    return error("AuthRequired", sign_in_again, false);
}

std::expected<void, CoreError> open_browser(const browser::Opener& opener, const std::string& url) {
    switch (opener(url)) {
        case browser::Launch::opened:
            return {};
        case browser::Launch::not_started:
            return std::unexpected(invalid());
        case browser::Launch::failed:
            break;
    }
    return std::unexpected(error("Protocol", browser_failed_text, false));
}

std::expected<std::string, CoreError> read_registration(std::string_view text) {
    auto config = json::from_text<Config>(text);
    if (!config || !is_client_id(config->client_id)) return std::unexpected(invalid());
    return std::move(config->client_id);
}

std::expected<std::optional<std::string>, CoreError> registration(AccessMode mode, const ClientFiles& files) {
    const auto& text = mode == AccessMode::ReadWrite ? files.microsoft_read_write : files.microsoft_read_only;
    if (!text) return std::optional<std::string>();
    auto client_id = read_registration(*text);
    if (!client_id) return std::unexpected(client_id.error());
    return std::optional<std::string>(std::move(*client_id));
}

std::string key(std::string_view profile_namespace, std::string_view user_id, std::string_view client_id) {
    // The client id comes first, although it is the last argument: stored keys depend on it.
    const std::string material = fmt::format("{}:{}", client_id, user_id);
    return fmt::format("quorvane/profile-{}/microsoft-{}/oauth-v1", profile_namespace,
                       text::to_hex_lower(text::sha256(material)));
}

}  // namespace quorvane::core::microsoft
