#pragma once
// Short texts for the fake's call log: enough to tell calls apart in an assertion, never whole
// message or item contents.

#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/provider.hpp"

namespace quorvane::testing::detail {

// Content (MIME, iCalendar, vCard) is logged by size only.
struct Content {
    std::size_t size = 0;
};

inline std::string describe(const contracts::RemoteRef& r) {
    return r.account_id.to_string() + ":" + r.remote_id + (r.remote_rev ? "@" + *r.remote_rev : "");
}
inline std::string describe(const std::string& text) {
    return text;
}
inline std::string describe(bool value) {
    return value ? "true" : "false";
}
inline std::string describe(std::uint32_t value) {
    return std::to_string(value);
}
inline std::string describe(Content content) {
    return "<" + std::to_string(content.size) + " bytes>";
}
inline std::string describe(const contracts::SyncWindow& window) {
    return window.days() ? std::to_string(*window.days()) + " days" : "all";
}
template <class T>
std::string describe(const std::optional<T>& value) {
    return value ? describe(*value) : "none";
}
template <class T>
std::string describe(const std::vector<T>& list) {
    std::string out = "[";
    for (const auto& item : list) {
        if (out.size() > 1) out += ",";
        out += describe(item);
    }
    return out + "]";
}

// "a, b, c"
template <class... T>
std::string arguments(const T&... values) {
    std::string out;
    ((out += (out.empty() ? "" : ", ") + describe(values)), ...);
    return out;
}

}  // namespace quorvane::testing::detail
