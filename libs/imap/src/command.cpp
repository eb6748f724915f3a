#include "quorvane/imap/command.hpp"

#include <algorithm>

namespace quorvane::imap::protocol {
namespace {

// quoted = DQUOTE *QUOTED-CHAR DQUOTE; QUOTED-CHAR is 7-bit TEXT-CHAR (no CR, LF or NUL). 8-bit
// text goes in a literal, which every server takes, rather than in a quoted string, which only
// servers of RFC 9051 or with UTF8=ACCEPT take.
bool quotable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c != 0 && c != '\r' && c != '\n' && c < 0x80;
    });
}

}  // namespace

std::expected<std::string, CommandError> quote(std::string_view text) {
    if (!quotable(text)) return std::unexpected(CommandError{});
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

Command& Command::raw(std::string_view text) {
    arguments_.push_back({Argument::Kind::raw, std::string(text)});
    return *this;
}

Command& Command::string(std::string_view text) {
    arguments_.push_back({Argument::Kind::string, std::string(text)});
    return *this;
}

Command& Command::literal(std::string_view bytes) {
    arguments_.push_back({Argument::Kind::literal, std::string(bytes)});
    return *this;
}

std::expected<CommandBytes, CommandError> Command::render(std::string_view tag) const {
    CommandBytes out;
    std::string piece;
    piece += tag;
    piece += ' ';
    piece += name_;
    const auto unwritable = [] { return std::unexpected(CommandError{CommandErrorKind::unwritable}); };
    if (name_.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return unwritable();
    for (const auto& a : arguments_) {
        piece += ' ';
        switch (a.kind) {
            case Argument::Kind::raw:
                if (a.text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                    return unwritable();
                piece += a.text;
                continue;
            case Argument::Kind::string:
                if (auto q = quote(a.text)) {
                    piece += *q;
                    continue;
                }
                break;
            case Argument::Kind::literal:
                break;
        }
        // literal = "{" number "}" CRLF *CHAR8: NUL is the one byte it cannot carry.
        if (a.text.find('\0') != std::string::npos) return unwritable();
        piece += '{';
        piece += std::to_string(a.text.size());
        piece += "}\r\n";
        out.pieces.push_back(std::move(piece));
        piece = a.text;
    }
    piece += "\r\n";
    out.pieces.push_back(std::move(piece));
    return out;
}

}  // namespace quorvane::imap::protocol
