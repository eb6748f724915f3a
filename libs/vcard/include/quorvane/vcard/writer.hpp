#pragma once
// Line folding of written cards (RFC 6350 section 3.2). The card's own writer is
// VCard::serialise in card.hpp.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::vcard {

// Octets a physical line may hold, excluding CR LF.
inline constexpr std::size_t max_line_bytes = 75;

// Appends `line` as one or more physical lines, each ending in CR LF, each at most
// max_line_bytes long. A continuation starts with one space, which counts towards its length.
// Breaks fall only between UTF-8 characters, since a reader that unfolds per line may reject a
// split sequence; bytes that are not well-formed UTF-8 are taken one at a time.
//
// A line never carries a raw CR or LF into the output. A raw LF would end the content line early
// and let the rest be read as a property of its own, so a line break (LF or CR LF) is written as
// the text escape \n. A CR on its own has no escape, and readers drop CRs at the end of a physical
// line (ours drops every one), so it would survive or vanish depending on where a fold happens to
// fall; it is removed instead, as escape_text removes it from a value. A backslash that escapes a CR
// goes with it, so that it cannot escape the character after.
void append_folded(std::string& out, std::string_view line);

}  // namespace quorvane::vcard
