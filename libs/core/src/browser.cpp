#include "quorvane/core/browser.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvane::core::browser {

namespace {

// How the launcher starts: with no descriptor of ours above standard error (the sign-in's listener
// among them: asio's sockets are not close-on-exec, and a browser holding it would keep the callback
// port open after the sign-in), with no signal blocked, and with SIGPIPE back at its default, which
// this program ignores and a child would otherwise inherit through exec.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        ok_ = posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ok_ = ok_ && posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
              posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
              posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
    [[nodiscard]] const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// Waits for the launcher on a thread of its own, so that it leaves no zombie behind whenever it ends
// (a browser in the foreground may run for hours); what it exits with is not looked at.
void reap_in_background(pid_t child) {
    try {
        std::thread([child] {
            int status = 0;
            while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the launcher stays a zombie once it ends, until this program does.
    }
}

}  // namespace

Launch start_launcher(const char* program, const std::string& url) {
    // The URL is one argument, never a shell word: nothing in it can become a command.
    std::string argument = url;
    std::string name = program;
    char* argv[] = {name.data(), argument.data(), nullptr};
    const SpawnSetup setup;
    if (!setup.ok()) return Launch::not_started;
    pid_t child = 0;
    // glibc reports a program that cannot be executed (missing, not executable) here, not as an exit.
    if (posix_spawn(&child, program, setup.actions(), setup.attributes(), argv, environ) != 0)
        return Launch::not_started;
    reap_in_background(child);
    return Launch::opened;
}

Opener system_opener() {
    return [](const std::string& url) { return start_launcher(xdg_open, url); };
}

}  // namespace quorvane::core::browser
