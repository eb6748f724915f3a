#include "quorvane/app/arguments.hpp"

#include <fmt/format.h>

namespace quorvane::app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key(std::string_view key, std::string_view command) {
    return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

}  // namespace quorvane::app
