#include "quorvane/vcard/writer.hpp"

#include "quorvane/vcard/card.hpp"

namespace quorvane::vcard {

namespace {

// Length of the UTF-8 character at the front of `rest`; 1 for a byte that does not start a
// well-formed sequence, so that any bytes can still be written.
std::size_t character_length(std::string_view rest) {
    const auto lead = static_cast<unsigned char>(rest[0]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    if (length > rest.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

// The line with its line breaks written as the escape \n and its other CRs removed (see
// append_folded). Only lines that hold a CR or LF are copied.
std::string without_raw_line_breaks(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 8);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            if (next == '\n') {
                out += "\\n";
            } else if (next != '\r') {
                out += c;
                out += next;
            }
        } else if (c == '\n') {
            out += "\\n";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace

void append_folded(std::string& out, std::string_view line) {
    std::string clean;
    if (line.find_first_of("\r\n") != std::string_view::npos) {
        clean = without_raw_line_breaks(line);
        line = clean;
    }
    std::size_t used = 0;
    while (!line.empty()) {
        const std::size_t length = character_length(line);
        if (used + length > max_line_bytes) {
            out += "\r\n ";
            used = 1;
        }
        out.append(line.substr(0, length));
        used += length;
        line.remove_prefix(length);
    }
    out += "\r\n";
}

std::string VCard::serialise() const {
    std::string out = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    for (const std::string& line : lines)
        append_folded(out, line);
    out += "END:VCARD\r\n";
    return out;
}

}  // namespace quorvane::vcard
