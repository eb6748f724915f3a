#include "quorvane/imap/folder_names.hpp"

#include <quorvane/text/base64.hpp>
#include <quorvane/text/utf8.hpp>

#include <algorithm>

namespace quorvane::imap::folder_names {
namespace {

std::unexpected<contracts::ProviderError> invalid_encoding() {
    return std::unexpected(contracts::ProviderError::invalid("Invalid IMAP folder encoding"));
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// One "&...-" run between the two markers: modified Base64 of UTF-16BE.
bool decode_run(std::string_view run, std::string& out) {
    // Modified Base64 writes "/" as "," and never pads.
    if (run.find_first_of("/=") != std::string_view::npos) return false;
    std::string standard(run);
    std::replace(standard.begin(), standard.end(), ',', '/');
    const auto bytes =
        text::base64_decode(standard, text::Base64Alphabet::standard, text::Base64Padding::without);
    if (!bytes || bytes->size() % 2 != 0) return false;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        const char32_t unit =
            (static_cast<unsigned char>((*bytes)[i]) << 8) | static_cast<unsigned char>((*bytes)[i + 1]);
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low half first
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes->size()) return false;  // a high half at the end of the run
            const char32_t low = (static_cast<unsigned char>((*bytes)[i + 2]) << 8) |
                                 static_cast<unsigned char>((*bytes)[i + 3]);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
            continue;
        }
        text::append_utf8(out, unit);
    }
    return true;
}

void flush(std::string& pending, std::string& out) {
    if (pending.empty()) return;
    std::string run =
        text::base64_encode(pending, text::Base64Alphabet::standard, text::Base64Padding::without);
    std::replace(run.begin(), run.end(), '/', ',');
    out += '&';
    out += run;
    out += '-';
    pending.clear();
}

void append_utf16be(std::string& pending, char32_t unit) {
    pending += static_cast<char>(unit >> 8);
    pending += static_cast<char>(unit & 0xFF);
}

}  // namespace

std::expected<std::string, contracts::ProviderError> decode(std::string_view server_name) {
    std::string out;
    std::string_view rest = server_name;
    for (;;) {
        const auto amp = rest.find('&');
        if (amp == std::string_view::npos) {
            out += rest;
            break;
        }
        out += rest.substr(0, amp);
        const auto dash = rest.find('-', amp + 1);
        if (dash == std::string_view::npos) return invalid_encoding();
        if (dash == amp + 1) {
            out += '&';
        } else if (!decode_run(rest.substr(amp + 1, dash - amp - 1), out)) {
            return invalid_encoding();
        }
        rest.remove_prefix(dash + 1);
    }
    // Control characters are refused wherever they came from, run or raw text. Raw bytes that are
    // not UTF-8 cannot be shown either.
    for (std::string_view check = out; !check.empty();) {
        const auto c = text::decode_next(check);
        if (!c || is_control(*c)) return invalid_encoding();
    }
    return out;
}

std::string encode(std::string_view display_name) {
    std::string out;
    std::string pending;  // UTF-16BE of the characters of the current run
    std::string_view rest = display_name;
    while (!rest.empty()) {
        auto c = text::decode_next(rest);
        if (!c) {
            // Not UTF-8: the byte stands for U+FFFD, so the name still encodes to something valid.
            rest.remove_prefix(1);
            c = 0xFFFD;
        }
        if (*c >= 0x20 && *c <= 0x7E) {
            flush(pending, out);
            if (*c == '&') {
                out += "&-";
            } else {
                out += static_cast<char>(*c);
            }
            continue;
        }
        if (*c > 0xFFFF) {
            const char32_t v = *c - 0x10000;
            append_utf16be(pending, 0xD800 + (v >> 10));
            append_utf16be(pending, 0xDC00 + (v & 0x3FF));
        } else {
            append_utf16be(pending, *c);
        }
    }
    flush(pending, out);
    return out;
}

}  // namespace quorvane::imap::folder_names
