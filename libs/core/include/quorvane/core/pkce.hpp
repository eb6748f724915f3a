#pragma once
// The random values of an authorization request that a browser sign-in makes (RFC 6749 section 4.1.1
// with RFC 7636's proof key): the `state` that ties the redirect to this request, and the code
// verifier with its S256 challenge. Google's and Microsoft's sign-ins make them alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core::pkce {

// `count` bytes of the kernel's random generator in unpadded base64url; nullopt when it failed.
[[nodiscard]] std::optional<std::string> random_text(std::size_t count);

// BASE64URL(SHA256(verifier)) without padding (RFC 7636 section 4.2).
[[nodiscard]] std::string s256_challenge(std::string_view verifier);

}  // namespace quorvane::core::pkce
