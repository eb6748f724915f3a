#pragma once
// Strict UTF-8 (RFC 3629): validation, decoding one code point at a time, encoding, lossy repair
// of text that must be shown anyway, and trimming of Unicode White_Space. Normalisation and case
// mapping are not here.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF and no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes the code point at the front of `rest` and consumes its bytes. On an ill-formed or
// truncated sequence, or when `rest` is empty, returns nullopt and leaves `rest` untouched.
[[nodiscard]] std::optional<char32_t> decode_next(std::string_view& rest);

// Appends the UTF-8 form of `code_point`. A value that is not a Unicode scalar value (a surrogate
// or above U+10FFFF) is written as U+FFFD, so the output stays well-formed.
void append_utf8(std::string& out, char32_t code_point);

// Copies `bytes`, replacing each maximal subpart of an ill-formed sequence with U+FFFD, the
// practice Unicode recommends (chapter 3, "U+FFFD Substitution of Maximal Subparts"), so that two
// readers of the same bytes show the same number of replacement characters.
[[nodiscard]] std::string to_valid_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property: U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A, 2028, 2029,
// 202F, 205F and 3000.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// Removes White_Space code points from both ends. Meant for valid UTF-8; trimming stops at the
// first ill-formed byte met from either end, which is then kept.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace quorvane::text
