#pragma once
// The front end's build and the window icon, compiled into the program by a source that the build
// generates (embed_assets.cpp) from the front end's output folder.

#include <cstdint>
#include <span>

#include "quorvane/shell/assets.hpp"

namespace quorvane::program {

[[nodiscard]] shell::AssetTable frontend_assets();
[[nodiscard]] std::span<const std::uint8_t> window_icon_png();

}  // namespace quorvane::program
