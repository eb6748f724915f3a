#include "context.hpp"

#include <string>

#include "quorvane/shell/bridge.hpp"

namespace quorvane::program {

shell::ShellContext make_context(shell::AssetTable assets, std::span<const std::uint8_t> window_icon_png) {
    shell::ShellContext context;
    context.product_name = std::string(product_name);
    context.version = std::string(product_version);
    context.data_directory_name = std::string(application_name);
    context.window = shell::WindowSettings{
        .label = "main",
        .title = std::string(product_name),
        .width = 1060,
        .height = 790,
        .min_width = 760,
        .min_height = 620,
        .entry = "index.html",
    };
    context.assets = assets;
    context.window_icon_png = window_icon_png;
#ifndef NDEBUG
    context.development_url = std::string(development_url);
#endif
    // The page's own window buttons (drawn where the system draws none over the page) are all it
    // asks of the window; with the native title bar here it has no drag region to report.
    context.window_operations = {std::string(shell::window_operation::minimize),
                                 std::string(shell::window_operation::toggle_maximize),
                                 std::string(shell::window_operation::close)};
    return context;
}

}  // namespace quorvane::program
