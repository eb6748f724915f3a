#include "quorvane/core/google_oauth_grant.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "quorvane/json/codec.hpp"
#include "quorvane/json/writer.hpp"
#include "quorvane/text/sha256.hpp"
#include "quorvane/text/utf8.hpp"

#include "secret_json.hpp"

namespace quorvane::core::google_oauth {

std::expected<Grant, CoreError> Grant::from_json(std::string_view text) {
    if (text.size() > max_grant_size) return std::unexpected(invalid());
    auto grant = json::from_text<Grant>(text);
    if (!grant) return std::unexpected(invalid());
    return std::move(*grant);
}

std::expected<contracts::SecretString, CoreError> Grant::to_json() const {
    const auto token = refresh_token.reveal();
    std::size_t room = detail::record_room;
    bool utf8 = true;
    for (std::string_view text : {std::string_view(issuer), std::string_view(client_id),
                                  std::string_view(subject), std::string_view(email), token}) {
        room += detail::json_string_room(text);
        utf8 = utf8 && text::is_valid_utf8(text);
    }
    for (const auto& scope : scopes) {
        room += detail::json_string_room(scope);
        utf8 = utf8 && text::is_valid_utf8(scope);
    }
    if (!utf8) return std::unexpected(invalid());
    return detail::write_secret_json(room, [&](json::Writer& w) {
        w.begin_object();
        w.key("version");
        w.integer(version);
        w.key("issuer");
        w.string(issuer);
        w.key("client_id");
        w.string(client_id);
        w.key("subject");
        w.string(subject);
        w.key("email");
        w.string(email);
        w.key("scopes");
        w.begin_array();
        for (const auto& scope : scopes)
            w.string(scope);
        w.end_array();
        w.key("refresh_token");
        w.string(token);
        w.end_object();
    });
}

bool Grant::matches(std::string_view expected_client_id, std::string_view expected_subject,
                    std::string_view expected_email) const {
    return version == grant_version && issuer == google_issuer() && client_id == expected_client_id &&
           subject == expected_subject && email == expected_email && is_token_text(refresh_token.reveal());
}

bool Grant::accepts(std::string_view expected_client_id, const GoogleIdentity& identity,
                    ScopeSet required) const {
    return matches(expected_client_id, identity.subject, identity.email) && scopes_valid(scopes, required);
}

void PrintTo(const Grant& grant, std::ostream* out) {
    *out << "google_oauth::Grant(version " << static_cast<int>(grant.version) << ", " << grant.client_id
         << ", " << grant.subject << ", " << grant.email << ", " << grant.scopes.size()
         << " scopes, refresh token redacted)";
}

std::string grant_key_material(std::string_view client_id, std::string_view subject) {
    std::string material;
    json::Writer w(material);
    w.begin_array();
    w.string(client_id);
    w.string(google_issuer());
    w.string(subject);
    w.end_array();
    return material;
}

std::string grant_key_digest(std::string_view client_id, std::string_view subject) {
    return text::to_hex_lower(text::sha256(grant_key_material(client_id, subject)));
}

std::string grant_key(std::string_view profile_namespace, std::string_view client_id,
                      std::string_view subject) {
    return fmt::format("quorvane/profile-{}/google-{}/oauth-v1", profile_namespace,
                       grant_key_digest(client_id, subject));
}

}  // namespace quorvane::core::google_oauth
