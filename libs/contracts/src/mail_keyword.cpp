#include "quorvane/contracts/mail_keyword.hpp"

#include <algorithm>

#include "quorvane/text/ascii.hpp"
#include "quorvane/text/sha256.hpp"

namespace quorvane::contracts {

namespace {

// RFC 9051 ATOM-CHAR less the atom-specials, which RFC 8621 section 4.1.1 repeats for JMAP.
bool is_keyword_byte(unsigned char c) {
    if (c < 0x21 || c > 0x7E) return false;
    switch (c) {
        case '(':
        case ')':
        case '{':
        case ']':
        case '%':
        case '*':
        case '"':
        case '\\':
            return false;
        default:
            return true;
    }
}

constexpr char keyword_escape = '&';
// Room for "~" and the digest's first 16 hexadecimal digits within the 255 bytes.
constexpr std::size_t digest_digits = 16;
constexpr std::size_t cut_bytes = max_mail_keyword_bytes - 1 - digest_digits;

}  // namespace

bool is_mail_keyword(std::string_view text) {
    if (text.empty() || text.size() > max_mail_keyword_bytes) return false;
    return std::ranges::all_of(text, [](char c) { return is_keyword_byte(static_cast<unsigned char>(c)); });
}

std::optional<std::string> to_mail_keyword(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (is_mail_keyword(name)) return std::string(name);
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    std::size_t cut = 0;  // the length of `out` after the last whole piece that fits the cut
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_keyword_byte(c) && ch != keyword_escape) {
            out += ch;
        } else {
            out += keyword_escape;
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
        if (out.size() <= cut_bytes) cut = out.size();
    }
    if (out.size() <= max_mail_keyword_bytes) return out;
    out.resize(cut);
    out += '~';
    out += text::to_hex_lower(text::sha256(name)).substr(0, digest_digits);
    return out;
}

std::vector<std::string> to_mail_keywords(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names)
        if (auto keyword = to_mail_keyword(name)) out.push_back(std::move(*keyword));
    return out;
}

bool passes_as_copy(const MessageMeta& source, const MessageMeta& stored) {
    if (source.flags != stored.flags) return false;
    if (source.received_at.unix_seconds() != stored.received_at.unix_seconds()) return false;
    return std::ranges::all_of(to_mail_keywords(source.keywords), [&](const std::string& keyword) {
        return std::ranges::any_of(stored.keywords, [&](const std::string& other) {
            return text::equals_ignoring_ascii_case(keyword, other);
        });
    });
}

}  // namespace quorvane::contracts
