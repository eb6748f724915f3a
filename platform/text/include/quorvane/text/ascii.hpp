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

// As split(), but a separator between double quotes is part of its piece: a parameter list of a
// content line ("a";"b;c") or a list of parameter values ("x,y",z). Quotes stay in the pieces.
[[nodiscard]] inline std::vector<std::string_view> split_outside_quotes(std::string_view text,
                                                                        char separator) {
    std::vector<std::string_view> pieces;
    bool quoted = false;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"') quoted = !quoted;
        if (i == text.size() || (text[i] == separator && !quoted)) {
            pieces.push_back(text.substr(from, i - from));
            from = i + 1;
        }
    }
    return pieces;
}

}  // namespace quorvane::text
