#pragma once
// The one way the browser sign-in reaches the system browser: an opener that hands a URL to the
// desktop and waits for the launcher to exit. The program's opener runs xdg-open, which passes the
// URL to the browser the desktop has chosen (through its portal where there is one); tests give the
// sign-in another opener that follows the authorization request themselves.
//
// What a failed launch means is each sign-in's own text (Google's and Microsoft's differ), so the
// opener answers only how the launch went.

#include <cstdint>
#include <functional>
#include <string>

namespace quorvane::core::browser {

enum class Launch : std::uint8_t {
    opened,       // the launcher ran and exited with success
    not_started,  // the launcher could not be started or waited for
    failed,       // the launcher exited without success (a non-zero status or a signal)
};

// Blocking: runs on the blocking pool. Copies are shared by every sign-in of a core.
using Opener = std::function<Launch(const std::string& url)>;

// The desktop's launcher, run with the URL as its only argument (no shell between).
inline constexpr const char* xdg_open = "/usr/bin/xdg-open";

// Runs `program` with `url` as its single argument and waits for it to exit.
[[nodiscard]] Launch run_launcher(const char* program, const std::string& url);

// The program's opener: run_launcher(xdg_open, url).
[[nodiscard]] Opener system_opener();

}  // namespace quorvane::core::browser
