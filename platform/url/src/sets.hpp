#pragma once
// Byte-level helpers shared by the percent-encoder and the parser.

#include <quorvane/url/percent.hpp>

#include <string>

namespace quorvane::url::detail {

[[nodiscard]] bool in_set(unsigned char c, EncodeSet set);
void append_encoded(std::string& out, unsigned char c);
// 0..15, or -1 for a byte that is no hexadecimal digit.
[[nodiscard]] int hex_value(char c);

}  // namespace quorvane::url::detail
