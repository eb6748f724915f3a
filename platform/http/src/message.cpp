#include "quorvane/http/message.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorvane::http {

namespace {

// Header names compare without regard to ASCII case (RFC 9110 section 5.1).
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    auto it = std::ranges::find_if(headers, [name](const Header& h) { return same_name(h.name, name); });
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value);
}

bool kept_across_origins(std::string_view header_name, bool with_body) {
    constexpr std::array<std::string_view, 3> kept = {"Accept", "Accept-Language", "User-Agent"};
    // Content-Type describes a body, and goes only where the body goes.
    constexpr std::array<std::string_view, 1> kept_with_body = {"Content-Type"};
    const auto named = [header_name](std::string_view name) { return same_name(header_name, name); };
    return std::ranges::any_of(kept, named) || (with_body && std::ranges::any_of(kept_with_body, named));
}

}  // namespace quorvane::http
