#include "quorvane/ical/edits.hpp"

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

}  // namespace quorvane::ical::edits
