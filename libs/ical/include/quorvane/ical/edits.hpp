#pragma once
// The logical lines of an iCalendar text with their byte ranges, for edits that rewrite single
// lines of a text and keep every other byte, folding and line ending included.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ical::edits {

struct Line {
    std::string text;       // continuation lines joined, without line terminators
    std::size_t start = 0;  // byte offset of its first physical line
    std::size_t end = 0;    // byte offset just past the terminator of its last physical line
    friend bool operator==(const Line&, const Line&) = default;
};

// Physical lines end after every LF; a last line without LF ends at the end of the text, and a
// text ending with LF has no empty line after it. A line's content is the line without its
// trailing CR and LF bytes (all of them), so a lone CR never ends a line. A physical line whose
// content starts with a space or tab continues the previous logical line (its first character
// dropped); one at the very start of the text belongs to no logical line and is left out. Every
// other physical line, an empty one included, starts a new logical line.
[[nodiscard]] std::vector<Line> logical_lines(std::string_view text);

// `text` without the METHOD lines of its calendar (the property name in any letter case, directly
// inside the VCALENDAR), every other byte kept. A calendar object stored in a CalDAV collection
// must not carry METHOD (RFC 4791 section 4.1), and servers refuse one that does; METHOD names an
// iTIP exchange (RFC 5546), which a stored copy is not.
[[nodiscard]] std::string without_method(std::string_view text);

}  // namespace quorvane::ical::edits
