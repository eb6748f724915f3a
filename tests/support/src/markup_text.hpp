#pragma once
// Text placed in the markup the fakes answer with (XML bodies, HTML pages).

#include <string>
#include <string_view>

namespace quorvane::testing {

// Text with &, <, > and " written as entities.
[[nodiscard]] inline std::string markup_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace quorvane::testing
