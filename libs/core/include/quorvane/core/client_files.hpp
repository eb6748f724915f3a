#pragma once
// The sign-in client registrations this program was built with. They are build settings read from
// files outside the repository when the build is configured (QUORVANE_GOOGLE_CLIENT_FILE,
// QUORVANE_MICROSOFT_CLIENT_FILE, QUORVANE_MICROSOFT_MIGRATION_CLIENT_FILE), so no registration
// ever sits in the source tree. Their texts are only held here; google_oauth_registration.hpp and
// microsoft.hpp read them.

#include <optional>
#include <string_view>

namespace quorvane::core {

struct ClientFiles {
    std::optional<std::string_view> google;                // Google installed-app client file
    std::optional<std::string_view> microsoft_read_write;  // Microsoft registration for read-write access
    std::optional<std::string_view> microsoft_read_only;   // Microsoft registration for migration (read-only)
};

// The files of this build, each absent when its build setting was empty: the sign-in it serves is
// then unavailable. The texts are static and live as long as the program.
[[nodiscard]] const ClientFiles& built_in_client_files();

}  // namespace quorvane::core
