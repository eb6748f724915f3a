#pragma once
// What the tests that run the real program from outside share: starting processes and reading their
// answers line by line (the scripted servers that run as processes of their own), trusting the test
// servers' CAs as the program trusts any CA, and reading the profile the program leaves behind (its
// lock and its journal) beside it. Header-only, for test executables that link no component.

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/webdriver.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/sqlite/connection.hpp"
#include "quorvane/testing/sqlite_rows.hpp"

namespace quorvane::program_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvane::e2e::output_of;
using quorvane::e2e::read_file;

// How long a program may take to take its profile's lock before a test gives up on it.
inline constexpr auto longest_start = std::chrono::seconds(120);

inline std::string text_of(const json::Value& value) {
    const std::string* text = value.as_string();
    return text != nullptr ? *text : std::string();
}

inline std::string in_ms(Clock::duration span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) + " ms";
}

// The seed of a run's random choices: QUORVANE_CRASH_SEED replays a printed one.
inline std::uint64_t pick_seed() {
    if (const char* given = std::getenv("QUORVANE_CRASH_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

// ---- processes ----------------------------------------------------------------------------------

// Starts `arguments` without a shell; its standard error (and standard output unless `out` is given)
// append to `log`, its standard input is `in` when given.
inline pid_t spawn(const std::vector<std::string>& arguments, const fs::path& log, int in = -1,
                   int out = -1) {
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log_fd < 0) ::_exit(126);
        ::dup2(log_fd, STDERR_FILENO);
        ::dup2(out >= 0 ? out : log_fd, STDOUT_FILENO);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The status of `pid` once it ended, or nullopt while it runs.
inline std::optional<int> ended(pid_t pid) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    return std::nullopt;
}

inline int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A scripted server as a process: its standard input takes commands, its standard output is read
// line by line on a thread of its own. Closing its input ends it.
class LineProcess {
  public:
    LineProcess() = default;
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool start(const std::vector<std::string>& arguments, const fs::path& log) {
        int to_server[2];
        int from_server[2];
        if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) return false;
        pid_ = spawn(arguments, log, to_server[0], from_server[1]);
        ::close(to_server[0]);
        ::close(from_server[1]);
        input_ = to_server[1];
        reader_ = std::thread([this, fd = from_server[0]] { read_lines(fd); });
        return pid_ > 0;
    }

    ~LineProcess() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) reap(pid_);
        if (reader_.joinable()) reader_.join();
    }

    // Writes one command line and waits for the answer that starts with `answer`.
    std::optional<std::string> command(const std::string& text, std::string_view answer) {
        const std::string line = text + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return std::nullopt;
        return next_line(answer);
    }

    // The next line that starts with `prefix`; other lines in between are passed over, an "error"
    // line ends the wait with nothing.
    std::optional<std::string> next_line(std::string_view prefix) {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                if (line.starts_with(prefix)) return line;
                if (line.starts_with("error")) return std::nullopt;
            }
            if (closed_) return std::nullopt;
            if (!arrived_.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return closed_ || !lines_.empty(); }))
                return std::nullopt;
        }
    }

    // Forgets the lines starting with `prefix` seen so far; first_since_mark() then tells when the
    // next one arrived.
    void mark(std::string prefix) {
        std::lock_guard lock(mutex_);
        marked_prefix_ = std::move(prefix);
        first_marked_.reset();
    }
    std::optional<Clock::time_point> first_since_mark() {
        std::lock_guard lock(mutex_);
        return first_marked_;
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    void read_lines(int fd) {
        std::string pending;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            std::lock_guard lock(mutex_);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                if (!first_marked_ && !marked_prefix_.empty() && pending.starts_with(marked_prefix_))
                    first_marked_ = Clock::now();
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            arrived_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        closed_ = true;
        arrived_.notify_all();
    }

    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    std::string marked_prefix_;
    std::optional<Clock::time_point> first_marked_;
};

// ---- trust ----------------------------------------------------------------------------------------

// The program trusts only the system's store. In a mount namespace of the calling test's own, the
// system's bundle is replaced by one that also holds the test servers' CAs, for this process and
// every program it starts; nothing outside sees it. The bundle is written into `work`.
inline bool trust_test_servers(const fs::path& work, const std::vector<std::string>& ca_files) {
    const fs::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    const fs::path bundle = work / "ca-certificates.crt";
    {
        std::ofstream out(bundle, std::ios::binary);
        out << read_file(system_bundle);
        for (const auto& file : ca_files)
            out << "\n" << read_file(file);
    }
    ::chmod(bundle.c_str(), 0644);
    if (::unshare(CLONE_NEWNS) != 0) {
        ADD_FAILURE() << "no mount namespace (this test needs root): " << std::strerror(errno);
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(bundle.c_str(), system_bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "cannot put the test CAs into the system store: " << std::strerror(errno);
        return false;
    }
    return true;
}

// ---- the profile, read beside the program ---------------------------------------------------------

class Profile {
  public:
    explicit Profile(fs::path folder) : folder_(std::move(folder)) {}

    [[nodiscard]] const fs::path& folder() const { return folder_; }

    // Rows of the journal, read-only, as sqlite_rows writes them; "error: ..." when it cannot be read.
    [[nodiscard]] std::string journal_rows(std::string_view sql) const {
        const fs::path path = folder_ / "migration.db";
        if (!fs::exists(path)) return "error: no journal";
        auto connection =
            quorvane::sqlite::Connection::open(path.string(), quorvane::sqlite::OpenFlags{.read_only = true});
        if (!connection) return "error: " + connection.error().message;
        return quorvane::testing::sqlite_rows(*connection, sql);
    }

    [[nodiscard]] std::string run_state() const { return journal_rows("SELECT state||'/'||phase FROM runs"); }

    // What the run has got to: its state, collections listed and items by state. Any change between
    // two reads is a committed step of the run.
    [[nodiscard]] std::string journal_progress() const {
        return journal_rows("SELECT state||' '||phase||' '||inventory_complete FROM runs") + "\n" +
               journal_rows("SELECT key||' '||coalesce(cursor,'')||' '||done FROM collections") + "\n" +
               journal_rows(
                   "SELECT state||' '||count(*)||' '||total(target IS NOT NULL) FROM items GROUP BY state");
    }

    [[nodiscard]] std::size_t verified_items() const {
        const std::string rows = journal_rows("SELECT count(*) FROM items WHERE state='verified'");
        return rows.starts_with("error") ? 0 : std::stoul(rows);
    }

    // The destination items of `kind` that the journal's items name as theirs.
    [[nodiscard]] std::set<std::string> recorded_targets(std::string_view kind = "mail") const {
        std::set<std::string> out;
        std::istringstream rows(journal_rows("SELECT target FROM items WHERE target IS NOT NULL AND kind='" +
                                             std::string(kind) + "'"));
        for (std::string line; std::getline(rows, line);) {
            auto target = quorvane::json::from_text<json::Value>(line);
            EXPECT_TRUE(target) << line;
            if (target) out.insert(text_of((*target)["remote_id"]));
        }
        return out;
    }

    // Waits until no process holds the profile's lock (the program has gone).
    [[nodiscard]] bool released() const {
        for (int i = 0; i < 600; ++i) {
            const int fd = ::open((folder_ / "migration.lock").c_str(), O_RDWR);
            if (fd < 0) return true;
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            if (free) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Whether `pid` holds the flock on the profile's lock file, as the kernel's table of locks says.
    // Trying the lock from here instead could take it just as the starting program asks for it, and
    // the program would then refuse to run as a second instance.
    [[nodiscard]] bool held_by(pid_t pid) const {
        struct stat lock_file {};
        if (::stat((folder_ / "migration.lock").c_str(), &lock_file) != 0) return false;
        // Lines read "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
        const std::string holder = std::to_string(pid);
        const std::string inode = ":" + std::to_string(lock_file.st_ino);
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            std::istringstream words(line);
            std::string number, type, mode, access, owner, file;
            words >> number >> type >> mode >> access >> owner >> file;
            if (type == "FLOCK" && owner == holder && file.ends_with(inode)) return true;
        }
        return false;
    }

    // Waits until `program` holds the profile's lock: true then; false when it ended first (its
    // status is then in `status`) or took longer than any start should.
    [[nodiscard]] bool taken_by(pid_t program, std::optional<int>& status) const {
        for (const auto deadline = Clock::now() + longest_start; Clock::now() < deadline;) {
            if (held_by(program)) return true;
            status = ended(program);
            if (status) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

  private:
    fs::path folder_;
};

// Where every thread of `pid` stands, as gdb shows it; for a program that stopped making progress.
inline std::string thread_stacks(pid_t pid) {
    const std::string command = "timeout 60 gdb -p " + std::to_string(pid) +
                                " -batch -nx -ex 'thread apply all bt 12' 2>&1 | grep -E '^(Thread|#)'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out.empty() ? "(no stacks: gdb is missing or could not attach)\n" : out;
}

}  // namespace quorvane::program_test
