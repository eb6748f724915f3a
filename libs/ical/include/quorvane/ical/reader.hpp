#pragma once
// The iCalendar component tree (RFC 5545 section 3.4 and 3.6) with its reader and writer.
//
// The reader is lenient where producers commonly differ from the RFC: lines may end with CR LF
// or LF alone, blank lines are skipped, spaces and tabs before a line's name are ignored (text
// may be indented before its BEGIN:VCALENDAR), a parameter may stand without "=value", and BEGIN
// and END are recognised in any letter case. Everything else it keeps as written: names keep their case,
// parameter values keep their double quotes, and nothing is reordered.
//
// TEXT values (RFC 5545 section 3.3.11) have their backslash escapes decoded on reading and
// encoded on writing. A property counts as TEXT-valued when its default value type is TEXT:
//   ACTION CALSCALE CLASS COLOR COMMENT CONTACT DESCRIPTION LOCATION METHOD NAME PRODID
//   RELATED-TO STATUS SUMMARY TRANSP TZID TZNAME UID VERSION
// (COLOR and NAME are RFC 7986), and every property whose name is not one that RFC 5545 or
// RFC 7986 defines, because section 3.8.8 gives experimental and unregistered properties TEXT as
// their default. A VALUE parameter other than TEXT (any letter case) turns decoding off.
// CATEGORIES, RESOURCES and REQUEST-STATUS keep their value as written: their commas or
// semicolons separate parts, and decoding the whole value would merge an escaped separator with
// a real one. Properties of other types (dates, URIs, addresses, RRULE, numbers) are never
// decoded.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/ical/property.hpp"

namespace quorvane::ical {

// One component: BEGIN:<name> ... END:<name>. A VCALENDAR is a component too.
struct Component {
    std::string name;                   // as written after BEGIN:
    std::vector<Property> properties;   // in document order
    std::vector<Component> components;  // sub-components in document order
    friend bool operator==(const Component&, const Component&) = default;
};

// Why the reader refused a text. `line` counts the unfolded lines from 1 (0 when the fault is not
// tied to one line, such as a missing END at the end of the text).
struct ReadError {
    std::string message;
    std::size_t line = 0;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

// Components may nest at most this deep, the VCALENDAR counting as the first level. The reader
// holds its own limit so that it stays bounded whatever a caller checked before.
inline constexpr std::size_t max_component_depth = 16;

// Writers fold lines longer than this many bytes (RFC 5545 section 3.1), line break excluded.
inline constexpr std::size_t max_line_bytes = 75;

// Joins continuation lines (RFC 5545 section 3.1): every line break (CR LF or LF) directly
// followed by one space or horizontal tab is removed together with that one white-space
// character. Other bytes, line breaks included, are kept. A fold that only appears once an
// earlier one is removed (an empty line followed by a line that starts with two blanks) is
// removed too, so unfolding an unfolded text changes nothing.
[[nodiscard]] std::string unfold(std::string_view text);

// The content lines of a folded text as written, each from its first byte up to the line break that
// ends it (excluded), its continuation lines included: the lines that unfold() joins into one are
// one entry, and unfold() of an entry is that line as the reader sees it. The last entry is the text
// after the last line break that unfolding keeps, empty when the text ends with one.
[[nodiscard]] std::vector<std::string_view> folded_lines(std::string_view text);

// Reads exactly one VCALENDAR from a folded or unfolded text. Blank lines (white space only)
// may stand anywhere; any other line before BEGIN:VCALENDAR or after its END is refused. The text
// must be valid UTF-8, and no name, parameter or value may hold a control character other than a
// horizontal tab. Messages:
//   "Invalid UTF-8"                      the text is not valid UTF-8
//   "Missing colon"                      a content line without ":" outside quotes
//   "Invalid property name"              empty, or not letters, digits and "-"
//   "Invalid parameter name"             empty, or not letters, digits and "-"
//   "Unterminated quoted parameter value"
//   "Invalid parameter value"            a double quote inside an unquoted value, or text
//                                        between a closing quote and the next "," ";" or ":"
//   "Control character in line"
//   "Too many parameters"                more than 256 on one property
//   "Missing component name"             BEGIN: or END: with an empty value
//   "Mismatched END"                     END names another component than the open one
//   "Component nesting too deep"         more than max_component_depth levels
//   "Expected BEGIN:VCALENDAR"           the first content line opens no VCALENDAR
//   "Text after END:VCALENDAR"
//   "Missing END:VCALENDAR"              the text ends with components open (line 0)
//   "Empty calendar text"                no content line at all (line 0)
[[nodiscard]] std::expected<Component, ReadError> read_calendar(std::string_view text);

// Writes a component and everything in it: CR LF after every line, lines folded at
// max_line_bytes on UTF-8 character boundaries (continuation lines start with one space and
// hold at most max_line_bytes bytes with it), TEXT values escaped, parameter values written as
// stored. Line breaks cannot be written inside a line: in TEXT values CR LF, CR and LF become
// "\n"; in any other value and in parameter values they are dropped.
[[nodiscard]] std::string write_calendar(const Component& calendar);

// write_calendar's text when read_calendar reads it back, else the reader's refusal of it. A tree
// built from another format's data may hold what iCalendar has no way to write (a control character
// in a title, a name with a space, a parameter value with a double quote, nesting past
// max_component_depth); such a calendar is refused here instead of being handed on as a text that
// no reader, ours included, accepts.
[[nodiscard]] std::expected<std::string, ReadError> write_readable(const Component& calendar);

// Whether the text is a name as the reader accepts one for a property, a parameter or a component
// (iana-token and x-name, RFC 5545 section 3.1): one or more letters, digits and "-".
[[nodiscard]] bool is_name(std::string_view name);

// Whether the reader decodes, and the writer encodes, TEXT escapes in this property's value.
[[nodiscard]] bool is_text_valued(const Property& property);

}  // namespace quorvane::ical
