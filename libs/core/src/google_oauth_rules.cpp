#include "quorvane/core/google_oauth_rules.hpp"

#include <algorithm>

#include "quorvane/text/ascii.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::core::google_oauth {

namespace {

bool is_subject_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::is_ascii_digit(c) || c == '_' ||
           c == '-';
}

// C0 controls, DEL and the C1 controls: Unicode's general category Cc.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

bool is_valid_email(std::string_view email) {
    if (email.size() > max_email_size) return false;
    const auto at = email.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
    if (email.find('@', at + 1) != std::string_view::npos) return false;
    for (std::string_view rest = email; !rest.empty();) {
        const auto c = text::decode_next(rest);
        if (!c || is_control(*c) || text::is_unicode_white_space(*c)) return false;
    }
    return true;
}

// One required scope against the granted list, with the two stand-ins Google may grant.
bool is_granted(std::span<const std::string> granted, std::string_view required) {
    return std::ranges::any_of(granted, [required](const std::string& scope) {
        return scope == required || (required == gmail_modify_scope && scope == full_mail_scope) ||
               (required == "email" && scope == userinfo_email_scope);
    });
}

}  // namespace

bool is_read_write_set(ScopeSet set) {
    return std::ranges::equal(set, read_write_scopes);
}

bool scopes_valid(std::span<const std::string> granted, ScopeSet required) {
    if (granted.size() > max_granted_scopes) return false;
    if (required.empty()) return true;
    if (granted.empty()) return false;
    return std::ranges::all_of(required,
                               [granted](std::string_view scope) { return is_granted(granted, scope); });
}

bool is_token_text(std::string_view token) {
    return !token.empty() && token.size() <= max_token_size &&
           std::ranges::all_of(token, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool is_profile_namespace(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f');
           });
}

std::expected<void, CoreError> GoogleIdentity::validate() const {
    const bool subject_ok = !subject.empty() && subject.size() <= max_subject_size &&
                            std::ranges::all_of(subject, is_subject_byte);
    if (!subject_ok || !is_valid_email(email)) return std::unexpected(invalid());
    return {};
}

CoreError error(std::string_view code, std::string_view message, bool retryable) {
    return CoreError{.code = std::string(code), .message = std::string(message), .retryable = retryable};
}

CoreError invalid() {
    return error("Protocol", invalid_text, false);
}

CoreError vault_error() {
    return error("CredentialStorage", vault_text, false);
}

CoreError expired_or_revoked() {
    return error("AuthRequired", expired_or_revoked_text, false);
}

CoreError grant_mismatch() {
    return error("AuthRequired", grant_mismatch_text, false);
}

}  // namespace quorvane::core::google_oauth
