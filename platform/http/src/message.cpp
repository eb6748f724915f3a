#include "quorvane/http/message.hpp"

#include <algorithm>
#include <cctype>

namespace quorvane::http {

std::optional<std::string_view> Response::header(std::string_view name) const {
    const auto same = [name](const Header& h) {
        return std::ranges::equal(h.name, name, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    auto it = std::ranges::find_if(headers, same);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value);
}

}  // namespace quorvane::http
