#pragma once
// Message keywords as IMAP and JMAP store them, and the keyword that stands for a label or
// category name of a source that allows more than a keyword can hold. Gmail labels ("Reçus",
// "My Project"), Exchange and Graph categories take spaces and any letter; a keyword does not.

#include <quorvane/contracts/message.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::contracts {

// The longest keyword that RFC 8621 section 4.1.1 lets a JMAP server accept.
inline constexpr std::size_t max_mail_keyword_bytes = 255;

// Whether `text` is a keyword as both protocols define it: IMAP's flag-keyword is an atom (RFC 9051
// section 9: no atom-specials), and RFC 8621 section 4.1.1 asks for the same set: 1 to 255
// characters from "!" to "~" (%x21-7E), none of ( ) { ] % * " and backslash. Letter case is kept:
// keywords compare without it.
[[nodiscard]] bool is_mail_keyword(std::string_view text);

// The keyword that stands for a label or category name. A name that is a keyword already is
// answered unchanged, so what migrated before keeps its keyword. Any other name is written byte by
// byte: bytes a keyword may hold are kept, every other byte (space, control, non-ASCII, the
// forbidden characters) and "&" itself become "&" and two lower-case hexadecimal digits, so that
// two names never share a keyword ("My Project" gives "My&20Project", "Reçus" "Re&c3&a7us") and
// the result reads the same after a server lowers its case. When that text is longer than 255
// bytes, it is cut after at most 238 bytes, never inside an escape, and "~" with the first 16
// hexadecimal digits of the name's SHA-256 is appended, so that long names with a common start
// stay apart. An empty name has no keyword. Applied to its own answer, it answers the same text.
[[nodiscard]] std::optional<std::string> to_mail_keyword(std::string_view name);

// `to_mail_keyword` of each name, in order; an empty name is left out.
[[nodiscard]] std::vector<std::string> to_mail_keywords(const std::vector<std::string>& names);

// Whether a stored message with `stored` passes as the copy of a source message with `source`: the
// same flags, the same received time to the second, and every keyword of the source's (label and
// category names as their keywords) among the stored ones, letter case aside. Servers may keep finer
// times and keywords of their own; neither makes the copy another message.
[[nodiscard]] bool passes_as_copy(const MessageMeta& source, const MessageMeta& stored);

}  // namespace quorvane::contracts
