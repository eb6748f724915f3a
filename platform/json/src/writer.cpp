/*
 * Appends compact JSON to one output string. Value methods call separate() before their text and
 * then leave need_comma_ for the next item: true after a finished value or a closing bracket,
 * false after an opening bracket or a key. Nothing here records the nesting, so the caller must
 * pair begin and end calls and give one value after each key.
 */
#include "quorvane/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvane::json {
namespace {

// Bytes that a JSON string cannot hold as they are.
constexpr std::array<bool, 256> needs_escape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char text[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.append(text, sizeof text);
        }
    }
}

}  // namespace

// The layout follows the shortest round-trip digits: plain decimal while the number has at most
// 16 digits before the point or up to 5 zeros after it, scientific beyond (1e20, 1.5e-7), so
// that neither huge nor tiny values are written as long runs of zeros.
void append_floating(std::string& out, double value) {
    // signbit also catches -0.0, which a test for value < 0 would miss, so negative zero is
    // written as -0.0.
    if (std::signbit(value)) out += '-';
    value = std::fabs(value);
    if (value == 0) {
        out += "0.0";
        return;
    }
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // buf holds d[.ddd]e±xx
    const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    const auto e = text.find('e');
    std::string digits;
    digits += text[0];
    // A single digit comes without a point, as in 5e+00; e is then 1 and e - 2 would wrap around.
    if (e > 1) digits.append(text.substr(2, e - 2));
    // atoi accepts the plus sign in e+19, which from_chars would refuse.
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // 1e5 has the digits 1 and point 6, so five zeros are added; the .0 keeps it a floating-point
    // number when read back.
    if (length <= point && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (0 < point && point <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (-5 < point && point <= 0) {
        // 0.0025 has the digits 25 and point -2, hence two zeros before them; 1e-5, with point -4,
        // still takes this form.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        char exp_buf[8];
        // to_chars adds no plus sign or padding, hence 1e20 and 1.5e-7.
        const auto r = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, point - 1);
        out.append(exp_buf, r.ptr);
    }
}

void Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
}

void Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    need_comma_ = true;
}

void Writer::write_signed(std::int64_t value) {
    separate();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    need_comma_ = true;
}

void Writer::write_unsigned(std::uint64_t value) {
    separate();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    need_comma_ = true;
}

void Writer::floating(double value) {
    // JSON has no NaN or infinity. null() calls separate() itself, so this exit must come before
    // the call below.
    if (!std::isfinite(value)) {
        null();
        return;
    }
    separate();
    append_floating(out_, value);
    need_comma_ = true;
}

void Writer::string(std::string_view value) {
    separate();
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would otherwise become negative indexes.
        const auto c = static_cast<unsigned char>(value[i]);
        if (!needs_escape[c]) continue;
        out_.append(value, run, i - run);
        append_escape(out_, c);
        run = i + 1;
    }
    // When the last byte was escaped, run equals the size and nothing is added.
    out_.append(value, run);
    out_ += '"';
    need_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
}

void Writer::end_array() {
    out_ += ']';
    need_comma_ = true;
}

void Writer::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
}

void Writer::end_object() {
    out_ += '}';
    need_comma_ = true;
}

void Writer::key(std::string_view name) {
    // string() separates this member from the one before it, but also sets need_comma_; it is
    // cleared below so that the value directly follows the colon.
    string(name);
    out_ += ':';
    need_comma_ = false;
}

}  // namespace quorvane::json
