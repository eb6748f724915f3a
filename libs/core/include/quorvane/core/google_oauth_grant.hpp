#pragma once
// google_oauth::Grant: the keychain payload a Google sign-in leaves behind (whom the refresh
// token belongs to, under which client, with which scopes), its reading, writing and acceptance,
// and the keychain key derived from the grant's owner.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_oauth_rules.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::core::google_oauth {

inline constexpr std::uint8_t grant_version = 1;
// A damaged keychain item is refused before any decoding work.
inline constexpr std::size_t max_grant_size = 65536;

struct Grant {
    std::uint8_t version = grant_version;
    std::string issuer;
    std::string client_id;  // the OAuth client the grant was issued to
    std::string subject;    // Google's stable id of the signed-in person
    std::string email;
    std::vector<std::string> scopes;  // as the last token reply granted them, in its order
    contracts::SecretString refresh_token;

    // At most max_grant_size bytes, then the object form (members of other names are skipped, so
    // a grant that a later version wrote with more to say still refreshes) or the array of the
    // seven values. Any refusal is invalid() (google_oauth_rules.hpp); nothing of the text
    // reaches the error.
    [[nodiscard]] static std::expected<Grant, CoreError> from_json(std::string_view text);

    // The compact object, members in field order. A text that is not UTF-8 could never be read
    // back and fails with invalid(); nothing should then be stored.
    [[nodiscard]] std::expected<contracts::SecretString, CoreError> to_json() const;

    // Every acceptance condition except the scope rule, which belongs to the sign-in that knows
    // the scopes it needs: version 1, Google's issuer, the client in use, the account's subject
    // and e-mail (bytes compared exactly), and a refresh token that is_token_text accepts.
    [[nodiscard]] bool matches(std::string_view expected_client_id, std::string_view expected_subject,
                               std::string_view expected_email) const;

    // The whole acceptance test of a stored grant: matches() for the reading client and the account's
    // identity, and scopes_valid of the grant's scopes for the set the reader requires.
    [[nodiscard]] bool accepts(std::string_view expected_client_id, const GoogleIdentity& identity,
                               ScopeSet required) const;

    friend bool operator==(const Grant&, const Grant&) = default;
};

// Names the owner, never the refresh token.
void PrintTo(const Grant& grant, std::ostream* out);

// The key material of a grant: the compact JSON array [client id, issuer, subject].
[[nodiscard]] std::string grant_key_material(std::string_view client_id, std::string_view subject);
// The lower-case hexadecimal SHA-256 of the key material.
[[nodiscard]] std::string grant_key_digest(std::string_view client_id, std::string_view subject);
// The keychain key: "quorvane/profile-{profile namespace}/google-{digest}/oauth-v1". The same
// owner gives the same key at sign-in, refresh and removal.
[[nodiscard]] std::string grant_key(std::string_view profile_namespace, std::string_view client_id,
                                    std::string_view subject);

}  // namespace quorvane::core::google_oauth

// Read only: written by Grant::to_json alone.
template <>
struct quorvane::json::Codec<quorvane::core::google_oauth::Grant>
    : RecordCodec<quorvane::core::google_oauth::Grant> {
    using R = quorvane::core::google_oauth::Grant;
    static constexpr std::string_view name = "Grant";
    static constexpr auto fields = std::tuple{field("version", &R::version),
                                              field("issuer", &R::issuer),
                                              field("client_id", &R::client_id),
                                              field("subject", &R::subject),
                                              field("email", &R::email),
                                              field("scopes", &R::scopes),
                                              field("refresh_token", &R::refresh_token, {.secret = true})};
    static void write(Writer&, const R&) = delete;
};
