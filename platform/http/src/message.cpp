#include "quorvane/http/message.hpp"

#include "quorvane/text/ascii.hpp"

#include <algorithm>
#include <array>

namespace quorvane::http {

// Header names compare without regard to ASCII case (RFC 9110 section 5.1).
std::optional<std::string_view> Response::header(std::string_view name) const {
    auto it = std::ranges::find_if(
        headers, [name](const Header& h) { return text::equals_ignoring_ascii_case(h.name, name); });
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value);
}

bool kept_across_origins(std::string_view header_name, bool with_body) {
    constexpr std::array<std::string_view, 3> kept = {"Accept", "Accept-Language", "User-Agent"};
    // Content-Type describes a body, and goes only where the body goes.
    constexpr std::array<std::string_view, 1> kept_with_body = {"Content-Type"};
    const auto named = [header_name](std::string_view name) {
        return text::equals_ignoring_ascii_case(header_name, name);
    };
    return std::ranges::any_of(kept, named) || (with_body && std::ranges::any_of(kept_with_body, named));
}

}  // namespace quorvane::http
