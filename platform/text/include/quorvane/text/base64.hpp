#pragma once
// Base64 of RFC 4648: the standard alphabet (section 4) and the URL- and file-name-safe one
// (section 5), with or without '=' padding. The decoder accepts only the canonical encoding, so
// one byte string has exactly one accepted text; line breaks and other whitespace are refused.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::text {

enum class Base64Alphabet { standard, url_safe };  // "+/" or "-_" for the values 62 and 63
enum class Base64Padding { with, without };

[[nodiscard]] std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet,
                                        Base64Padding padding);

// Refuses (nullopt) characters outside the chosen alphabet, any '=' when decoding without padding,
// a length that is not a multiple of 4 with padding (or leaves a single symbol without it), and
// non-zero bits in the unused low bits of the last symbol (RFC 4648 section 3.5).
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Padding padding);

}  // namespace quorvane::text
