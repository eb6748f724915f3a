#pragma once
// The one way the browser sign-in reaches the system browser: an opener that hands a URL to the
// desktop. The program's opener starts xdg-open, which passes the URL to the browser the desktop has
// chosen (through its portal where there is one); tests give the sign-in another opener that follows
// the authorization request themselves.
//
// The launcher is started, never waited for: where xdg-open finds no desktop to hand the URL to (or
// BROWSER is set) it runs the browser itself in the foreground until the person closes it, and the
// sign-in must answer the browser's redirect long before that. Its exit status is then the browser's
// and says nothing about the page, so only a launcher that could not be started fails the sign-in.
//
// What a failed launch means is each sign-in's own text (Google's and Microsoft's differ), so the
// opener answers only how the launch went.

#include <cstdint>
#include <functional>
#include <string>

namespace quorvane::core::browser {

enum class Launch : std::uint8_t {
    opened,       // the launcher runs (or has run); the sign-in goes on waiting for the redirect
    not_started,  // the launcher could not be started
    failed,       // the opener learnt at once that the page could not be opened
};

// Blocking, but only for the start: runs on the blocking pool. Copies are shared by every sign-in of
// a core.
using Opener = std::function<Launch(const std::string& url)>;

// The desktop's launcher, run with the URL as its only argument (no shell between).
inline constexpr const char* xdg_open = "/usr/bin/xdg-open";

// Starts `program` with `url` as its single argument and returns once it runs (opened) or could not
// be started (not_started). The program is reaped in the background whenever it ends, and it gets
// none of this process's descriptors but standard input, output and error.
[[nodiscard]] Launch start_launcher(const char* program, const std::string& url);

// The program's opener: start_launcher(xdg_open, url).
[[nodiscard]] Opener system_opener();

}  // namespace quorvane::core::browser
