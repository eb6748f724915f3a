#pragma once
// How an answer of Microsoft's token endpoint (to a code exchange or a refresh) is read and when it
// is accepted. The permissions Microsoft granted must be the ones the access mode needs; the
// read-only mode also refuses a grant that could change mail, so a migration can never hold a token
// able to alter the source mailbox.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/microsoft.hpp"

namespace quorvane::core::microsoft {

// The permission names of a reply's `scope` text: the words between runs of Unicode White_Space
// (empty words dropped), each without the Graph resource prefix. A text that is not UTF-8 is cut
// only at its well-formed white space.
[[nodiscard]] std::vector<std::string> permission_names(std::string_view scope);

// Read-write: Mail.ReadWrite, Mail.Send, Calendars.ReadWrite and User.Read are all granted.
// Read-only: Mail.Read and User.Read are granted, and no other permission begins with "Mail.".
// Names compare exactly (case-sensitive); other permissions are ignored.
[[nodiscard]] bool grants_access(std::string_view scope, AccessMode mode);

// grants_access, or permissions().
[[nodiscard]] std::expected<void, CoreError> check_access(std::string_view scope, AccessMode mode);

// An accepted token answer. The granted scopes were tested and are not kept.
struct TokenResponse {
    contracts::SecretString access_token;
    std::optional<contracts::SecretString> refresh_token;  // none when the answer has no member
    std::uint64_t expires_in = 0;                          // seconds

    friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// Names the lifetime only.
void PrintTo(const TokenResponse& response, std::ostream* out);

// Tokens are as long as Microsoft makes them, within this bound, and carry no control character.
inline constexpr std::size_t max_token_size = 65535;
inline constexpr std::uint64_t max_expires_in = 86400;

// Reads the body of a successful token answer. In this order, the first failing step deciding: one
// JSON value; "token_type" a string that is "bearer" in any case; "scope" a string whose permissions
// pass check_access for `mode` (permissions() when not); "access_token" a string of 1 to
// max_token_size bytes without control characters (C0, DEL, C1); "refresh_token" absent, or such a
// string (null is refused); "expires_in" an integer from 1 to max_expires_in, written without fraction
// or exponent. Other members are ignored. Every other refusal is invalid(), naming no value.
[[nodiscard]] std::expected<TokenResponse, CoreError> parse_token_for(std::string_view body, AccessMode mode);

}  // namespace quorvane::core::microsoft
