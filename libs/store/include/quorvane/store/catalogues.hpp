#pragma once
// The catalogues an account profile takes its icon and colour from. Profiles travel between devices,
// so both sides must agree on the exact names: membership is byte equality, no trimming, no case folding.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace quorvane::store::catalogues {

// Names of the icon set the front end draws; their order is the order it offers them in.
inline constexpr std::array<std::string_view, 64> PROFILE_ICONS = {
    "briefcase", "building",    "building-2", "house",        "users",    "user",
    "heart",     "star",        "globe",      "mail",         "inbox",    "folder",
    "archive",   "calendar",    "clock",      "coffee",       "book",     "graduation-cap",
    "school",    "landmark",    "store",      "shopping-bag", "wallet",   "credit-card",
    "chart",     "rocket",      "lightbulb",  "code",         "terminal", "monitor",
    "laptop",    "smartphone",  "headphones", "camera",       "palette",  "music",
    "film",      "plane",       "car",        "bike",         "train",    "ship",
    "compass",   "map",         "mountain",   "tree",         "leaf",     "flower",
    "sun",       "moon",        "shield",     "key",          "lock",     "wrench",
    "hammer",    "stethoscope", "paw",        "gift",         "trophy",   "flag",
    "gem",       "crown",       "smile",      "sparkles",
};

// "#" and six upper-case hexadecimal digits.
inline constexpr std::array<std::string_view, 64> PROFILE_COLOURS = {
    "#E1190E", "#E1710E", "#E1B70E", "#0EE120", "#0EE1DA", "#0E78E1", "#660EE1", "#E10EAD",
    "#B9160E", "#B95E0E", "#B9970E", "#0EB91C", "#0EB9B3", "#0E63B9", "#550EB9", "#B90E8E",
    "#F12D22", "#F18322", "#F1C822", "#22F134", "#22F1EA", "#228AF1", "#7822F1", "#F122BD",
    "#CF2017", "#CF6D17", "#CFAA17", "#17CF26", "#17CFC8", "#1773CF", "#6317CF", "#CF17A1",
    "#A11912", "#A15412", "#A18412", "#12A11E", "#12A19C", "#1259A1", "#4D12A1", "#A1127D",
    "#F04B42", "#F09342", "#F0CD42", "#42F051", "#42F0EA", "#4299F0", "#8B42F0", "#F042C4",
    "#E72C23", "#E77E23", "#E7BF23", "#23E733", "#23E7E0", "#2385E7", "#7423E7", "#E723B6",
    "#881711", "#884911", "#887011", "#11881B", "#118884", "#114D88", "#431188", "#88116A",
};

[[nodiscard]] constexpr bool is_profile_icon(std::string_view name) {
    return std::ranges::find(PROFILE_ICONS, name) != PROFILE_ICONS.end();
}
[[nodiscard]] constexpr bool is_profile_colour(std::string_view colour) {
    return std::ranges::find(PROFILE_COLOURS, colour) != PROFILE_COLOURS.end();
}

// A profile name as stored: not empty, at most 128 characters (Unicode scalar values, not bytes), no
// C0 or C1 control character. The caller trims or refuses surrounding white space first.
inline constexpr std::size_t profile_name_max_chars = 128;
[[nodiscard]] bool is_profile_name(std::string_view name);

}  // namespace quorvane::store::catalogues
