#include "quorvane/vcard/text_escape.hpp"

namespace quorvane::vcard {

std::string unescape_text(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\' || i + 1 == value.size()) {
            out.push_back(c);
            continue;
        }
        const char next = value[++i];
        out.push_back(next == 'n' || next == 'N' ? '\n' : next);
    }
    return out;
}

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                break;
            case '\n':
                out += "\\n";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string_view> split_unescaped(std::string_view value, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    bool escaped = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (escaped) {
            escaped = false;
        } else if (value[i] == '\\') {
            escaped = true;
        } else if (value[i] == separator) {
            pieces.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(value.substr(start));
    return pieces;
}

std::vector<std::string> split_structured(std::string_view value) {
    std::vector<std::string> components;
    for (const std::string_view component : split_unescaped(value, ';'))
        components.push_back(unescape_text(component));
    return components;
}

}  // namespace quorvane::vcard
