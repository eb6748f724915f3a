#pragma once
// A launcher that stays running, as xdg-open does where it runs the browser itself in the foreground
// (no desktop recognised, or BROWSER set): a script that records the descriptors it was started
// with, its process id and the URL it was given, then becomes a long sleep in the same process, the
// browser the person has open. And what the tests read of that process in /proc.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/core/browser.hpp"
#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::core::testing {

class ForegroundLauncher {
  public:
    ForegroundLauncher() : program_((dir_.path() / "browser").string()) {
        // The flags of the script's descriptors are read by another shell, which opens the folder it
        // lists and its output in its own process. A redirection of the script's own would open the
        // file in the script's process and keep what it replaces as a further descriptor.
        std::ofstream(program_)
            << "#!/bin/sh\n"
            << "sh -c 'cd /proc/$1/fdinfo && grep -H \"^flags:\" * >\"$2\"' sh \"$$\" \"$0.fds\"\n"
            << "printf '%s\\n%s' \"$$\" \"$1\" >\"$0.tmp\" && mv \"$0.tmp\" \"$0.seen\"\n"
            << "exec sleep 600\n";
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    ForegroundLauncher(const ForegroundLauncher&) = delete;
    ForegroundLauncher& operator=(const ForegroundLauncher&) = delete;
    ~ForegroundLauncher() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

    [[nodiscard]] const std::string& program() const { return program_; }

    // The program's own opener, pointed at this launcher.
    [[nodiscard]] browser::Opener opener() const {
        return [program = program_](const std::string& url) {
            return browser::start_launcher(program.c_str(), url);
        };
    }

    // Waits until the launcher was started and has become the sleep; false when that did not happen
    // within a bound far beyond any start (it guards against a hang, it measures nothing).
    bool wait_running() {
        for (int turn = 0; turn < 3000; ++turn) {
            if (pid_ == 0) read_seen();
            if (pid_ > 0 && comm() == "sleep") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::string& url() const { return url_; }

    // Alive, neither ended nor a zombie.
    [[nodiscard]] bool running() const { return pid_ > 0 && state() != 'Z' && state() != '\0'; }

    // The descriptors the launcher took into the browser, by number, once it runs: those it was
    // started with that are not close-on-exec. The shell's own (the script it reads) are
    // close-on-exec and end with the exec. They are not read from the running browser: for a moment
    // after the exec the new program's loader still holds a library open there. None when the
    // launcher recorded nothing.
    [[nodiscard]] std::optional<std::vector<int>> descriptors() const {
        std::ifstream record(program_ + ".fds");
        std::vector<int> numbers;
        bool any = false;
        // Each line: "<number>:flags:\t<flags in octal>".
        for (std::string line; std::getline(record, line);) {
            const auto colon = line.find(':');
            const auto tab = line.find('\t');
            if (colon == std::string::npos || tab == std::string::npos) return std::nullopt;
            any = true;
            const unsigned long flags = std::stoul(line.substr(tab + 1), nullptr, 8);
            if ((flags & O_CLOEXEC) == 0) numbers.push_back(std::stoi(line.substr(0, colon)));
        }
        if (!any) return std::nullopt;
        std::ranges::sort(numbers);
        return numbers;
    }

    // Ends the process, as closing the browser does, and waits until it has been reaped (a zombie
    // keeps its /proc entry); false when nobody reaped it within the bound.
    bool close_and_wait_reaped() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGTERM);
        for (int turn = 0; turn < 3000; ++turn) {
            if (!std::filesystem::exists(proc())) {
                pid_ = 0;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    void read_seen() {
        std::ifstream seen(program_ + ".seen");
        pid_t pid = 0;
        if (!(seen >> pid)) return;
        seen.ignore(1);
        std::getline(seen, url_);
        pid_ = pid;
    }

    [[nodiscard]] std::filesystem::path proc() const { return "/proc/" + std::to_string(pid_); }

    [[nodiscard]] std::string comm() const {
        std::string name;
        std::getline(std::ifstream(proc() / "comm"), name);
        return name;
    }

    // The state letter of /proc/<pid>/stat ('S', 'Z', ...), or '\0' when there is no such process.
    [[nodiscard]] char state() const {
        std::stringstream stat;
        stat << std::ifstream(proc() / "stat").rdbuf();
        const std::string text = stat.str();
        const auto end_of_name = text.rfind(')');
        if (end_of_name == std::string::npos || end_of_name + 2 >= text.size()) return '\0';
        return text[end_of_name + 2];
    }

    quorvane::testing::TempDir dir_;
    std::string program_;
    pid_t pid_ = 0;
    std::string url_;
};

}  // namespace quorvane::core::testing
