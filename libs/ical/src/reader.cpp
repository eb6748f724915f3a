#include "quorvane/ical/reader.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "quorvane/text/ascii.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::ical {
namespace {

// Real producers write a handful of parameters per property. Each costs far more memory than its
// few bytes of text, so without a cap a hostile line of ";a;a;a..." would multiply its size.
constexpr std::size_t max_parameters = 256;

bool is_white(char c) {
    return c == ' ' || c == '\t';
}

// RFC 5545 section 3.1: CTL is %x00-08 / %x0A-1F / %x7F; a horizontal tab is allowed.
bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// Properties whose value is not of type TEXT by default (RFC 5545 section 3.8, RFC 7986 section 5),
// and the structured TEXT values kept as written (see reader.hpp). Sorted for binary search.
constexpr std::array<std::string_view, 36> raw_valued = {
    "ATTACH",
    "ATTENDEE",
    "BEGIN",
    "CATEGORIES",
    "COMPLETED",
    "CONFERENCE",
    "CREATED",
    "DTEND",
    "DTSTAMP",
    "DTSTART",
    "DUE",
    "DURATION",
    "END",
    "EXDATE",
    "EXRULE",
    "FREEBUSY",
    "GEO",
    "IMAGE",
    "LAST-MODIFIED",
    "ORGANIZER",
    "PERCENT-COMPLETE",
    "PRIORITY",
    "RDATE",
    "RECURRENCE-ID",
    "REFRESH-INTERVAL",
    "REPEAT",
    "REQUEST-STATUS",
    "RESOURCES",
    "RRULE",
    "SEQUENCE",
    "SOURCE",
    "TRIGGER",
    "TZOFFSETFROM",
    "TZOFFSETTO",
    "TZURL",
    "URL",
};
static_assert(std::is_sorted(raw_valued.begin(), raw_valued.end()));

// RFC 5545 section 3.3.11: "\\", "\;", "\," and "\n" or "\N". Any other backslash is kept with the
// character after it, so that such text survives a read and a write unchanged in meaning.
std::string decode_text(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            if (next == '\\' || next == ';' || next == ',') {
                out += next;
                ++i;
                continue;
            }
            if (next == 'n' || next == 'N') {
                out += '\n';
                ++i;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

void append_escaped_text(std::string& out, std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            case '\r':
                out += "\\n";
                if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
}

void append_without_line_breaks(std::string& out, std::string_view value) {
    for (const char c : value)
        if (c != '\r' && c != '\n') out += c;
}

// Splits one unfolded content line (RFC 5545 section 3.1):
//   contentline = name *(";" param) ":" value
//   param       = param-name ["=" param-value *("," param-value)]
//   param-value = paramtext / quoted-string
// A parameter without "=" is accepted and has no value. Parameter values are kept as written.
std::expected<Property, std::string> parse_content_line(std::string_view line) {
    if (std::any_of(line.begin(), line.end(), is_control))
        return std::unexpected("Control character in line");
    Property property;
    std::size_t pos = line.find_first_of(";:");
    if (pos == std::string_view::npos) return std::unexpected("Missing colon");
    property.name = std::string(line.substr(0, pos));
    if (!is_name(property.name)) return std::unexpected("Invalid property name");

    while (line[pos] == ';') {
        const std::size_t name_start = pos + 1;
        const std::size_t name_end = line.find_first_of("=;:", name_start);
        if (name_end == std::string_view::npos) return std::unexpected("Missing colon");
        Parameter parameter{std::string(line.substr(name_start, name_end - name_start)), std::nullopt};
        if (!is_name(parameter.name)) return std::unexpected("Invalid parameter name");
        pos = name_end;
        if (line[pos] == '=') {
            const std::size_t value_start = pos + 1;
            ++pos;
            for (;;) {
                if (pos < line.size() && line[pos] == '"') {
                    const std::size_t close = line.find('"', pos + 1);
                    if (close == std::string_view::npos)
                        return std::unexpected("Unterminated quoted parameter value");
                    pos = close + 1;
                    if (pos < line.size() && line[pos] != ',' && line[pos] != ';' && line[pos] != ':')
                        return std::unexpected("Invalid parameter value");
                } else {
                    const std::size_t stop = line.find_first_of("\",;:", pos);
                    if (stop != std::string_view::npos && line[stop] == '"')
                        return std::unexpected("Invalid parameter value");
                    pos = stop == std::string_view::npos ? line.size() : stop;
                }
                if (pos >= line.size()) return std::unexpected("Missing colon");
                if (line[pos] != ',') break;
                ++pos;
            }
            parameter.value = std::string(line.substr(value_start, pos - value_start));
        }
        if (property.parameters.size() == max_parameters) return std::unexpected("Too many parameters");
        property.parameters.push_back(std::move(parameter));
    }

    const std::string_view value = line.substr(pos + 1);
    property.value = std::string(value);
    if (is_text_valued(property)) property.value = decode_text(value);
    return property;
}

// Cuts `line` into chunks of at most max_line_bytes (the first) and max_line_bytes - 1 (the
// others, which get a leading space), never inside a UTF-8 sequence.
void append_folded(std::string& out, std::string_view line) {
    std::size_t room = max_line_bytes;
    bool first = true;
    while (true) {
        if (!first) out += ' ';
        if (line.size() <= room) {
            out += line;
            out += "\r\n";
            return;
        }
        std::size_t cut = room;
        // A continuation byte (10xxxxxx) cannot start a chunk; a sequence is at most 4 bytes long.
        while (cut > room - 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        if ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut = room;  // not UTF-8: cut anyway
        out += line.substr(0, cut);
        out += "\r\n";
        line.remove_prefix(cut);
        first = false;
        room = max_line_bytes - 1;
    }
}

void append_property(std::string& out, const Property& property) {
    std::string line;
    line.reserve(property.name.size() + property.value.size() + 16);
    append_without_line_breaks(line, property.name);
    for (const Parameter& parameter : property.parameters) {
        line += ';';
        append_without_line_breaks(line, parameter.name);
        if (parameter.value) {
            line += '=';
            append_without_line_breaks(line, *parameter.value);
        }
    }
    line += ':';
    if (is_text_valued(property))
        append_escaped_text(line, property.value);
    else
        append_without_line_breaks(line, property.value);
    append_folded(out, line);
}

}  // namespace

bool is_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool is_text_valued(const Property& property) {
    const std::string upper = text::ascii_upper(property.name);
    if (std::binary_search(raw_valued.begin(), raw_valued.end(), upper)) return false;
    const auto value_type =
        std::find_if(property.parameters.begin(), property.parameters.end(),
                     [](const Parameter& p) { return text::equals_ignoring_ascii_case(p.name, "VALUE"); });
    return value_type == property.parameters.end() || !value_type->value ||
           text::equals_ignoring_ascii_case(*value_type->value, "TEXT");
}

namespace {

// Unfolds `text`; `kept_breaks`, when given, receives the offset in `text` of each line break that
// stays, in order.
std::string unfold_noting_breaks(std::string_view text, std::vector<std::size_t>* kept_breaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        // Checked against what is already unfolded rather than the input, so that a fold that
        // only appears once an earlier one is removed (an empty line, then a line starting with
        // two blanks) is removed too, and unfolding twice changes nothing.
        if (is_white(c) && !out.empty() && out.back() == '\n') {
            out.pop_back();
            if (kept_breaks != nullptr) kept_breaks->pop_back();
            if (!out.empty() && out.back() == '\r') out.pop_back();
            continue;
        }
        if (c == '\n' && kept_breaks != nullptr) kept_breaks->push_back(at);
        out += c;
    }
    return out;
}

}  // namespace

std::string unfold(std::string_view text) {
    return unfold_noting_breaks(text, nullptr);
}

std::vector<std::string_view> folded_lines(std::string_view text) {
    std::vector<std::size_t> breaks;
    (void)unfold_noting_breaks(text, &breaks);
    std::vector<std::string_view> lines;
    lines.reserve(breaks.size() + 1);
    std::size_t start = 0;
    for (const std::size_t at : breaks) {
        lines.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::expected<Component, ReadError> read_calendar(std::string_view text) {
    // Validated after unfolding: some producers fold inside a multi-byte character.
    const std::string unfolded = unfold(text);
    if (!text::is_valid_utf8(unfolded)) return std::unexpected(ReadError{"Invalid UTF-8", 0});
    const std::string_view rest_of_text = unfolded;

    // Open components, outermost first; a finished one moves into its parent, so there is no
    // recursion and the depth is bounded by max_component_depth.
    std::vector<Component> open;
    std::optional<Component> calendar;
    std::size_t line_number = 0;
    std::size_t pos = 0;
    while (pos < rest_of_text.size()) {
        const std::size_t newline = rest_of_text.find('\n', pos);
        const std::size_t line_end = newline == std::string_view::npos ? rest_of_text.size() : newline;
        std::string_view line = rest_of_text.substr(pos, line_end - pos);
        pos = line_end + 1;
        ++line_number;
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        while (!line.empty() && is_white(line.front()))
            line.remove_prefix(1);
        if (line.empty()) continue;

        const auto fail = [line_number](std::string message) {
            return std::unexpected(ReadError{std::move(message), line_number});
        };
        auto property = parse_content_line(line);
        if (!property) return fail(std::move(property.error()));
        if (calendar) return fail("Text after END:VCALENDAR");

        const bool begins = text::equals_ignoring_ascii_case(property->name, "BEGIN");
        const bool ends = text::equals_ignoring_ascii_case(property->name, "END");
        if ((begins || ends) && property->value.empty()) return fail("Missing component name");
        if (open.empty() && !(begins && text::equals_ignoring_ascii_case(property->value, "VCALENDAR")))
            return fail("Expected BEGIN:VCALENDAR");

        if (begins) {
            if (open.size() >= max_component_depth) return fail("Component nesting too deep");
            open.push_back(Component{std::move(property->value), {}, {}});
        } else if (ends) {
            if (!text::equals_ignoring_ascii_case(property->value, open.back().name))
                return fail("Mismatched END");
            Component done = std::move(open.back());
            open.pop_back();
            if (open.empty())
                calendar = std::move(done);
            else
                open.back().components.push_back(std::move(done));
        } else {
            open.back().properties.push_back(std::move(*property));
        }
    }
    if (!open.empty()) return std::unexpected(ReadError{"Missing END:VCALENDAR", 0});
    if (!calendar) return std::unexpected(ReadError{"Empty calendar text", 0});
    return std::move(*calendar);
}

std::string write_calendar(const Component& calendar) {
    std::string out;
    // Each frame is a component and the number of its sub-components already written; an explicit
    // stack keeps deep trees built by callers from exhausting the call stack.
    std::vector<std::pair<const Component*, std::size_t>> stack;
    const auto open_component = [&](const Component& component) {
        append_property(out, Property{"BEGIN", {}, component.name});
        for (const Property& property : component.properties)
            append_property(out, property);
        stack.emplace_back(&component, 0);
    };
    open_component(calendar);
    while (!stack.empty()) {
        auto& [component, next] = stack.back();
        if (next < component->components.size()) {
            const Component& child = component->components[next++];
            open_component(child);
            continue;
        }
        append_property(out, Property{"END", {}, component->name});
        stack.pop_back();
    }
    return out;
}

std::expected<std::string, ReadError> write_readable(const Component& calendar) {
    std::string written = write_calendar(calendar);
    if (auto read = read_calendar(written); !read) return std::unexpected(std::move(read.error()));
    return written;
}

}  // namespace quorvane::ical
