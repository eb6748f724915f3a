#include "quorvane/ical/edits.hpp"

#include "quorvane/text/ascii.hpp"

namespace quorvane::ical::edits {

std::vector<Line> logical_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t newline = text.find('\n', pos);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view content = text.substr(pos, end - pos);
        while (!content.empty() && (content.back() == '\r' || content.back() == '\n'))
            content.remove_suffix(1);
        const bool continues = !content.empty() && (content.front() == ' ' || content.front() == '\t');
        if (continues) {
            if (!lines.empty()) {
                lines.back().text += content.substr(1);
                lines.back().end = end;
            }
        } else {
            lines.push_back(Line{std::string(content), pos, end});
        }
        pos = end;
    }
    return lines;
}

std::string without_method(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t depth = 0;
    for (const Line& line : logical_lines(text)) {
        const std::string_view content = line.text;
        if (text::starts_with_ignoring_ascii_case(content, "BEGIN:")) {
            ++depth;
        } else if (text::starts_with_ignoring_ascii_case(content, "END:")) {
            if (depth > 0) --depth;
        } else if (depth == 1) {
            const std::string_view name = content.substr(0, content.find_first_of(":;"));
            if (text::equals_ignoring_ascii_case(name, "METHOD")) {
                out.append(text.substr(copied, line.start - copied));
                copied = line.end;
            }
        }
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace quorvane::ical::edits
