#include <quorvane/store/catalogues.hpp>

#include <quorvane/text/utf8.hpp>

namespace quorvane::store::catalogues {

bool is_profile_name(std::string_view name) {
    if (name.empty()) return false;
    std::size_t chars = 0;
    while (!name.empty()) {
        auto c = text::decode_next(name);
        if (!c) return false;
        if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return false;
        if (++chars > profile_name_max_chars) return false;
    }
    return true;
}

}  // namespace quorvane::store::catalogues
