#pragma once
// Comparing protocol words (flags, mailbox attributes, month names) as IMAP does: ASCII letters
// without regard to case, every other byte as it is.

#include <algorithm>
#include <string_view>

namespace quorvane::imap::detail {

[[nodiscard]] inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace quorvane::imap::detail
