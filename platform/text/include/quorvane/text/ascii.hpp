#pragma once
// ASCII character tests and case mapping for protocol words (flags, attributes, header names, digits
// of dates and numbers): letters A-Z and a-z alone change case, every other byte stays as it is,
// whatever locale the program runs in. Also the split of a list of such words at a separator, and of
// a list whose items may be quoted.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::text {

[[nodiscard]] constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

[[nodiscard]] constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

[[nodiscard]] constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return ascii_upper(c); });
    return out;
}

[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

[[nodiscard]] constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Every piece between separators, empty ones included: "a,,b," gives "a", "", "b", "", and an
// empty text one empty piece. The views point into `text`.
[[nodiscard]] inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        pieces.push_back(
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return pieces;
        from = at + 1;
    }
}

// Whether a backslash in a quoted list takes the next character as it is, a quote or separator
// included (vCard content lines), or is a character like any other (iCalendar parameter values).
enum class Backslash { plain, escapes };

// The first `separator` outside double quotes, or npos. Quotes stay part of the text around them.
[[nodiscard]] inline std::size_t find_outside_quotes(std::string_view text, char separator,
                                                     Backslash backslash = Backslash::plain) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (backslash == Backslash::escapes && text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == separator && !quoted) {
            return i;
        }
    }
    return std::string_view::npos;
}

// As split(), but a separator between double quotes is part of its piece: a parameter list of a
// content line ("a";"b;c") or a list of parameter values ("x,y",z). Quotes stay in the pieces.
[[nodiscard]] inline std::vector<std::string_view> split_outside_quotes(
    std::string_view text, char separator, Backslash backslash = Backslash::plain) {
    std::vector<std::string_view> pieces;
    while (true) {
        const std::size_t at = find_outside_quotes(text, separator, backslash);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

}  // namespace quorvane::text
