#pragma once
// What the process was asked to do, read from its arguments.
//
// Argument 1 equal to "--export-bindings" (exactly), with argument 2 present, is the bindings
// export to the path in argument 2; later arguments are ignored. Anything else starts the window,
// also the switch without a path. Debug builds know two more switches for the window mode, which
// only development and tests use: "--automation" (WebKit's automation, driven by a WebDriver) and
// "--development-server" (the page from the front end's development server).

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace quorvane::program {

inline constexpr std::string_view export_switch = "--export-bindings";
inline constexpr std::string_view automation_switch = "--automation";
inline constexpr std::string_view development_server_switch = "--development-server";

struct CommandLine {
    std::optional<std::filesystem::path> export_path;  // set: the export mode
    bool automation = false;
    bool development_server = false;
    friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// `arguments` includes the program's own path at position 0. `debug_switches` says whether the
// development switches are honoured (true in debug builds).
[[nodiscard]] CommandLine read_command_line(std::span<const std::string> arguments, bool debug_switches);

}  // namespace quorvane::program
