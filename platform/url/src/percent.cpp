#include <quorvane/url/percent.hpp>

#include "sets.hpp"

#include <algorithm>

namespace quorvane::url {

namespace detail {

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;  // the C0 control set, which every other set contains
    auto any_of = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return any_of(" \"<>`");
        case EncodeSet::query:
            return any_of(" \"#<>");
        case EncodeSet::special_query:
            return any_of(" \"#<>'");
        case EncodeSet::path:
            return any_of(" \"#<>?^`{}");
        case EncodeSet::userinfo:
            return any_of(" \"#<>?^`{}/:;=@[\\]|");
        case EncodeSet::component:
            return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,");
        case EncodeSet::path_segment:
            return any_of(" \"#<>?^`{}/%\\");
        case EncodeSet::form:
            return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
    }
    return true;
}

void append_encoded(std::string& out, unsigned char c) {
    constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace detail

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (set == EncodeSet::form && c == ' ') {
            out += '+';
        } else if (detail::in_set(c, set)) {
            detail::append_encoded(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = detail::hex_value(text[i + 1]);
            const int low = detail::hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string spaced(text);
    std::ranges::replace(spaced, '+', ' ');
    return percent_decode(spaced);
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        pairs.emplace_back(form_decode(piece.substr(0, equals)), equals == std::string_view::npos
                                                                     ? std::string()
                                                                     : form_decode(piece.substr(equals + 1)));
    }
    return pairs;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += percent_encode(name, EncodeSet::form);
        out += '=';
        out += percent_encode(value, EncodeSet::form);
    }
    return out;
}

}  // namespace quorvane::url
