#include "quorvane/core/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace quorvane::core::browser {

Launch run_launcher(const char* program, const std::string& url) {
    // The URL is one argument, never a shell word: nothing in it can become a command.
    std::string argument = url;
    std::string name = program;
    char* argv[] = {name.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) return Launch::not_started;
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, 0) == child) break;
        if (errno != EINTR) return Launch::not_started;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Launch::failed;
    return Launch::opened;
}

Opener system_opener() {
    return [](const std::string& url) { return run_launcher(xdg_open, url); };
}

}  // namespace quorvane::core::browser
