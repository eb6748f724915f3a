// Crash recovery of the real program: a migration from Dovecot (IMAP) into the scripted JMAP server
// (a process of its own, so its store outlives every kill) is interrupted by SIGKILL again and again,
// and the program is started again each time with no one touching it. The run must go on by itself
// and end with every source message at the destination exactly once, verified, in the folder that
// matches its source folder and with its flags; the source mailbox must read the same after every
// run as before the first (messages, flags including \Recent, folders, UIDVALIDITY).
//
// The account set-up is what a user's earlier session leaves behind: the window (driven through
// WebDriver, calling the program's commands as its own page does) signs in to both accounts and
// starts the migration, then the window is closed. Every later start is a plain start of the program.
//
// Rounds alternate between a kill by the destination itself right after its n-th committed write
// (before its answer reaches the program: the moment when the server holds a message the journal
// does not know of yet) and a kill after a random delay. A timed kill's delay counts from the moment
// the program holds its profile's lock, which it takes as it opens its accounts and journal: the
// seconds a program takes to bring up its window before that would swallow most of a fixed delay,
// and a kill then tests nothing. The delay is measured on the previous round's program (a kill by the
// destination, since the rounds alternate and those come first): its first write came some time
// after it took the lock, and it died some time after that. Each delay is that first write's time
// plus a random share, from -0.5 to 1, of the span from the first write to the death, so about a
// third of the timed kills land while the program opens the profile, connects and lists, and the rest
// while it copies, however fast the build is; writes come quickly once copying starts, and a share of
// the whole span would mostly land before them. The shares and the write counts come
// from a seeded generator; the seed is printed, and QUORVANE_CRASH_SEED replays the sequence.
// run-program-crash.sh sets up the display, the keyring, Dovecot and the profile folder around
// this test.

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "e2e/webdriver.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/sqlite/connection.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "quorvane/testing/sqlite_rows.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::read_file;
using quorvane::json::Value;

// Twenty kills, half by the destination and half timed; the range of the writes before the
// destination kills; the fewest timed kills that must find the program at work (after them the
// journal or the destination holds more than before), else the timed rounds proved nothing. About
// six in ten do: a kill in the first second after the lock, while the program opens its accounts
// and connects, leaves both as they were. Two keeps a run from failing by bad luck.
constexpr int kill_rounds = 20;
constexpr int most_writes = 4;
constexpr int fewest_timed_kills_changing_something = 2;
// How long a program may take to take its profile's lock before the test gives up on it.
constexpr auto longest_start = std::chrono::seconds(120);

using Clock = std::chrono::steady_clock;

struct Settings {
    std::string program;
    std::string fake_server;
    std::string snapshot_script;
    fs::path work;
    fs::path profile;
};
Settings settings;

std::string text_of(const Value& value) {
    const std::string* text = value.as_string();
    return text != nullptr ? *text : std::string();
}

// ---- processes ----------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& arguments, const fs::path& log, int in = -1, int out = -1) {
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
std::optional<int> ended(pid_t pid) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    return std::nullopt;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Output of a command run without a shell, or nullopt when it failed.
std::optional<std::string> output_of(const std::vector<std::string>& arguments) {
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    const pid_t pid = spawn(arguments, settings.work / "commands.log", -1, ends[1]);
    ::close(ends[1]);
    std::string out;
    char buffer[65536];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    const int status = reap(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// The scripted destination as a process: its standard input takes commands, its standard output
// is read line by line on a thread of its own.
class Destination {
  public:
    bool start(const fs::path& ca_out, const std::string& user, const std::string& password) {
        int to_server[2];
        int from_server[2];
        if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) return false;
        pid_ = spawn({settings.fake_server, "--ca-out", ca_out.string(), "--user", user, "--password",
                      password, "--mailbox", "Inbox:inbox", "--mailbox", "Sent:sent", "--mailbox",
                      "Archive:archive", "--already-exists"},
                     settings.work / "destination.log", to_server[0], from_server[1]);
        ::close(to_server[0]);
        ::close(from_server[1]);
        input_ = to_server[1];
        reader_ = std::thread([this, fd = from_server[0]] { read_lines(fd); });
        const auto first = next_line("origin ");
        if (!first) return false;
        const auto session = first->find(" session ");
        if (session == std::string::npos) return false;
        session_url_ = first->substr(session + 9);
        return true;
    }

    ~Destination() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) reap(pid_);
        if (reader_.joinable()) reader_.join();
    }

    [[nodiscard]] const std::string& session_url() const { return session_url_; }

    // Forgets the writes reported so far; first_write() then tells when the next one was.
    void mark() {
        std::lock_guard lock(mutex_);
        first_write_.reset();
    }
    std::optional<Clock::time_point> first_write() {
        std::lock_guard lock(mutex_);
        return first_write_;
    }

    // Arms the destination to kill `victim` right after its n-th write from now (0 disarms).
    bool arm(pid_t victim, int writes) {
        return command("kill " + std::to_string(victim) + " after " + std::to_string(writes), "armed")
            .has_value();
    }

    // Mailboxes, messages and import answers as the destination holds them now.
    std::optional<Value> dump() {
        auto line = command("dump", "dump ");
        if (!line) return std::nullopt;
        auto parsed = quorvane::json::from_text<Value>(std::string_view(*line).substr(5));
        if (!parsed) return std::nullopt;
        return *parsed;
    }

  private:
    std::optional<std::string> command(const std::string& text, std::string_view answer) {
        const std::string line = text + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return std::nullopt;
        return next_line(answer);
    }

    // The next line that starts with `prefix`; the write reports in between are passed over.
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
                if (!first_write_ && pending.starts_with("write ")) first_write_ = Clock::now();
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
    std::optional<Clock::time_point> first_write_;
    std::string session_url_;
};

// ---- the source ---------------------------------------------------------------------------------

// One message written into the source Maildir.
struct SourceMessage {
    std::string folder;   // as IMAP lists it ("INBOX", "Projects.2024")
    std::string flags;    // Maildir info letters ("FS"); empty for none
    bool recent = false;  // delivered into new/, so \Recent and unseen
};

std::string message_text(int n, std::mt19937& fill) {
    std::ostringstream out;
    out << "From: Sender " << n << " <sender" << n << "@source.test>\r\n"
        << "To: Alice <alice@localhost>\r\n"
        << "Subject: Message " << n << " of the crash test\r\n"
        << "Date: Mon, " << 1 + n % 28 << " Jan 2024 10:" << (10 + n % 50) << ":00 +0000\r\n"
        << "Message-ID: <crash-" << n << "@source.test>\r\n"
        << "MIME-Version: 1.0\r\n";
    // Bodies of a few hundred bytes to some tens of kilobytes; every tenth has an attachment.
    std::uniform_int_distribution<int> lines(5, 400);
    std::string body;
    for (int i = lines(fill); i > 0; --i)
        body +=
            "Line " + std::to_string(i) + " of message " + std::to_string(n) + ", some words to read.\r\n";
    if (n % 10 != 3) {
        out << "Content-Type: text/plain; charset=utf-8\r\n\r\n" << body;
        return out.str();
    }
    out << "Content-Type: multipart/mixed; boundary=\"b" << n << "\"\r\n\r\n"
        << "--b" << n << "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        << body << "--b" << n << "\r\nContent-Type: application/octet-stream\r\n"
        << "Content-Disposition: attachment; filename=\"data" << n << ".bin\"\r\n"
        << "Content-Transfer-Encoding: base64\r\n\r\n";
    std::uniform_int_distribution<int> letter(0, 63);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int row = 0; row < 3000; ++row) {
        for (int i = 0; i < 76; ++i)
            out << alphabet[static_cast<std::size_t>(letter(fill))];
        out << "\r\n";
    }
    out << "--b" << n << "--\r\n";
    return out.str();
}

// Adds to the user's Maildir (which holds a few messages in INBOX and Archive already): an inbox with unseen,
// seen, flagged and answered messages and some still recent, a nested folder pair and an archive. The content
// is fixed; the kill points are random.
void seed_source(const std::map<std::string, std::string>& peer) {
    const fs::path maildir = fs::path(peer.at("home")) / peer.at("user") / "Maildir";
    std::mt19937 fill(20240101);
    const std::vector<std::pair<std::string, int>> folders = {
        {"INBOX", 60}, {"Projects", 24}, {"Projects.2024", 16}, {"Archive", 20}};
    const std::vector<std::string> flag_sets = {"S", "", "FS", "RS", "S", "F"};
    int n = 0;
    for (const auto& [folder, count] : folders) {
        const fs::path dir = folder == "INBOX" ? maildir : maildir / ("." + folder);
        for (const char* sub : {"cur", "new", "tmp"})
            fs::create_directories(dir / sub);
        for (int i = 0; i < count; ++i, ++n) {
            const bool recent = folder == "INBOX" && i % 5 == 4;
            const std::string name =
                "17000" + std::to_string(10000 + n) + ".M" + std::to_string(n) + "P1.crash";
            const fs::path file =
                recent ? dir / "new" / name
                       : dir / "cur" /
                             (name + ":2," + flag_sets[static_cast<std::size_t>(n) % flag_sets.size()]);
            std::ofstream(file, std::ios::binary) << message_text(n, fill);
        }
    }
    std::ofstream(maildir / "subscriptions") << "Projects\nProjects.2024\nArchive\n";
    const std::string owner = peer.at("maildir_owner");
    EXPECT_TRUE(output_of({"chown", "-R", owner, maildir.string()})) << "chown " << owner;
}

// The source mailbox as an EXAMINE-only reader sees it (source_snapshot.py).
std::string source_snapshot(const std::map<std::string, std::string>& peer) {
    auto out = output_of({"python3", settings.snapshot_script, "localhost", peer.at("imaps_port"),
                          peer.at("user"), peer.at("password"), peer.at("ca")});
    EXPECT_TRUE(out) << read_file(settings.work / "commands.log");
    return out.value_or("");
}

// The program trusts only the system's store. In a mount namespace of this test's own, the
// system's bundle is replaced by one that also holds the test servers' CAs, for this process and
// every program it starts; nothing outside sees it.
bool trust_test_servers(const std::vector<std::string>& ca_files) {
    const fs::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    const fs::path bundle = settings.work / "ca-certificates.crt";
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

// ---- the journal, read beside the program -------------------------------------------------------

std::string journal_rows(std::string_view sql) {
    const fs::path path = settings.profile / "migration.db";
    if (!fs::exists(path)) return "error: no journal";
    auto connection =
        quorvane::sqlite::Connection::open(path.string(), quorvane::sqlite::OpenFlags{.read_only = true});
    if (!connection) return "error: " + connection.error().message;
    return quorvane::testing::sqlite_rows(*connection, sql);
}

std::string run_state() {
    return journal_rows("SELECT state||'/'||phase FROM runs");
}

// What the run has got to: its state, collections listed and items by state. Any change between
// two reads is a committed step of the run.
std::string journal_progress() {
    return journal_rows("SELECT state||' '||phase||' '||inventory_complete FROM runs") + "\n" +
           journal_rows("SELECT key||' '||coalesce(cursor,'')||' '||done FROM collections") + "\n" +
           journal_rows(
               "SELECT state||' '||count(*)||' '||total(target IS NOT NULL) FROM items GROUP BY state");
}

std::size_t verified_items() {
    const std::string rows = journal_rows("SELECT count(*) FROM items WHERE state='verified'");
    return rows.starts_with("error") ? 0 : std::stoul(rows);
}

// The destination messages that the journal's items name as theirs.
std::set<std::string> recorded_targets() {
    std::set<std::string> out;
    std::istringstream rows(
        journal_rows("SELECT target FROM items WHERE target IS NOT NULL AND kind='mail'"));
    for (std::string line; std::getline(rows, line);) {
        auto target = quorvane::json::from_text<Value>(line);
        EXPECT_TRUE(target) << line;
        if (target) out.insert(text_of((*target)["remote_id"]));
    }
    return out;
}

// Waits until no process holds the profile's lock (the program has gone).
bool profile_released() {
    for (int i = 0; i < 600; ++i) {
        const int fd = ::open((settings.profile / "migration.lock").c_str(), O_RDWR);
        if (fd < 0) return true;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Whether `pid` holds the flock on the profile's lock file, as the kernel's table of locks says.
// Trying the lock from here instead could take it just as the starting program asks for it, and the
// program would then refuse to run as a second instance.
bool holds_profile_lock(pid_t pid) {
    struct stat lock_file {};
    if (::stat((settings.profile / "migration.lock").c_str(), &lock_file) != 0) return false;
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

// Where every thread of `pid` stands, as gdb shows it; for a program that stopped making progress.
std::string thread_stacks(pid_t pid) {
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

// Waits until `program` holds its profile's lock: true then; false when it ended first (its status
// is then in `status`) or took longer than any start should.
bool profile_taken(pid_t program, std::optional<int>& status) {
    for (const auto deadline = Clock::now() + longest_start; Clock::now() < deadline;) {
        if (holds_profile_lock(program)) return true;
        status = ended(program);
        if (status) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string in_ms(Clock::duration span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) + " ms";
}

std::uint64_t pick_seed() {
    if (const char* given = std::getenv("QUORVANE_CRASH_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

// ---- the user's first session -------------------------------------------------------------------

// Signs in to both accounts and starts a migration of every source folder through the window, as the
// page does, then closes the window. The account ids, or a failure.
void first_session(const std::string& session_url, const std::map<std::string, std::string>& peer,
                   const std::map<std::string, std::string>& smtp, const std::string& destination_password) {
    std::string why;
    auto window = quorvane::e2e::Window::open(settings.program, why, settings.work / "webdriver.log");
    ASSERT_NE(window, nullptr) << why;
    ASSERT_TRUE(window->page_loaded()) << "the page never loaded\n" << read_file(window->log());
    const quorvane::e2e::WebDriver& page = window->driver();

    const Value destination = page.call(
        R"({"command":"account_add","args":{"settings":{"kind":"Vantrel","email":"dest@localhost",)"
        R"("display_name":"Destination","colour":"#2f6db5","sync_window":"All","endpoints":{)"
        R"("jmap_session_url":)" +
        quorvane::json::to_text(Value(session_url)) +
        R"(}},"credentials":{"Password":{"username":"dest","password":)" +
        quorvane::json::to_text(Value(destination_password)) + R"(}},"destination":true,"attemptId":null}})");
    ASSERT_EQ(text_of(destination["status"]), "ok") << quorvane::json::to_text(destination);
    const std::string target = text_of(destination["data"]["id"]);

    const Value source = page.call(
        R"({"command":"account_add","args":{"settings":{"kind":"Imap","email":"alice@localhost",)"
        R"("display_name":"Alice","colour":"#2f6db5","sync_window":"All","endpoints":{)"
        R"("smtp_url":"smtps://localhost:)" +
        smtp.at("smtps_port") + R"(","imap_url":"imaps://localhost:)" + peer.at("imaps_port") +
        R"("}},"credentials":{"Password":{"username":)" + quorvane::json::to_text(Value(peer.at("user"))) +
        R"(,"password":)" + quorvane::json::to_text(Value(peer.at("password"))) +
        R"(}},"destination":false,"attemptId":null}})");
    ASSERT_EQ(text_of(source["status"]), "ok") << quorvane::json::to_text(source);
    const std::string from = text_of(source["data"]["id"]);

    const Value catalog = page.call(R"({"command":"migration_catalog","args":{"source":")" + from +
                                    R"(","target":")" + target + R"("}})");
    ASSERT_EQ(text_of(catalog["status"]), "ok") << quorvane::json::to_text(catalog);
    Value::Array selections;
    for (const auto& collection : *catalog["data"]["collections"].as_array()) {
        if (text_of(collection["kind"]) != "mail") continue;
        selections.push_back(Value(Value::Object{{"key", collection["key"]}, {"target", Value(nullptr)}}));
    }
    ASSERT_EQ(selections.size(), 4U) << quorvane::json::to_text(catalog);
    const Value started =
        page.call(R"({"command":"migration_start","args":{"source":")" + from + R"(","target":")" + target +
                  R"(","selections":)" + quorvane::json::to_text(Value(std::move(selections))) + "}}");
    ASSERT_EQ(text_of(started["status"]), "ok") << quorvane::json::to_text(started);
    // The user closes the window while the run goes on, as the page's own close button does. The
    // program must end by itself: ending the WebDriver session would kill it instead, and would do
    // so only if the driver got to it before the driver itself was ended.
    const auto closing = Clock::now();
    // The script returns before the call is posted; its answer may still be lost with the window.
    const Value close_script(Value::Object{
        {"script", Value("const call = arguments[0];"
                         "setTimeout(() => window.webkit.messageHandlers.quorvane.postMessage(call), 0);"
                         "return true;")},
        {"args", Value(Value::Array{Value(R"({"command":"plugin:window|close"})")})}});
    (void)page.request("POST", "/session/" + page.session + "/execute/sync",
                       quorvane::json::to_text(close_script));
    const bool released = profile_released();
    std::cout << "first session: profile " << (released ? "released " : "still held ")
              << in_ms(Clock::now() - closing) << " after the window was closed" << std::endl;
    ASSERT_TRUE(released) << "the first session's program did not end after its window was closed";
    window.reset();
}

// ---- the test -----------------------------------------------------------------------------------

struct Kills {
    int timed = 0;
    int by_destination = 0;
    std::size_t between_import_and_record = 0;
    std::size_t answers_checked = 0;
    int rounds_with_progress = 0;
    // Timed kills after which the journal or the destination held more than before: the ones
    // that found the program at work rather than still starting.
    int timed_changing_journal = 0;
    int timed_changing_destination = 0;
    int timed_changing_either = 0;
};

TEST(ProgramCrash, KilledAgainAndAgainTheRunGoesOnByItselfAndCopiesEveryMessageOnceWithTheSourceUnchanged) {
    auto peer = quorvane::testing::read_peer_env("QUORVANE_PEER_DOVECOT");
    auto smtp = quorvane::testing::read_peer_env("QUORVANE_PEER_SMTP");
    ASSERT_TRUE(peer && smtp) << "run through run-program-crash.sh";
    seed_source(*peer);
    const std::string before = source_snapshot(*peer);
    ASSERT_FALSE(before.empty());
    std::size_t seeded = 0;
    for (std::size_t at = before.find("message "); at != std::string::npos;
         at = before.find("\nmessage ", at + 1))
        ++seeded;
    // Messages that nobody has seen yet carry \Recent; a session that opened a folder for writing
    // would take it away.
    ASSERT_NE(before.find("\\Recent"), std::string::npos) << before;

    Destination destination;
    const std::string destination_password = "dest-secret-" + std::to_string(::getpid());
    ASSERT_TRUE(destination.start(settings.work / "destination-ca.pem", "dest", destination_password))
        << read_file(settings.work / "destination.log");
    ASSERT_TRUE(trust_test_servers(
        {peer->at("ca"), smtp->at("ca"), (settings.work / "destination-ca.pem").string()}));

    ASSERT_NO_FATAL_FAILURE(first_session(destination.session_url(), *peer, *smtp, destination_password));
    EXPECT_EQ(source_snapshot(*peer), before) << "after the first session";

    const std::uint64_t seed_value = pick_seed();
    std::cout << "kill points from seed " << seed_value << " (QUORVANE_CRASH_SEED=" << seed_value
              << " replays them)" << std::endl;
    ::testing::Test::RecordProperty("crash_seed", std::to_string(seed_value));
    std::mt19937_64 prng(seed_value);
    std::uniform_real_distribution<double> share_of_copying(-0.5, 1.0);
    std::uniform_int_distribution<int> writes(1, most_writes);

    Kills kills;
    const fs::path log = settings.work / "program.log";
    bool finished_early = false;
    std::size_t verified_before = verified_items();
    std::string progress_before = journal_progress();
    // When the previous round's program wrote first and when it died, counted from its taking the lock.
    Clock::duration previous_first_write{};
    Clock::duration previous_work{};
    for (int round = 0; round < kill_rounds && !finished_early; ++round) {
        SCOPED_TRACE("kill round " + std::to_string(round));
        const bool timed = round % 2 == 1;
        destination.mark();
        const auto spawned = Clock::now();
        const pid_t program = spawn({settings.program}, log);
        ASSERT_GT(program, 0);
        std::optional<int> status;
        // Armed before the program can write anything: it takes the lock long before its first write.
        if (!timed) {
            ASSERT_TRUE(destination.arm(program, writes(prng)));
        }
        const bool locked = profile_taken(program, status);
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
                   << read_file(log) << stacks;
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
                if (!status && i % 100 == 99 && run_state() == "completed/finished") {
                    finished_early = true;
                    ::kill(program, SIGKILL);
                }
            }
            ASSERT_TRUE(destination.arm(program, 0));
            if (!status && !finished_early) {
                ::kill(program, SIGKILL);
                FAIL() << "the destination's writes stopped\n" << read_file(log);
            }
        }
        previous_work = Clock::now() - working_since;
        const auto first_write = destination.first_write();
        previous_first_write = first_write ? *first_write - working_since : Clock::duration::zero();
        if (!status) status = reap(program);
        ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "status " << *status << "\n"
                                                                          << read_file(log);
        if (!finished_early) ++(timed ? kills.timed : kills.by_destination);
        ASSERT_TRUE(profile_released());

        // The engine imports one message at a time and records each answer before anything else,
        // so of the answers given since the last kill at most one, the newest, can lack its record.
        const auto recorded = recorded_targets();
        const auto dumped = destination.dump();
        ASSERT_TRUE(dumped);
        const auto& answers = *(*dumped)["imports"].as_array();
        const std::string progress = journal_progress();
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
        std::size_t unrecorded = 0;
        for (std::size_t i = kills.answers_checked; i < answers.size(); ++i) {
            const std::string id = text_of(answers[i]["id"]);
            if (recorded.contains(id)) continue;
            ++unrecorded;
            EXPECT_EQ(i + 1, answers.size()) << id << " was left unrecorded by a later import";
        }
        ASSERT_LE(unrecorded, 1U);
        kills.between_import_and_record += unrecorded;
        kills.answers_checked = answers.size();

        const std::size_t verified_now = verified_items();
        if (verified_now > verified_before) ++kills.rounds_with_progress;
        verified_before = verified_now;
        ASSERT_EQ(source_snapshot(*peer), before) << "the source changed";
    }
    std::cout << "kills: " << kills.timed << " timed (" << kills.timed_changing_journal
              << " changing the journal, " << kills.timed_changing_destination
              << " changing the destination, " << kills.timed_changing_either << " either), "
              << kills.by_destination << " by the destination, " << kills.between_import_and_record
              << " between an import and its record; progress in " << kills.rounds_with_progress << " rounds"
              << std::endl;

    // The last start: nobody touches the program; the run must end by itself.
    const pid_t last = spawn({settings.program}, log);
    ASSERT_GT(last, 0);
    std::string state;
    for (int i = 0; i < 1200 && state != "completed/finished"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_FALSE(ended(last)) << read_file(log);
        state = run_state();
    }
    ::kill(last, SIGTERM);
    reap(last);
    ASSERT_EQ(state, "completed/finished")
        << journal_rows("SELECT state,detail FROM runs") << "\n"
        << journal_rows("SELECT key,state,error FROM items WHERE state!='verified'");

    // Every kind of kill happened, so the checks below say something about resuming there.
    EXPECT_EQ(kills.timed, kill_rounds / 2);
    EXPECT_EQ(kills.by_destination, kill_rounds / 2);
    EXPECT_GT(kills.rounds_with_progress, 0);
    EXPECT_GE(kills.timed_changing_either, fewest_timed_kills_changing_something);
    EXPECT_GT(kills.between_import_and_record, 0U);

    // The journal: every message verified, none failed.
    EXPECT_EQ(journal_rows("SELECT count(*),sum(state='verified'),sum(state='failed') FROM items"),
              std::to_string(seeded) + "|" + std::to_string(seeded) + "|0");

    // The destination: each source message once, in the mailbox matching its folder, with its flags.
    const auto dumped = destination.dump();
    ASSERT_TRUE(dumped);
    std::map<std::string, std::string> mailbox_name;
    std::map<std::string, std::string> mailbox_parent;
    for (const auto& m : *(*dumped)["mailboxes"].as_array()) {
        mailbox_name[text_of(m["id"])] = text_of(m["name"]);
        mailbox_parent[text_of(m["id"])] = text_of(m["parentId"]);
    }
    const auto path_of = [&](std::string id) {
        std::string path = mailbox_name[id];
        for (int depth = 0; !mailbox_parent[id].empty() && depth < 10; ++depth) {
            id = mailbox_parent[id];
            path = mailbox_name[id] + "/" + path;
        }
        return path;
    };
    std::multimap<std::string, const Value*> by_digest;
    for (const auto& m : *(*dumped)["messages"].as_array())
        by_digest.emplace(text_of(m["sha256"]), &m);
    const std::map<std::string, std::string> expected_path = {{"INBOX", "Inbox"},
                                                              {"Projects", "Projects"},
                                                              {"Projects.2024", "Projects/2024"},
                                                              {"Archive", "Archive"}};
    const std::map<std::string, std::string> keyword_of = {
        {"\\Seen", "$seen"}, {"\\Flagged", "$flagged"}, {"\\Answered", "$answered"}, {"\\Draft", "$draft"}};
    std::vector<std::string> wrong;
    std::size_t source_messages = 0;
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("message ")) continue;
        ++source_messages;
        std::istringstream words(line);
        std::string word, folder, uid, flags_text, digest;
        words >> word >> folder >> uid;
        std::getline(words, flags_text, '(');
        std::getline(words, flags_text, ')');
        std::set<std::string> keywords;
        std::istringstream flag_words(flags_text);
        for (std::string flag; flag_words >> flag;)
            if (keyword_of.contains(flag)) keywords.insert(keyword_of.at(flag));
        digest = line.substr(line.rfind(' ') + 1);
        const auto [first, end] = by_digest.equal_range(digest);
        std::string got = std::to_string(std::distance(first, end)) + " copies";
        if (first != end) {
            const Value& copy = *first->second;
            std::string paths;
            for (const auto& id : *copy["mailboxIds"].as_array())
                paths += (paths.empty() ? "" : ",") + path_of(text_of(id));
            std::set<std::string> held;
            for (const auto& k : *copy["keywords"].as_array())
                held.insert(text_of(k));
            got += " in " + paths + (held == keywords ? " with its flags" : " with other flags");
        }
        const std::string want = "1 copies in " + expected_path.at(folder) + " with its flags";
        if (got != want) wrong.push_back(folder + " " + uid + ": " + got + " (want " + want + ")");
    }
    EXPECT_EQ(source_messages, seeded);
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ((*dumped)["messages"].as_array()->size(), seeded);
    // Only a kill between an import and its record may make the program ask again for a message the
    // destination holds; asking again after any other restart is a duplicate the destination hid.
    const auto& answers = *(*dumped)["imports"].as_array();
    const auto again = std::count_if(answers.begin(), answers.end(), [](const Value& a) {
        return a["alreadyPresent"].as_bool().value_or(false);
    });
    EXPECT_LE(static_cast<std::size_t>(again), kills.between_import_and_record);
    const auto recorded = recorded_targets();
    for (const auto& answer : answers)
        EXPECT_TRUE(recorded.contains(text_of(answer["id"]))) << text_of(answer["id"]) << " is unrecorded";

    // The source reads exactly as before.
    EXPECT_EQ(source_snapshot(*peer), before);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--program=")) settings.program = argument.substr(10);
        if (argument.starts_with("--fake-server=")) settings.fake_server = argument.substr(14);
        if (argument.starts_with("--snapshot=")) settings.snapshot_script = argument.substr(11);
        if (argument.starts_with("--work=")) settings.work = argument.substr(7);
        if (argument.starts_with("--profile=")) settings.profile = argument.substr(10);
    }
    if (settings.program.empty() || settings.fake_server.empty() || settings.snapshot_script.empty() ||
        settings.work.empty() || settings.profile.empty()) {
        std::fprintf(stderr,
                     "usage: program_crash_test --program=PATH --fake-server=PATH --snapshot=PATH --work=DIR "
                     "--profile=DIR\n");
        return 2;
    }
    const int failed = RUN_ALL_TESTS();
    curl_global_cleanup();
    return failed;
}
