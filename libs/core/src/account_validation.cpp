#include "quorvane/core/account_validation.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "quorvane/core/account_manager.hpp"
#include "quorvane/text/utf8.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core::accounts {

namespace {

using contracts::AccountKind;
namespace endpoint = contracts::endpoint;

constexpr std::array<std::string_view, 7> encrypted_schemes = {
    "https", "imaps", "pop3s", "smtps", "imap+starttls", "pop3+starttls", "smtp+starttls",
};

std::unexpected<CoreError> refuse(std::string_view message) {
    return std::unexpected(CoreError::invalid(std::string(message)));
}

bool is_control_code_point(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Only the "@" and the absence of control characters are checked: the server decides the rest.
bool is_plausible_email(std::string_view email) {
    if (email.find('@') == std::string_view::npos) return false;
    std::string_view rest = email;
    while (!rest.empty()) {
        const auto c = text::decode_next(rest);
        if (!c || is_control_code_point(*c)) return false;
    }
    return true;
}

// A plain scheme is acceptable only for the endpoint of its own protocol on an account of that
// protocol, and only while the user allowed unencrypted connections.
bool plain_scheme_allowed(std::string_view key, std::string_view scheme, AccountKind kind) {
    if (key == endpoint::imap_url) return scheme == "imap" && kind == AccountKind::Imap;
    if (key == endpoint::pop3_url) return scheme == "pop3" && kind == AccountKind::Pop3;
    if (key == endpoint::smtp_url) {
        return scheme == "smtp" && (kind == AccountKind::Imap || kind == AccountKind::Pop3);
    }
    return false;
}

std::expected<void, CoreError> check_server_url(std::string_view key, std::string_view value,
                                                AccountKind kind, bool allow_unencrypted) {
    const auto parsed = url::Url::parse(value);
    if (!parsed) return refuse(invalid_server_url);
    const std::string& scheme = parsed->scheme();
    const bool encrypted = std::ranges::find(encrypted_schemes, scheme) != encrypted_schemes.end();
    if (!encrypted && !(allow_unencrypted && plain_scheme_allowed(key, scheme, kind))) {
        return refuse(server_urls_must_use_tls);
    }
    // Stored settings travel between devices and into logs of server errors: a user name, password,
    // query or fragment in them could carry a secret along. A bare "?" or "#" counts.
    const auto host = parsed->host().kind;
    if (!parsed->username().empty() || !parsed->password().empty() || parsed->query() || parsed->fragment() ||
        host == url::HostKind::none || host == url::HostKind::empty) {
        return refuse(server_urls_must_use_tls);
    }
    return {};
}

// Which protocol words' "_host" keys an account kind may carry in the set-up form.
bool host_fits_kind(std::string_view word, AccountKind kind) {
    switch (kind) {
        case AccountKind::Imap:
            return word == "imap" || word == "smtp";
        case AccountKind::Pop3:
            return word == "pop3" || word == "smtp";
        default:
            return false;
    }
}

}  // namespace

std::expected<void, CoreError> validate_settings(const contracts::AccountSettings& settings) {
    if (settings.kind == AccountKind::Local) return refuse(local_folders_exists);
    if (!is_plausible_email(settings.email)) return refuse(enter_valid_email);
    const auto allowance = settings.endpoints.find(std::string(endpoint::allow_unencrypted));
    const bool allow_unencrypted = allowance != settings.endpoints.end() && allowance->second == "true" &&
                                   (settings.kind == AccountKind::Imap || settings.kind == AccountKind::Pop3);
    for (const auto& [key, value] : settings.endpoints) {
        if (key == endpoint::allow_unencrypted) {
            if (!allow_unencrypted) return refuse(invalid_unencrypted_allowance);
            continue;
        }
        if (auto checked = check_server_url(key, value, settings.kind, allow_unencrypted); !checked)
            return checked;
    }
    return {};
}

std::expected<void, CoreError> validate_setup_settings(const contracts::AccountSettings& settings) {
    auto copy = settings;
    for (const std::string_view word : {"imap", "pop3", "smtp"}) {
        if (copy.endpoints.erase(fmt::format("{}_host", word)) == 0) continue;
        if (!host_fits_kind(word, copy.kind)) return refuse(hostname_does_not_match);
        // The form's host is checked when the server is contacted; here it only stands for a URL of
        // its protocol so that the remaining rules apply to everything else unchanged.
        copy.endpoints.insert_or_assign(fmt::format("{}_url", word),
                                        fmt::format("{}s://setup-host.invalid:443", word));
    }
    return validate_settings(copy);
}

std::expected<void, CoreError> validate_credentials(const contracts::Credentials& credentials) {
    auto secret = password_secret(credentials);
    if (!secret) return std::unexpected(std::move(secret.error()));
    if (!*secret) return refuse(enter_username_and_password);
    return {};
}

}  // namespace quorvane::core::accounts
