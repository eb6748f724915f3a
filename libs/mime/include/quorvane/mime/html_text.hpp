#pragma once
// Plain text from an HTML body, for snippets, search and verification when a message has no text
// body. It reads the common shapes of mail HTML, not every corner of the HTML standard: tags are
// dropped, the contents of head, script, style and title are skipped, block elements and <br> break
// lines, runs of white space collapse to one space, and character references are decoded.

#include <string>
#include <string_view>

namespace quorvane::mime {

// `html` must be UTF-8; the result is UTF-8 (unknown or invalid references are kept as written,
// references to non-characters become U+FFFD).
[[nodiscard]] std::string html_to_text(std::string_view html);

}  // namespace quorvane::mime
