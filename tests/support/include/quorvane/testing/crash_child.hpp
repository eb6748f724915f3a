#pragma once
// The child process of crash tests: the test binary run again with a filter that selects
// only one disabled child test, which works up to a chosen point, tells the parent through a pipe and
// waits there for the SIGKILL. The point and the profile reach the child in environment variables.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::testing {

// In the child: tells the parent that the chosen point is reached, then waits for the SIGKILL.
[[noreturn]] inline void wait_for_the_kill(int fd) {
    const char byte = 1;
    (void)::write(fd, &byte, 1);
    for (;;)
        ::pause();
}

struct CrashChildVariables {
    const char* point;
    const char* profile;
    const char* signal_fd;
};

// A running child that has reached its point (or died before it).
class CrashChild {
  public:
    CrashChild(std::string_view child_test, CrashChildVariables variables, std::string_view point,
               const std::filesystem::path& profile) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const std::string filter = "--gtest_filter=" + std::string(child_test);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int writer = ::dup(fds[1]);  // the duplicate stays open across exec
            ::setenv(variables.point, std::string(point).c_str(), 1);
            ::setenv(variables.profile, profile.c_str(), 1);
            ::setenv(variables.signal_fd, std::to_string(writer).c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl("/proc/self/exe", "crash-child", filter.c_str(), "--gtest_also_run_disabled_tests",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char byte = 0;
        reached_ = ::read(fds[0], &byte, 1) == 1;
        ::close(fds[0]);
    }
    CrashChild(const CrashChild&) = delete;
    CrashChild& operator=(const CrashChild&) = delete;
    ~CrashChild() { kill(); }

    [[nodiscard]] bool reached() const { return reached_; }
    // SIGKILL and reap; true when the child died by that signal.
    bool kill() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

  private:
    pid_t pid_ = -1;
    bool reached_ = false;
};

}  // namespace quorvane::testing
