#pragma once
// What the tests that run the real program from outside share: starting processes and reading their
// answers line by line (the scripted servers that run as processes of their own), trusting the test
// servers' CAs as the program trusts any CA, and reading the profile the program leaves behind (its
// lock and its journal) beside it. Header-only, for test executables that link no component.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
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
#include "quorvane/testing/answers_recorded.hpp"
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

    // The newest run's.
    [[nodiscard]] std::string run_state() const {
        return journal_rows("SELECT state||'/'||phase FROM runs ORDER BY id DESC LIMIT 1");
    }
    // The newest run got to its end, well or not.
    [[nodiscard]] bool run_finished() const { return run_state().ends_with("/finished"); }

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

    // How many items of `kind` record each destination item as theirs.
    [[nodiscard]] std::map<std::string, std::size_t> items_per_target(std::string_view kind = "mail") const {
        std::map<std::string, std::size_t> out;
        std::istringstream rows(journal_rows("SELECT target FROM items WHERE target IS NOT NULL AND kind='" +
                                             std::string(kind) + "'"));
        for (std::string line; std::getline(rows, line);) {
            auto target = quorvane::json::from_text<json::Value>(line);
            EXPECT_TRUE(target) << line;
            if (target) ++out[text_of((*target)["remote_id"])];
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

// ---- the scripted destination ---------------------------------------------------------------------

// The scripted JMAP destination as a process (quorvane_fake_jmap_server), so that its store outlives
// every kill of the program; it reports each committed write as it happens and can kill the program
// right after one.
class Destination {
  public:
    // With `one_per_content` the server keeps one message per content: an import of bytes it holds
    // is answered "alreadyExists"; without, every import stores a message of its own.
    bool start(const std::string& server, const fs::path& ca_out, const std::string& user,
               const std::string& password, const fs::path& log, bool one_per_content = true) {
        std::vector<std::string> arguments{
            server,      "--ca-out",    ca_out.string(), "--user",    user,        "--password",     password,
            "--mailbox", "Inbox:inbox", "--mailbox",     "Sent:sent", "--mailbox", "Archive:archive"};
        if (one_per_content) arguments.emplace_back("--already-exists");
        if (!process_.start(arguments, log)) return false;
        const auto first = process_.next_line("origin ");
        if (!first) return false;
        const auto session = first->find(" session ");
        if (session == std::string::npos) return false;
        session_url_ = first->substr(session + 9);
        return true;
    }

    [[nodiscard]] const std::string& session_url() const { return session_url_; }

    // Forgets the writes reported so far; first_write() then tells when the next one was.
    void mark() { process_.mark("write "); }
    std::optional<Clock::time_point> first_write() { return process_.first_since_mark(); }

    // Arms the destination to kill `victim` right after its n-th write from now (0 disarms); with
    // `already_exists`, counting only its answers that name a message it stored already ("alreadyExists").
    bool arm(pid_t victim, int writes, bool already_exists = false) {
        return process_
            .command("kill " + std::to_string(victim) + " after " + std::to_string(writes) +
                         (already_exists ? " already-exists" : ""),
                     "armed")
            .has_value();
    }

    // Arms the destination to hold back its answer to the `imports`-th import into the mailbox called
    // `mailbox` from now, once that import is stored, until release().
    bool hold(const std::string& mailbox, std::size_t imports) {
        return process_.command("hold " + mailbox + " after " + std::to_string(imports), "armed").has_value();
    }
    // Waits until the destination holds an answer back; false when it has not by `until`, which only
    // keeps a run that never gets there from hanging the test.
    bool held(Clock::time_point until) {
        while (Clock::now() < until)
            if (process_.next_line("held ")) return true;
        return false;
    }
    bool release() { return process_.command("release", "released").has_value(); }

    // Destroys the mailbox called `mailbox` with its messages, as the person would in their mail
    // program; also while an answer is held back.
    bool destroy(const std::string& mailbox) {
        return process_.command("destroy " + mailbox, "destroyed " + mailbox).has_value();
    }

    // The requests received so far by what they asked: each JMAP method call by its name ("Email/import"),
    // "upload", "download" and the others as the server counts them.
    std::optional<std::map<std::string, std::uint64_t>> methods() {
        auto line = process_.command("methods", "methods");
        if (!line) return std::nullopt;
        std::map<std::string, std::uint64_t> counts;
        std::istringstream words(line->substr(7));
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            if (equals == std::string::npos) return std::nullopt;
            counts[word.substr(0, equals)] = std::stoull(word.substr(equals + 1));
        }
        return counts;
    }

    // Mailboxes, messages and import answers as the destination holds them now.
    std::optional<json::Value> dump() {
        auto line = process_.command("dump", "dump ");
        if (!line) return std::nullopt;
        auto parsed = quorvane::json::from_text<json::Value>(std::string_view(*line).substr(5));
        if (!parsed) return std::nullopt;
        return *parsed;
    }

  private:
    LineProcess process_;
    std::string session_url_;
};

// ---- the user's first session -----------------------------------------------------------------------

// Adds the source account through the page (its id, or a failure), for first_session().
using AddSource = std::function<void(const e2e::WebDriver& page, std::string& source_id)>;

// Adds the Dovecot account of `peer` as the source, with the outgoing server `smtp` it is checked
// against (both as the peer scripts describe them). The program's settings check gives each connection
// attempt 8 seconds, which a machine running two test commands can exceed for a sanitizer build; a
// check that ended on that limit, and nothing else, is asked again (a refused check stores nothing).
inline AddSource add_imap_source(std::map<std::string, std::string> peer,
                                 std::map<std::string, std::string> smtp) {
    return [peer = std::move(peer), smtp = std::move(smtp)](const e2e::WebDriver& page, std::string& id) {
        const std::string add =
            R"({"command":"account_add","args":{"settings":{"kind":"Imap","email":"alice@localhost",)"
            R"("display_name":"Alice","colour":"#2f6db5","sync_window":"All","endpoints":{)"
            R"("smtp_url":"smtps://localhost:)" +
            smtp.at("smtps_port") + R"(","imap_url":"imaps://localhost:)" + peer.at("imaps_port") +
            R"("}},"credentials":{"Password":{"username":)" + json::to_text(json::Value(peer.at("user"))) +
            R"(,"password":)" + json::to_text(json::Value(peer.at("password"))) +
            R"(}},"destination":false,"attemptId":null}})";
        constexpr int most_attempts = 5;
        json::Value source = page.call(add);
        for (int attempt = 1; attempt < most_attempts && text_of(source["status"]) == "error" &&
                              text_of(source["error"]["message"]).find("Mail connection attempt timed out") !=
                                  std::string::npos;
             ++attempt) {
            std::cout << "adding the source: the settings check timed out (" << json::to_text(source)
                      << "); asking again" << std::endl;
            source = page.call(add);
        }
        ASSERT_EQ(text_of(source["status"]), "ok") << json::to_text(source);
        id = text_of(source["data"]["id"]);
    };
}

// The ids the program gave the two accounts of a first session.
struct SessionAccounts {
    std::string source;
    std::string target;
};

// Through the page: starts a migration from `accounts.source` to `accounts.target` of every source
// collection of the catalog that `selected` takes (`collections` of them). `after_catalog`, when
// given, runs once the catalog has been read, before the start.
inline void start_run(const e2e::WebDriver& page, const SessionAccounts& accounts,
                      const std::function<bool(const json::Value&)>& selected, std::size_t collections,
                      const std::function<void()>& after_catalog = {}) {
    using json::Value;
    const Value catalog = page.call(R"({"command":"migration_catalog","args":{"source":")" + accounts.source +
                                    R"(","target":")" + accounts.target + R"("}})");
    ASSERT_EQ(text_of(catalog["status"]), "ok") << quorvane::json::to_text(catalog);
    Value::Array selections;
    for (const auto& collection : *catalog["data"]["collections"].as_array()) {
        if (!selected(collection)) continue;
        selections.push_back(Value(Value::Object{{"key", collection["key"]}, {"target", Value(nullptr)}}));
    }
    ASSERT_EQ(selections.size(), collections) << quorvane::json::to_text(catalog);
    if (after_catalog) {
        ASSERT_NO_FATAL_FAILURE(after_catalog());
    }
    const Value started = page.call(R"({"command":"migration_start","args":{"source":")" + accounts.source +
                                    R"(","target":")" + accounts.target + R"(","selections":)" +
                                    quorvane::json::to_text(Value(std::move(selections))) + "}}");
    ASSERT_EQ(text_of(started["status"]), "ok") << quorvane::json::to_text(started);
}

// Through the open window's page: starts a migration as start_run() does, then closes the window as the
// page's own close button closes it. The program must end by itself: ending the WebDriver session would kill
// it instead, and would do so only if the driver got to it before the driver itself was ended.
inline void start_run_and_close(std::unique_ptr<e2e::Window>& window, const Profile& profile,
                                const SessionAccounts& accounts,
                                const std::function<bool(const json::Value&)>& selected,
                                std::size_t collections, std::string_view session) {
    using json::Value;
    ASSERT_NO_FATAL_FAILURE(start_run(window->driver(), accounts, selected, collections));
    const e2e::WebDriver& page = window->driver();
    const auto closing = Clock::now();
    // The script returns before the call is posted; its answer may still be lost with the window.
    const Value close_script(Value::Object{
        {"script", Value("const call = arguments[0];"
                         "setTimeout(() => window.webkit.messageHandlers.quorvane.postMessage(call), 0);"
                         "return true;")},
        {"args", Value(Value::Array{Value(R"({"command":"plugin:window|close"})")})}});
    (void)page.request("POST", "/session/" + page.session + "/execute/sync",
                       quorvane::json::to_text(close_script));
    const bool released = profile.released();
    std::cout << session << ": profile " << (released ? "released " : "still held ")
              << in_ms(Clock::now() - closing) << " after the window was closed" << std::endl;
    ASSERT_TRUE(released) << "the " << session << "'s program did not end after its window was closed";
    window.reset();
}

// Opens the program's window, driven through WebDriver, once its page has loaded.
inline void open_window(const std::string& program, const fs::path& work,
                        std::unique_ptr<e2e::Window>& window) {
    std::string why;
    window = e2e::Window::open(program, why, work / "webdriver.log");
    ASSERT_NE(window, nullptr) << why;
    ASSERT_TRUE(window->page_loaded()) << "the page never loaded\n" << read_file(window->log());
}

// Through the page: signs in to the scripted destination at `session_url` and, through `add_source`,
// to the source; their ids go to `accounts`.
inline void add_accounts(const e2e::WebDriver& page, const std::string& session_url,
                         const std::string& destination_password, const AddSource& add_source,
                         SessionAccounts& accounts) {
    using json::Value;
    const Value destination = page.call(
        R"({"command":"account_add","args":{"settings":{"kind":"Vantrel","email":"dest@localhost",)"
        R"("display_name":"Destination","colour":"#2f6db5","sync_window":"All","endpoints":{)"
        R"("jmap_session_url":)" +
        quorvane::json::to_text(Value(session_url)) +
        R"(}},"credentials":{"Password":{"username":"dest","password":)" +
        quorvane::json::to_text(Value(destination_password)) + R"(}},"destination":true,"attemptId":null}})");
    ASSERT_EQ(text_of(destination["status"]), "ok") << quorvane::json::to_text(destination);
    accounts = SessionAccounts{.source = {}, .target = text_of(destination["data"]["id"])};
    ASSERT_NO_FATAL_FAILURE(add_source(page, accounts.source));
}

// What a user's earlier session leaves behind: the window (driven through WebDriver, calling the
// program's commands as its own page does) signs in to both accounts as add_accounts() does and starts
// a migration as start_run_and_close() does. The accounts' ids go to `added` when given.
inline void first_session(const std::string& program, const fs::path& work, const Profile& profile,
                          const std::string& session_url, const std::string& destination_password,
                          const AddSource& add_source,
                          const std::function<bool(const json::Value&)>& selected, std::size_t collections,
                          SessionAccounts* added = nullptr) {
    std::unique_ptr<e2e::Window> window;
    ASSERT_NO_FATAL_FAILURE(open_window(program, work, window));
    SessionAccounts accounts;
    ASSERT_NO_FATAL_FAILURE(
        add_accounts(window->driver(), session_url, destination_password, add_source, accounts));
    if (added != nullptr) *added = accounts;
    ASSERT_NO_FATAL_FAILURE(
        start_run_and_close(window, profile, accounts, selected, collections, "first session"));
}

// A later session of the user: the window starts another migration of the same two accounts, as
// start_run_and_close() does, while no run is under way.
inline void another_run(const std::string& program, const fs::path& work, const Profile& profile,
                        const SessionAccounts& accounts,
                        const std::function<bool(const json::Value&)>& selected, std::size_t collections) {
    std::unique_ptr<e2e::Window> window;
    ASSERT_NO_FATAL_FAILURE(open_window(program, work, window));
    ASSERT_NO_FATAL_FAILURE(
        start_run_and_close(window, profile, accounts, selected, collections, "later session"));
}

// ---- kills --------------------------------------------------------------------------------------------

struct Kills {
    int timed = 0;
    int by_destination = 0;
    std::size_t between_import_and_record = 0;
    // Kills whose round's newest import answer named a message the destination held already: each
    // may make the program ask again for that item, and hear the same answer again.
    int after_naming_a_held_message = 0;
    // The destination's import answers looked at so far, and how many items recorded each destination
    // item then; taken together (a fresh profile and destination start at none of either).
    std::size_t answers_checked = 0;
    std::map<std::string, std::size_t> records_checked;
    int rounds_with_progress = 0;
    // Timed kills after which the journal or the destination held more than before: the ones
    // that found the program at work rather than still starting.
    int timed_changing_journal = 0;
    int timed_changing_destination = 0;
    int timed_changing_either = 0;
};

struct KillRounds {
    std::string program;
    fs::path log;
    int rounds = 20;
    // The range of the writes before the destination kills.
    int most_writes = 4;
    // The round (by the destination) whose kill comes right after the destination's next answer
    // naming a message it stored already ("alreadyExists") rather than after a number of writes; -1:
    // none. The kill that the destination's dump then lists proves that such answers are kill points.
    int already_exists_round = -1;
    // Checked after each round (the source unchanged, say).
    std::function<void()> after_round;
};

// Rounds alternate between a kill by the destination itself right after its n-th committed write
// (before its answer reaches the program: the moment when the server holds an item the journal does
// not know of yet) and a kill after a random delay. A timed kill's delay counts from the moment the
// program holds its profile's lock, which it takes as it opens its accounts and journal: the seconds a
// program takes to bring up its window before that would swallow most of a fixed delay, and a kill
// then tests nothing. The delay is measured on the previous round's program (a kill by the
// destination, since the rounds alternate and those come first): its first write came some time after
// it took the lock, and it died some time after that. Each delay is that first write's time plus a
// random share, from -0.5 to 1, of the span from the first write to the death, so about a third of
// the timed kills land while the program opens the profile, connects and lists, and the rest while it
// copies, however fast the build is; writes come quickly once copying starts, and a share of the whole
// span would mostly land before them. The shares and the write counts come from a seeded generator;
// the seed is printed, and QUORVANE_CRASH_SEED replays the sequence.
//
// After each kill: the engine imports one item at a time and records each answer for its item before
// anything else, so the answers given since the last kill are matched by as many new records, but for
// the newest (answers_against_records()).
inline void kill_rounds(const KillRounds& plan, Destination& destination, const Profile& profile,
                        Kills& kills) {
    const std::uint64_t seed_value = pick_seed();
    std::cout << "kill points from seed " << seed_value << " (QUORVANE_CRASH_SEED=" << seed_value
              << " replays them)" << std::endl;
    ::testing::Test::RecordProperty("crash_seed", std::to_string(seed_value));
    std::mt19937_64 prng(seed_value);
    std::uniform_real_distribution<double> share_of_copying(-0.5, 1.0);
    std::uniform_int_distribution<int> writes(1, plan.most_writes);

    bool finished_early = false;
    std::size_t verified_before = profile.verified_items();
    std::string progress_before = profile.journal_progress();
    // When the previous round's program wrote first and when it died, counted from its taking the lock.
    Clock::duration previous_first_write{};
    Clock::duration previous_work{};
    for (int round = 0; round < plan.rounds && !finished_early; ++round) {
        SCOPED_TRACE("kill round " + std::to_string(round));
        const bool timed = round % 2 == 1;
        destination.mark();
        const auto spawned = Clock::now();
        const pid_t program = spawn({plan.program}, plan.log);
        ASSERT_GT(program, 0);
        std::optional<int> status;
        // Armed before the program can write anything: it takes the lock long before its first write.
        if (!timed) {
            const int count = writes(prng);  // drawn in every round, so that a seed replays the others
            ASSERT_TRUE(round == plan.already_exists_round ? destination.arm(program, 1, true)
                                                           : destination.arm(program, count));
        }
        const bool locked = profile.taken_by(program, status);
        const auto working_since = Clock::now();
        if (!locked) {
            const std::string stacks = status ? std::string() : thread_stacks(program);
            if (!status) ::kill(program, SIGKILL);
            if (!timed) {
                ASSERT_TRUE(destination.arm(program, 0));
            }
            FAIL() << "the program was never seen holding its profile's lock ("
                   << (status ? "it ended with wait status " + std::to_string(*status)
                              : "it was still starting after " + in_ms(longest_start))
                   << ")\n"
                   << read_file(plan.log) << stacks;
        }
        Clock::duration delay{};
        if (timed) {
            const auto copying = previous_work - previous_first_write;
            delay = std::max(Clock::duration::zero(),
                             previous_first_write + std::chrono::duration_cast<Clock::duration>(
                                                        copying * share_of_copying(prng)));
            const auto until = working_since + delay;
            while (!status && Clock::now() < until) {
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
                status = ended(program);
            }
            if (!status) ::kill(program, SIGKILL);
        } else {
            // The run may end before the destination sees that many writes; then nothing is left to
            // interrupt. The bound keeps a hung program from hanging the test.
            for (int i = 0; i < 15000 && !status; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                status = ended(program);
                if (!status && i % 100 == 99 && profile.run_finished()) {
                    finished_early = true;
                    ::kill(program, SIGKILL);
                }
            }
            ASSERT_TRUE(destination.arm(program, 0));
            if (!status && !finished_early) {
                ::kill(program, SIGKILL);
                FAIL() << "the destination's writes stopped\n" << read_file(plan.log);
            }
        }
        previous_work = Clock::now() - working_since;
        const auto first_write = destination.first_write();
        previous_first_write = first_write ? *first_write - working_since : Clock::duration::zero();
        if (!status) status = reap(program);
        ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "status " << *status << "\n"
                                                                          << read_file(plan.log);
        if (!finished_early) ++(timed ? kills.timed : kills.by_destination);
        ASSERT_TRUE(profile.released());

        const auto recording = profile.items_per_target();
        const auto dumped = destination.dump();
        ASSERT_TRUE(dumped);
        const auto& answers = *(*dumped)["imports"].as_array();
        const std::string progress = profile.journal_progress();
        const bool journal_changed = progress != progress_before;
        const bool destination_changed = answers.size() > kills.answers_checked;
        if (timed && !finished_early) {
            kills.timed_changing_journal += journal_changed;
            kills.timed_changing_destination += destination_changed;
            kills.timed_changing_either += journal_changed || destination_changed;
        }
        // Where in the program's work the kill landed, for reading a failure or tuning the rounds.
        std::cout << "round " << round << (timed ? " (timed): " : " (by the destination): ") << "lock after "
                  << in_ms(working_since - spawned) << "; from it, "
                  << (first_write ? "first write after " + in_ms(*first_write - working_since) : "no write")
                  << (timed ? ", killed after " : ", died after ") << in_ms(timed ? delay : previous_work)
                  << (journal_changed ? "; journal changed" : "; journal unchanged")
                  << (destination_changed ? ", destination changed" : ", destination unchanged") << std::endl;
        progress_before = progress;
        std::vector<std::string> named;
        for (std::size_t i = kills.answers_checked; i < answers.size(); ++i)
            named.push_back(text_of(answers[i]["id"]));
        const auto unrecorded =
            quorvane::testing::answers_against_records(named, kills.records_checked, recording);
        EXPECT_EQ(unrecorded.wrong, std::vector<std::string>{});
        ASSERT_LE(unrecorded.unrecorded, 1U);
        kills.between_import_and_record += unrecorded.unrecorded;
        if (!finished_early && !named.empty() && answers.back()["alreadyPresent"].as_bool().value_or(false))
            ++kills.after_naming_a_held_message;
        kills.answers_checked = answers.size();
        kills.records_checked = recording;

        const std::size_t verified_now = profile.verified_items();
        if (verified_now > verified_before) ++kills.rounds_with_progress;
        verified_before = verified_now;
        if (plan.after_round) {
            plan.after_round();
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    std::cout << "kills: " << kills.timed << " timed (" << kills.timed_changing_journal
              << " changing the journal, " << kills.timed_changing_destination
              << " changing the destination, " << kills.timed_changing_either << " either), "
              << kills.by_destination << " by the destination, " << kills.between_import_and_record
              << " between an import and its record, " << kills.after_naming_a_held_message
              << " after an answer naming a held message; progress in " << kills.rounds_with_progress
              << " rounds" << std::endl;
}

// The last start: nobody touches the program; the run must end by itself, in `ending` ("state/phase").
inline void last_start(const std::string& program, const fs::path& log, const Profile& profile,
                       const std::string& ending = "completed/finished") {
    const pid_t last = spawn({program}, log);
    ASSERT_GT(last, 0);
    std::string state;
    for (int i = 0; i < 1200 && !state.ends_with("/finished"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_FALSE(ended(last)) << read_file(log);
        state = profile.run_state();
    }
    ::kill(last, SIGTERM);
    reap(last);
    ASSERT_EQ(state, ending) << profile.journal_rows("SELECT state,detail FROM runs") << "\n"
                             << profile.journal_rows(
                                    "SELECT key,state,error FROM items WHERE state!='verified'");
}

// The destination's mailboxes by id, as paths from the top ("Inbox/Projects").
inline std::map<std::string, std::string> mailbox_paths(const json::Value& dumped) {
    std::map<std::string, std::string> name;
    std::map<std::string, std::string> parent;
    for (const auto& m : *dumped["mailboxes"].as_array()) {
        name[text_of(m["id"])] = text_of(m["name"]);
        parent[text_of(m["id"])] = text_of(m["parentId"]);
    }
    std::map<std::string, std::string> paths;
    for (const auto& [id, own] : name) {
        std::string path = own;
        std::string at = id;
        for (int depth = 0; !parent[at].empty() && depth < 10; ++depth) {
            at = parent[at];
            path = name[at] + "/" + path;
        }
        paths[id] = path;
    }
    return paths;
}

// One expected message of the destination: the SHA-256 of its bytes, the mailbox path and keywords.
// The messages each destination mailbox holds, by the mailbox's path, each as `name` calls it from its
// digest and keywords; a mailbox without a path is named by its id.
inline std::map<std::string, std::multiset<std::string>> held_by_mailbox(
    const json::Value& dumped,
    const std::function<std::string(const std::string& digest, const std::set<std::string>& keywords)>&
        name) {
    const auto paths = mailbox_paths(dumped);
    std::map<std::string, std::multiset<std::string>> held;
    for (const auto& m : *dumped["messages"].as_array()) {
        std::set<std::string> keywords;
        for (const auto& k : *m["keywords"].as_array())
            keywords.insert(text_of(k));
        for (const auto& id : *m["mailboxIds"].as_array()) {
            const auto path = paths.find(text_of(id));
            held[path != paths.end() ? path->second : text_of(id)].insert(
                name(text_of(m["sha256"]), keywords));
        }
    }
    return held;
}

struct ExpectedCopy {
    std::string name;  // for the failure text
    std::string digest;
    std::string path;
    std::set<std::string> keywords;
};

// How each expected message stands at the destination, where that is not once, in its mailbox, with
// its keywords: an empty list when every one does.
inline std::vector<std::string> copies_not_once(const json::Value& dumped,
                                                const std::vector<ExpectedCopy>& expected) {
    const auto paths = mailbox_paths(dumped);
    std::multimap<std::string, const json::Value*> by_digest;
    for (const auto& m : *dumped["messages"].as_array())
        by_digest.emplace(text_of(m["sha256"]), &m);
    std::vector<std::string> wrong;
    for (const auto& want : expected) {
        const auto [first, end] = by_digest.equal_range(want.digest);
        std::string got = std::to_string(std::distance(first, end)) + " copies";
        if (first != end) {
            const json::Value& copy = *first->second;
            std::string in;
            for (const auto& id : *copy["mailboxIds"].as_array()) {
                const auto path = paths.find(text_of(id));
                in += (in.empty() ? "" : ",") + (path != paths.end() ? path->second : text_of(id));
            }
            std::set<std::string> held;
            for (const auto& k : *copy["keywords"].as_array())
                held.insert(text_of(k));
            got += " in " + in + (held == want.keywords ? " with its flags" : " with other flags");
        }
        const std::string wanted = "1 copies in " + want.path + " with its flags";
        if (got != wanted) wrong.push_back(want.name + ": " + got + " (want " + wanted + ")");
    }
    return wrong;
}

// What run-program-crash.sh hands a program test: the program, the scripted destination, the source
// snapshot script, the work and profile folders, and which kind of destination to run against.
struct ProgramTestSettings {
    // The server answers "alreadyExists" to an import of bytes it holds; else it stores each import.
    bool one_per_content = true;
    std::string program;
    std::string fake_server;
    std::string snapshot_script;
    fs::path work;
    fs::path profile;
};

// The main of a program test: reads `settings` from the command line, then runs the tests.
inline int run_program_tests(int argc, char** argv, ProgramTestSettings& settings, const char* name) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--program=")) settings.program = argument.substr(10);
        if (argument.starts_with("--fake-server=")) settings.fake_server = argument.substr(14);
        if (argument.starts_with("--snapshot=")) settings.snapshot_script = argument.substr(11);
        if (argument.starts_with("--work=")) settings.work = argument.substr(7);
        if (argument.starts_with("--profile=")) settings.profile = argument.substr(10);
        if (argument == "--each-import-its-own") settings.one_per_content = false;
    }
    if (settings.program.empty() || settings.fake_server.empty() || settings.snapshot_script.empty() ||
        settings.work.empty() || settings.profile.empty()) {
        std::fprintf(stderr,
                     "usage: %s --program=PATH --fake-server=PATH --snapshot=PATH --work=DIR --profile=DIR "
                     "[--each-import-its-own]\n",
                     name);
        return 2;
    }
    return RUN_ALL_TESTS();
}

}  // namespace quorvane::program_test
