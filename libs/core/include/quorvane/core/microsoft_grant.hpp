#pragma once
// microsoft::Grant: the keychain payload a Microsoft sign-in leaves behind (the refresh token with
// the client and user it belongs to), its reading, writing and acceptance. Its keychain key is
// microsoft::key (microsoft.hpp).

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <tuple>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::core::microsoft {

inline constexpr std::uint8_t grant_version = 1;

struct Grant {
    std::uint8_t version = grant_version;
    std::string client;  // the client id the grant was issued to
    std::string user;    // Microsoft's id of the signed-in person
    std::string email;
    contracts::SecretString refresh;

    // The object form (unknown members skipped) or the array of the five values. A grant that
    // cannot be read leaves the account to be signed in again: ProviderError Auth(SignInRequired).
    [[nodiscard]] static std::expected<Grant, contracts::ProviderError> from_json(std::string_view text);

    // The compact object, members in field order. A text that is not UTF-8 could never be read
    // back and fails with invalid() (microsoft.hpp); nothing should then be stored.
    [[nodiscard]] std::expected<contracts::SecretString, CoreError> to_json() const;

    // Version 1, issued to `client_id` for `user_id` (bytes compared exactly). A token refresh
    // treats a grant that does not match like one it cannot read.
    [[nodiscard]] bool matches(std::string_view client_id, std::string_view user_id) const;

    friend bool operator==(const Grant&, const Grant&) = default;
};

// Names the owner, never the refresh token.
void PrintTo(const Grant& grant, std::ostream* out);

}  // namespace quorvane::core::microsoft

// Read only: written by Grant::to_json alone.
template <>
struct quorvane::json::Codec<quorvane::core::microsoft::Grant>
    : RecordCodec<quorvane::core::microsoft::Grant> {
    using R = quorvane::core::microsoft::Grant;
    static constexpr std::string_view name = "Grant";
    static constexpr auto fields =
        std::tuple{field("version", &R::version), field("client", &R::client), field("user", &R::user),
                   field("email", &R::email), field("refresh", &R::refresh, {.secret = true})};
    static void write(Writer&, const R&) = delete;
};
