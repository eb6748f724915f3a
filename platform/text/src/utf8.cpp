#include "quorvane/text/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvane::text {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// How far the bytes at the front of a string follow one well-formed sequence.
struct Scan {
    std::size_t length = 0;  // bytes that belong to the sequence (or to its well-formed prefix)
    bool complete = false;   // the sequence is whole; `value` holds its code point
    char32_t value = 0;
};

// Follows Unicode's table of well-formed byte sequences (chapter 3, "Well-Formed UTF-8 Byte
// Sequences"). Narrowing the range of the second byte after E0, ED, F0 and F4 is what refuses
// overlong forms, surrogates and values above U+10FFFF, and it also makes `length` of an incomplete
// scan the maximal subpart that the lossy conversion replaces as one unit.
Scan scan_sequence(std::string_view bytes) {
    const auto lead = static_cast<std::uint8_t>(bytes.front());
    if (lead < 0x80) return {1, true, lead};

    std::size_t trailing = 0;
    std::uint8_t second_min = 0x80;
    std::uint8_t second_max = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) second_min = 0xA0;  // below is an overlong three-byte form
        if (lead == 0xED) second_max = 0x9F;  // above are the surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        value = lead & 0x07;
        if (lead == 0xF0) second_min = 0x90;  // below is an overlong four-byte form
        if (lead == 0xF4) second_max = 0x8F;  // above is beyond U+10FFFF
    } else {
        return {};  // a continuation byte, C0, C1 or F5..FF: never a valid start
    }

    for (std::size_t i = 1; i <= trailing; ++i) {
        if (i >= bytes.size()) return {i, false, 0};
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        const std::uint8_t min = i == 1 ? second_min : 0x80;
        const std::uint8_t max = i == 1 ? second_max : 0xBF;
        if (byte < min || byte > max) return {i, false, 0};
        value = (value << 6) | (byte & 0x3F);
    }
    return {trailing + 1, true, value};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Scan scan = scan_sequence(bytes);
        if (!scan.complete) return false;
        bytes.remove_prefix(scan.length);
    }
    return true;
}

std::optional<char32_t> decode_next(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    const Scan scan = scan_sequence(rest);
    if (!scan.complete) return std::nullopt;
    rest.remove_prefix(scan.length);
    return scan.value;
}

void append_utf8(std::string& out, char32_t code_point) {
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
        code_point = replacement_character;
    }
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

std::string to_valid_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Scan scan = scan_sequence(bytes);
        if (scan.complete) {
            out.append(bytes.substr(0, scan.length));
            bytes.remove_prefix(scan.length);
        } else {
            append_utf8(out, replacement_character);
            // A byte that cannot start any sequence is a maximal subpart of its own.
            bytes.remove_prefix(scan.length == 0 ? 1 : scan.length);
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    for (;;) {
        std::string_view rest = text;
        const auto c = decode_next(rest);
        if (!c || !is_unicode_white_space(*c)) break;
        text = rest;
    }
    // Walking backwards: the last code point is the shortest suffix that decodes whole, because a
    // lead byte fixes the length and continuation bytes never start a sequence.
    while (!text.empty()) {
        std::optional<char32_t> last;
        std::size_t length = 1;
        for (; length <= 4 && length <= text.size(); ++length) {
            std::string_view tail = text.substr(text.size() - length);
            last = decode_next(tail);
            if (last && tail.empty()) break;
            last.reset();
        }
        if (!last || !is_unicode_white_space(*last)) break;
        text.remove_suffix(length);
    }
    return text;
}

}  // namespace quorvane::text
