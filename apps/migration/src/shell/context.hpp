#pragma once
// The application's fixed description for the desktop shell: identity, the window "main", the
// embedded front end and which window operations its page may ask for. Built once at start.

#include <cstdint>
#include <span>
#include <string_view>

#include "quorvane/shell/application.hpp"

namespace quorvane::program {

inline constexpr std::string_view product_name = "Vantrel Daderized Migration";
inline constexpr std::string_view product_version = "0.1.14";
// The application's folder under the user's data directory, and the program name the desktop
// entry matches the window by.
inline constexpr std::string_view application_name = "vantrel-daderized-migration";
inline constexpr std::string_view profile_name = "profile-default";
// The front end's development server, which only debug builds may load from.
inline constexpr std::string_view development_url = "http://localhost:1421/";

[[nodiscard]] shell::ShellContext make_context(shell::AssetTable assets,
                                               std::span<const std::uint8_t> window_icon_png);

}  // namespace quorvane::program
