#include "command_line.hpp"

namespace quorvane::program {

CommandLine read_command_line(std::span<const std::string> arguments, bool debug_switches) {
    CommandLine line;
    if (arguments.size() >= 3 && arguments[1] == export_switch) {
        line.export_path = std::filesystem::path(arguments[2]);
        return line;
    }
    if (!debug_switches) return line;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == automation_switch) line.automation = true;
        if (arguments[i] == development_server_switch) line.development_server = true;
    }
    return line;
}

}  // namespace quorvane::program
