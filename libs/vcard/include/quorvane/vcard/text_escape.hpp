#pragma once
// Backslash escaping of vCard TEXT values (RFC 6350 section 3.4) and the split of structured
// values such as N and ORG into their components.

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::vcard {

// "\n" and "\N" become a line feed; a backslash before any other character yields that
// character. A lone backslash at the very end is kept, since there is nothing it could escape.
[[nodiscard]] std::string unescape_text(std::string_view value);

// The inverse for values we write ourselves: backslash, line feed, ";" and "," are escaped and
// carriage returns dropped, so that the value stays on one content line.
[[nodiscard]] std::string escape_text(std::string_view text);

// Cuts a value at every `separator` not escaped by a backslash, leaving the pieces escaped. There
// is always at least one piece; an empty value gives one empty piece.
[[nodiscard]] std::vector<std::string_view> split_unescaped(std::string_view value, char separator);

// Splits at every ";" not escaped by a backslash, then unescapes each component. There is always
// at least one component; an empty value gives one empty component.
[[nodiscard]] std::vector<std::string> split_structured(std::string_view value);

}  // namespace quorvane::vcard
