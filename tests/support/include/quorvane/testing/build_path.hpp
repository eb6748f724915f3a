#pragma once
// Files of the checkout and of the build that a test or benchmark needs, named relative to the folder
// of its own executable (quorvane_test_path() in cmake/Quorvane.cmake gives it such a path). Header
// only, like temp_dir.hpp, so that every test and benchmark can use it without linking the test
// support library.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace quorvane::testing {

// The absolute path of `relative` taken from the folder of the running executable. An absolute path
// comes back unchanged; one that cannot be resolved is resolved against the working directory, so
// that the test reports the missing file by name.
[[nodiscard]] inline std::filesystem::path beside_executable(std::string_view relative) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path folder =
        error ? std::filesystem::current_path(error) : executable.parent_path();
    return (folder / relative).lexically_normal();
}

}  // namespace quorvane::testing
