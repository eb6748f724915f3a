// The whole migration of a mailbox from Dovecot on loopback into the scripted JMAP server, through
// the migration engine with the real IMAP and workspace providers in this one process (no window):
// inventory, import, verification and the journal, as the program runs them. The baseline is mbsync
// (isync) pulling the same mailbox into an empty Maildir over the same TLS port; both run in this one
// program and the ratio is printed, with the peak resident memory of the migration alone (the
// seeding before it is not counted; mbsync runs as a child).
//
// The mailbox: QUORVANE_BENCH_MESSAGES messages (10,000 by default) over INBOX, Archive and
// Projects, mostly a few kilobytes with some tens to hundreds of kilobytes, and one message in 2,000
// carrying a 10 MB attachment: about 200 MB at 10,000. Dovecot is started by tests/peers/dovecot.sh
// into a temporary state folder, tuned as dovecot_mode.hpp says (as the other mail benchmarks run
// it; with Dovecot's defaults every session that reads a message of these seeded folders rescans the
// whole folder, about 20 ms at 10,000 messages), and the mailbox is written straight into its
// Maildir; the scripted server runs as a process of its own (its store is not our memory). Every
// message is read once before the runs, so that none of them pays for Dovecot's first pass over the
// fresh folders.
// bench/run-migration-bench.sh runs this at several sizes and once more with 20 ms of added latency;
// QUORVANE_BENCH_LABEL names such a run in the printed line. The latency comes from a network
// namespace whose loopback carries a netem delay where the kernel has netem; where it has not,
// QUORVANE_BENCH_DELAY_MS makes every connection (ours and mbsync's, to both servers) go through a
// relay in this process that holds each chunk that many milliseconds in each direction, as the netem
// delay on loopback does.
//
// The same mailbox is then copied once more by a mail transfer job (the desktop core's copy of messages
// between two accounts) into a mailbox of its own on the same scripted server, and its rate is printed
// beside the migration's, with the ratio and the job's own peak resident memory.
//
// Beside the times it prints what each migrated message cost, for ours and for mbsync's pull: the
// sign-ins Dovecot logged (each one a TCP connection and a TLS handshake), the IMAP commands Dovecot
// finished by name with its time running them (from its statistics service), the destination's
// connections and HTTP requests, and the requests by what they asked: each JMAP method call, the
// uploads and the downloads (counted by the scripted server), the journal's syncs (SQLite's xSync
// calls, counted by a wrapping VFS) and the CPU time of this process (or mbsync), of Dovecot (its
// master, the processes it ended and those still running) and of the scripted server, with the
// machine's load average beside each run's time. QUORVANE_BENCH_OFF turns levers of the migration's
// speed off one at a time (migration_levers.hpp), so that each is measured on its own.

#include <quorvane/imap/mailbox.hpp>
#include <quorvane/imap/provider.hpp>
#include <quorvane/imap/session.hpp>
#include <quorvane/jmap/answers.hpp>
#include <quorvane/jmap/mail.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/jmap/transport.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/migration/catalog.hpp>
#include <quorvane/migration/engine.hpp>
#include <quorvane/migration/journal.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/jobs.hpp>
#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote_folders.hpp>
#include <quorvane/store/server_delta.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/testing/build_path.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/sqlite_syncs.hpp>
#include <quorvane/transfer/run.hpp>

#include <benchmark/benchmark.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dovecot_peer.hpp"
#include "mbsync_pull.hpp"
#include "migration_levers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

const int message_count = [] {
    const char* text = std::getenv("QUORVANE_BENCH_MESSAGES");
    return text ? std::atoi(text) : 10'000;
}();
const std::string label = [] {
    const char* text = std::getenv("QUORVANE_BENCH_LABEL");
    return text ? std::string(text) : std::string("no added latency");
}();
const int delay_ms = [] {
    const char* text = std::getenv("QUORVANE_BENCH_DELAY_MS");
    return text ? std::atoi(text) : 0;
}();
const bench::Levers levers = bench::Levers::from_environment();
constexpr std::size_t attachment_bytes = 10 * 1024 * 1024;

// The one-minute load average, from /proc/loadavg: the machine's other work beside each figure.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double one_minute = -1;
    in >> one_minute;
    return one_minute;
}

// A TCP relay on loopback that delivers every chunk it reads `delay` after it arrived, in order,
// in each direction: the latency a delayed link adds, without the kernel's netem.
class DelayRelay {
  public:
    DelayRelay(std::uint16_t upstream, std::chrono::milliseconds delay) : upstream_(upstream), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            std::abort();
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        std::thread([this] { accept_loop(); }).detach();
    }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    struct Pipe {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;  // empty: end
    };

    void accept_loop() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(upstream_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            auto both = std::make_shared<std::pair<int, int>>(client, server);
            auto ended = std::make_shared<std::atomic<int>>(0);
            for (const auto& [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
                auto pipe = std::make_shared<Pipe>();
                std::thread([from, pipe, delay = delay_] {
                    char buffer[65536];
                    for (;;) {
                        const ssize_t got = ::read(from, buffer, sizeof buffer);
                        std::lock_guard lock(pipe->mutex);
                        pipe->chunks.emplace_back(
                            std::chrono::steady_clock::now() + delay,
                            got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string());
                        pipe->ready.notify_one();
                        if (got <= 0) return;
                    }
                }).detach();
                std::thread([to, pipe, both, ended] {
                    for (;;) {
                        std::unique_lock lock(pipe->mutex);
                        pipe->ready.wait(lock, [&] { return !pipe->chunks.empty(); });
                        auto [due, bytes] = std::move(pipe->chunks.front());
                        pipe->chunks.pop_front();
                        lock.unlock();
                        std::this_thread::sleep_until(due);
                        if (bytes.empty()) break;
                        for (std::size_t sent = 0; sent < bytes.size();) {
                            const ssize_t put =
                                ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                            if (put <= 0) break;
                            sent += static_cast<std::size_t>(put);
                        }
                    }
                    ::shutdown(to, SHUT_WR);
                    // The second direction to end closes both sockets.
                    if (++*ended == 2) {
                        ::close(both->first);
                        ::close(both->second);
                    }
                }).detach();
            }
        }
    }

    std::uint16_t upstream_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
};

// The port a client uses for a server on `port`: a delaying relay's when a delay is asked for.
std::uint16_t reach(std::uint16_t port) {
    if (delay_ms <= 0) return port;
    static std::map<std::uint16_t, std::unique_ptr<DelayRelay>> relays;
    auto& relay = relays[port];
    if (!relay) relay = std::make_unique<DelayRelay>(port, std::chrono::milliseconds(delay_ms));
    return relay->port();
}

// A message of about `size` bytes: ordinary headers, text lines, and when `attachment` a base64
// part of that many bytes.
std::string message_text(int n, std::size_t size, std::size_t attachment) {
    std::string m = "From: Sender " + std::to_string(n % 97) + " <sender" + std::to_string(n % 97) +
                    "@bench.test>\r\nTo: Carol <carol@localhost>\r\nSubject: Migration bench message " +
                    std::to_string(n) +
                    "\r\nDate: Tue, 14 Nov 2023 09:30:00 +0100\r\nMessage-ID: <migration" +
                    std::to_string(n) + "@bench.test>\r\nMIME-Version: 1.0\r\n";
    const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    // Text lines up to `size` bytes in all, the last one cut to fit: a message is as long as drawn,
    // not a whole number of lines. Whole lines would give thousands of messages the same few
    // lengths, and the destination's duplicate probe as many candidates to read back, far more than
    // a real folder gives it.
    const std::size_t fixed = m.size() + plain.size();
    std::string body;
    while (body.size() + fixed < size) {
        const std::size_t room = size - fixed - body.size();
        std::string line =
            "A line of an ordinary message body, number " + std::to_string(body.size()) + ".\r\n";
        if (line.size() > room && room >= 2) line = std::string(room - 2, '.') + "\r\n";
        if (line.size() > room) line = " ";  // one byte left: the last line grows by it
        if (line == " ") {
            body.insert(body.size() - 2, line);
        } else {
            body += line;
        }
    }
    if (attachment == 0) return m + plain + body;
    m +=
        "Content-Type: multipart/mixed; boundary=\"part\"\r\n\r\n--part\r\nContent-Type: text/plain\r\n\r\n" +
        body +
        "--part\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"large.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const std::string line =
        "QmVuY2ggYXR0YWNobWVudCBkYXRhIHRoYXQgcmVwZWF0cyBmb3IgdGhlIHdob2xlIHBhcnQuLi4u\r\n";
    m.reserve(m.size() + attachment + 64);
    for (std::size_t written = 0; written < attachment; written += line.size())
        m += line;
    return m + "--part--\r\n";
}

struct Peer : bench::DovecotPeer {
    std::uint64_t mailbox_bytes = 0;

    Peer() : DovecotPeer("migration-bench") {
        seed();
        read_once();
        // Writing the mailbox leaves tens of megabytes of freed heap that the allocator keeps; hand it
        // back so that the migration's peak resident memory is the migration's own.
        ::malloc_trim(0);
    }

    // Sizes drawn from a fixed generator: three in four messages of 2 to 10 KB, about one in five
    // of 10 to 40 KB, the rest up to 200 KB, and one in 2,000 with a 10 MB attachment.
    void seed() {
        const std::vector<fs::path> folders = {maildir(), maildir() / ".Archive", maildir() / ".Projects"};
        for (const auto& dir : folders)
            make_folder(dir);
        std::ofstream(maildir() / "subscriptions") << "Archive\nProjects\n";
        std::mt19937 sizes(2023);
        std::uniform_int_distribution<int> percent(0, 99);
        for (int i = 0; i < message_count; ++i) {
            const int p = percent(sizes);
            const std::size_t size = p < 75 ? std::uniform_int_distribution<std::size_t>(2'000, 10'000)(sizes)
                                     : p < 97
                                         ? std::uniform_int_distribution<std::size_t>(10'000, 40'000)(sizes)
                                         : std::uniform_int_distribution<std::size_t>(40'000, 200'000)(sizes);
            const std::size_t attachment = i % 2000 == 7 ? attachment_bytes : 0;
            const std::string m = message_text(i, size, attachment);
            write_message(folders[i % 20 < 12 ? 0 : i % 20 < 17 ? 1 : 2], i, m, i % 3 ? "S" : "");
            mailbox_bytes += m.size();
        }
    }

    // Dovecot fills its index and caches for freshly written folders as a client first reads them,
    // and whichever run came first would pay for that on behalf of the others (at 10,000 messages the
    // floor ran 148 s on the fresh folders, 141 s right after another run in the same process). Every
    // message is read once here, in ascending order as a client walking a folder reads it, before
    // any run is timed.
    void read_once();
};

Peer& peer() {
    static Peer p;
    return p;
}

// The destination mailbox of the mail transfer job (M3 on the scripted server), apart from the
// migration's folders so that neither finds the other's copies.
constexpr const char* transfer_mailbox = "Transfer";

// The scripted destination in a process of its own, quiet, until this program ends.
struct Destination {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string session_url;
    std::string ca_pem;

    Destination() {
        const fs::path ca = peer().state / "destination-ca.pem";
        const std::string server = quorvane::testing::beside_executable(QUORVANE_FAKE_JMAP_SERVER).string();
        int to_server[2];
        int from_server[2];
        if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(to_server[0], STDIN_FILENO);
            ::dup2(from_server[1], STDOUT_FILENO);
            ::execl(server.c_str(), server.c_str(), "--ca-out", ca.c_str(), "--quiet", "--mailbox",
                    "Inbox:inbox", "--mailbox", "Archive:archive", "--mailbox", transfer_mailbox, nullptr);
            ::_exit(127);
        }
        ::close(to_server[0]);
        ::close(from_server[1]);
        input = to_server[1];
        output = from_server[0];
        const std::string line = read_line();
        const auto at = line.find(" session ");
        if (at == std::string::npos) std::abort();
        session_url = line.substr(at + 9);
        if (delay_ms > 0) {
            // Every URL of the session names the relay, so that each request takes the delayed path.
            const auto colon = session_url.rfind(':');
            const auto slash = session_url.find('/', colon);
            const auto port =
                static_cast<std::uint16_t>(std::stoi(session_url.substr(colon + 1, slash - colon - 1)));
            const std::string origin = "https://localhost:" + std::to_string(reach(port));
            if (ask("origin " + origin) != "origin " + origin) std::abort();
            session_url = origin + session_url.substr(slash);
        }
        std::ifstream in(ca, std::ios::binary);
        ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ~Destination() {
        ::close(input);
        ::close(output);
        ::waitpid(pid, nullptr, 0);
    }

    // The next line the server writes on its control pipe.
    [[nodiscard]] std::string read_line() const {
        std::string line;
        char c = 0;
        while (::read(output, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // The server's one-line answer to `command`.
    [[nodiscard]] std::string ask(std::string_view command) const {
        const std::string written = std::string(command) + "\n";
        if (::write(input, written.data(), written.size()) != static_cast<ssize_t>(written.size()))
            std::abort();
        return read_line();
    }

    // The requests the server received so far by what they asked for: each JMAP method call by its
    // name, "api" for the API requests that carried them, "upload", "download", "session", "other".
    [[nodiscard]] std::map<std::string, std::uint64_t> methods() const {
        std::istringstream words(ask("methods"));
        std::string word;
        if (!(words >> word) || word != "methods") std::abort();
        std::map<std::string, std::uint64_t> counts;
        while (words >> word) {
            const auto equals = word.rfind('=');
            if (equals == std::string::npos) std::abort();
            counts[word.substr(0, equals)] = std::stoull(word.substr(equals + 1));
        }
        return counts;
    }

    // The connections the server accepted and the requests it received so far.
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> counts() const {
        std::istringstream words(ask("counts"));
        std::string word;
        std::uint64_t connections = 0;
        std::uint64_t requests = 0;
        if (!(words >> word >> connections >> requests) || word != "counts") std::abort();
        return {connections, requests};
    }
};

// CPU seconds (user and system) of process `pid` from /proc/<pid>/stat; with `reaped`, also of the
// children it has waited for. Zero for a process that is gone.
double cpu_seconds(pid_t pid, bool reaped = false) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;)
        f.push_back(word);
    // f[0] is field 3 of proc(5) (state); utime, stime, cutime and cstime are fields 14 to 17.
    if (f.size() < 15) return 0;
    double ticks = std::stod(f[11]) + std::stod(f[12]);
    if (reaped) ticks += std::stod(f[13]) + std::stod(f[14]);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return static_cast<pid_t>(parent);
}

// Dovecot's CPU: its master with the processes it has ended, and every process of it still running
// (login, auth, mail processes).
double dovecot_cpu_seconds() {
    std::ifstream in(peer().state / "dovecot" / "run" / "master.pid");
    pid_t master = 0;
    in >> master;
    if (master <= 0) return 0;
    double total = cpu_seconds(master, true);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid != master && parent_of(pid) == master) total += cpu_seconds(pid, true);
    }
    return total;
}

// The sign-ins Dovecot has logged so far.
std::uint64_t dovecot_sign_ins() {
    std::ifstream log(peer().state / "dovecot" / "dovecot.log");
    std::uint64_t count = 0;
    for (std::string line; std::getline(log, line);)
        // "imap-login: Info: Login: user=<...>", one line per session signed in.
        count += line.find("imap-login: ") != std::string::npos && line.find(" Login: ") != std::string::npos;
    return count;
}

// The CPU of the children this process has waited for, those that read Dovecot's statistics left out.
double reader_cpu = 0;

double reaped_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double children_cpu_seconds() {
    return reaped_cpu_seconds() - reader_cpu;
}

// Dovecot's IMAP commands so far; the reading's own process is not counted as a client's CPU.
std::map<std::string, bench::DovecotPeer::CommandStats> imap_commands() {
    const double before = reaped_cpu_seconds();
    auto stats = peer().command_stats();
    reader_cpu += reaped_cpu_seconds() - before;
    return stats;
}

// What a migration (or a pull) has cost so far; the difference of two is one run's cost.
struct Costs {
    double seconds = 0;
    double client_cpu = 0;  // this process, or mbsync (our children)
    double dovecot_cpu = 0;
    double destination_cpu = 0;
    std::uint64_t sign_ins = 0;
    std::uint64_t destination_connections = 0;
    std::uint64_t destination_requests = 0;
    std::uint64_t syncs = 0;
    std::map<std::string, bench::DovecotPeer::CommandStats> imap;  // by command name
    std::map<std::string, std::uint64_t> requests;                 // by method, as Destination::methods

    Costs operator-(const Costs& o) const {
        Costs d{seconds - o.seconds,
                client_cpu - o.client_cpu,
                dovecot_cpu - o.dovecot_cpu,
                destination_cpu - o.destination_cpu,
                sign_ins - o.sign_ins,
                destination_connections - o.destination_connections,
                destination_requests - o.destination_requests,
                syncs - o.syncs,
                {},
                {}};
        for (const auto& [name, stats] : imap) {
            const auto earlier = o.imap.find(name);
            const auto was = earlier == o.imap.end() ? bench::DovecotPeer::CommandStats{} : earlier->second;
            if (stats.count != was.count)
                d.imap[name] = {stats.count - was.count, stats.microseconds - was.microseconds};
        }
        for (const auto& [name, count] : requests) {
            const auto earlier = o.requests.find(name);
            const std::uint64_t was = earlier == o.requests.end() ? 0 : earlier->second;
            if (count != was) d.requests[name] = count - was;
        }
        return d;
    }
};

Costs costs_now(const Destination* destination, bool client_is_child) {
    Costs c;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    c.client_cpu = client_is_child ? children_cpu_seconds() : cpu_seconds(::getpid());
    c.dovecot_cpu = dovecot_cpu_seconds();
    c.sign_ins = dovecot_sign_ins();
    c.syncs = quorvane::testing::SqliteSyncs::install().count();
    c.imap = imap_commands();
    if (destination != nullptr) {
        c.destination_cpu = cpu_seconds(destination->pid);
        std::tie(c.destination_connections, c.destination_requests) = destination->counts();
        c.requests = destination->methods();
    }
    return c;
}

// The peak resident set since the last reset, from the kernel's high-water mark.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double ours_seconds = 0;
double transfer_seconds = 0;
long transfer_peak_kib = 0;
Costs transfer_costs;
double mbsync_seconds = 0;
double floor_seconds = 0;
// The one-minute load average when each run started and when it ended.
std::pair<double, double> ours_load;
std::pair<double, double> mbsync_load;
std::pair<double, double> floor_load;
long ours_peak_kib = 0;
Costs ours_costs;
Costs mbsync_costs;
Costs floor_costs;

// The workspace provider of the scripted destination, with the settings that connect it.
std::pair<std::shared_ptr<jmap::JmapProvider>, contracts::AccountSettings> destination_account(
    rt::Runtime& runtime, const Destination& destination, contracts::LocalId id) {
    jmap::transport::ClientOptions options;
    options.trust_anchors = tls::TrustAnchors::only(destination.ca_pem);
    contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                        .email = "user@localhost",
                                        .display_name = "user",
                                        .colour = "#000000",
                                        .sync_window = contracts::SyncWindow::All{},
                                        .endpoints = {{"jmap_session_url", destination.session_url}}};
    return {jmap::JmapProvider::create(id, runtime.executor(), options), std::move(settings)};
}

// Carol's mailbox on Dovecot as an IMAP account and the scripted destination's account, both connected;
// both null when either cannot connect.
std::pair<std::shared_ptr<imap::ImapProvider>, std::shared_ptr<jmap::JmapProvider>> connect_accounts(
    rt::Runtime& runtime, const Destination& destination, contracts::LocalId source_id,
    contracts::LocalId target_id) {
    auto& p = peer();
    auto source =
        imap::ImapProvider::create(source_id, {.trust_anchors = tls::TrustAnchors::only(p.env.ca_pem)});
    contracts::AccountSettings source_settings{.kind = contracts::AccountKind::Imap,
                                               .email = "carol@localhost",
                                               .sync_window = contracts::SyncWindow::All{}};
    source_settings.endpoints = {
        {"imap_url", "imaps://localhost:" + std::to_string(reach(p.env.port("imaps_port")))},
        {"smtp_url", "smtps://localhost:1"}};
    auto [target, target_settings] = destination_account(runtime, destination, target_id);
    auto source_up = runtime.block_on(source->connect(
        source_settings,
        contracts::Credentials::Password{contracts::SecretString(p.env.values.at("user3")),
                                         contracts::SecretString(p.env.values.at("password3"))}));
    auto target_up = runtime.block_on(target->connect(
        target_settings, contracts::Credentials::Password{contracts::SecretString("user"),
                                                          contracts::SecretString("secret")}));
    if (!source_up || !target_up) return {nullptr, nullptr};
    return {std::move(source), std::move(target)};
}

void BM_OursWholeMigration(benchmark::State& state) {
    auto& p = peer();
    // Before the journal opens: its connection's syncs are counted (and all made, with that lever off).
    (void)quorvane::testing::SqliteSyncs::install();
    if (!levers.one_sync) bench::sync_every_commit();
    Destination destination;
    for (auto _ : state) {
        rt::Runtime runtime{2, 2};
        reset_peak_rss();
        const auto source_id = *contracts::LocalId::from_row_id(1);
        const auto target_id = *contracts::LocalId::from_row_id(2);
        const Costs before = costs_now(&destination, false);
        ours_load.first = load_average();
        const auto start = std::chrono::steady_clock::now();
        auto [source, target] = connect_accounts(runtime, destination, source_id, target_id);
        if (!source || !target) {
            state.SkipWithError("cannot connect the accounts");
            return;
        }
        auto journal = migration::journal::Journal::open((p.state / "migration.db").string());
        if (!journal) std::abort();
        auto catalog = runtime.block_on(migration::catalog::build(source, target));
        if (!catalog) {
            state.SkipWithError(("catalog: " + catalog.error().message()).c_str());
            return;
        }
        migration::Plan plan{source_id, target_id, "carol@localhost", "user@localhost", {}};
        for (const auto& c : catalog->collections) {
            if (c.kind == migration::model::DataKind::Mail) plan.collections.push_back(c);
        }
        auto run = runtime.block_on(migration::journal::start_run(*journal, std::move(plan)));
        if (!run) std::abort();
        std::shared_ptr<contracts::Provider> destination_of_engine = target;
        if (!levers.parse_once)
            destination_of_engine = std::make_shared<bench::RecheckingDestination>(target);
        migration::EngineContext context{
            .journal = *journal, .source = source, .destination = destination_of_engine, .clock = nullptr};
        // The run task's loop: step until the run ends, waiting out any retry time.
        for (int turn = 0; turn < 10'000; ++turn) {
            auto stepped = runtime.block_on(migration::engine_step(context, *run));
            auto now = runtime.block_on(migration::journal::run_state(*journal, *run));
            if (!now) std::abort();
            if (now->state != "running" && now->state != "waiting") break;
            if (!stepped || now->state == "waiting")
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ours_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ours_load.second = load_average();
        ours_peak_kib = peak_rss_kib();
        ours_costs = costs_now(&destination, false) - before;
        auto view = runtime.block_on(migration::journal::run_view(*journal, *run));
        if (!view || view->state != "completed" ||
            view->counts.verified != static_cast<std::uint64_t>(message_count)) {
            state.SkipWithError("the migration did not verify every message");
            return;
        }
        state.counters["messages_per_s"] = message_count / ours_seconds;
        state.counters["MB_per_s"] = p.mailbox_bytes / ours_seconds / 1e6;
        state.counters["peak_rss_MiB"] = ours_peak_kib / 1024.0;
    }
}

// The mail transfer job of the same mailbox into the destination's transfer mailbox, as the desktop
// core stores one: both accounts, their folders and the source's messages recorded in a fresh store
// (the source synchronised as the account runner would), then the jobs with one pending item per
// message, each message held by its job: a job holds at most max_transfer_sources messages, so the
// mailbox takes several, in message order. Answers the jobs' ids; aborts when the set-up fails.
std::vector<contracts::LocalId> prepare_transfer_jobs(rt::Runtime& runtime, const store::Store& store,
                                                      contracts::Provider& source,
                                                      contracts::LocalId source_id,
                                                      contracts::Provider& target,
                                                      contracts::LocalId target_id) {
    const auto execute = [&store](const std::string& sql) {
        auto connection = store.write_connection();
        if (!connection || !(*connection)->execute_batch(sql)) std::abort();
    };
    std::string accounts;
    for (const auto& [account, kind, kind_text] :
         {std::tuple{source_id, contracts::AccountKind::Imap, "imap"},
          std::tuple{target_id, contracts::AccountKind::Vantrel, "vantrel"}}) {
        const contracts::AccountSettings settings{.kind = kind,
                                                  .email = "carol@localhost",
                                                  .display_name = "Carol",
                                                  .colour = "#000000",
                                                  .sync_window = contracts::SyncWindow::All{}};
        accounts +=
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES(" +
            account.to_string() + ",'" + kind_text + "','Carol','carol@localhost','#000000','" +
            store::records::to_json(settings) + "',0);";
    }
    execute(accounts);
    std::vector<store::folders::Folder> sources;
    std::optional<store::folders::Folder> destination;
    for (const auto& [provider, account] : {std::pair{&source, source_id}, std::pair{&target, target_id}}) {
        auto listed = runtime.block_on(provider->mail()->list_folders());
        if (!listed) std::abort();
        auto recorded = store::remote::upsert_remote_folders(store, account, *listed);
        if (!recorded) std::abort();
        for (const auto& folder : *recorded) {
            if (provider == &target && folder.name == transfer_mailbox) destination = folder;
            if (provider == &source) sources.push_back(folder);
        }
    }
    if (!destination) std::abort();
    std::vector<store::remote::FolderDeltaEntry> entries;
    for (const auto& folder : sources) {
        const contracts::RemoteRef remote{folder.account_id, folder.remote_id, std::nullopt};
        auto batch =
            runtime.block_on(source.mail()->sync_folder(remote, std::nullopt, contracts::SyncWindow::All{}));
        if (!batch) std::abort();
        entries.push_back(
            {.delta = {.envelopes = std::move(batch->envelopes), .sync_token = batch->checkpoint},
             .folder_id = folder.id,
             .base_token = std::nullopt});
    }
    if (!store::remote::apply_server_delta(store, source_id, entries, true, std::nullopt, false))
        std::abort();

    std::vector<contracts::LocalId> messages;
    {
        auto connection = store.read_connection();
        if (!connection) std::abort();
        auto listed = (*connection)
                          ->prepare("SELECT id FROM messages WHERE account_id=" + source_id.to_string() +
                                    " ORDER BY id");
        if (!listed) std::abort();
        for (auto row = listed->step(); row && *row; row = listed->step())
            messages.push_back(*contracts::LocalId::from_row_id(*listed->int64(0)));
    }
    if (messages.size() != static_cast<std::size_t>(message_count)) std::abort();
    const contracts::RemoteRef target_folder{target_id, destination->remote_id, std::nullopt};
    std::string folder_ids;
    for (const auto& folder : sources)
        folder_ids += (folder_ids.empty() ? "\"" : ",\"") + folder.id.to_string() + "\"";
    const auto scope = [](contracts::LocalId account, const std::string& ids) {
        return "{\"account_id\":\"" + account.to_string() + "\",\"folder_ids\":[" + ids +
               "],\"calendar_ids\":[],\"addressbook_ids\":[],\"recursive\":false}";
    };
    std::vector<contracts::LocalId> jobs;
    for (std::size_t first = 0; first < messages.size(); first += contracts::max_transfer_sources) {
        const std::string job = std::to_string(jobs.size() + 1);
        contracts::TransferPlan plan{.version = 1, .target = target_folder, .sources = {}};
        std::string items;
        for (std::size_t index = first;
             index < std::min(messages.size(), first + contracts::max_transfer_sources); ++index) {
            const auto message = messages[index];
            auto found = store::message_rows::message_row(store, message);
            if (!found) std::abort();
            plan.sources.push_back(contracts::TransferSource{
                .subject = found->subject,
                .id = message,
                .remote = {found->account_id, found->remote_id, found->remote_rev},
                .folder_id = found->folder_id,
                .size = found->size,
                .cached = std::nullopt,
                .meta = {.received_at = found->received_at,
                         .flags = found->flags,
                         .keywords = {found->keywords.begin(), found->keywords.end()}}});
            items += "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id) VALUES(" + job + "," +
                     std::to_string(plan.sources.size() - 1) + ",'message'," + message.to_string() + "," +
                     destination->id.to_string() + ");UPDATE messages SET in_flight_job_id=" + job +
                     " WHERE id=" + message.to_string() + ";";
        }
        execute(
            "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,created_at,updated_at) "
            "VALUES(" +
            job + ",'\"CopyMessages\"','" + scope(source_id, folder_ids) + "','" +
            scope(target_id, "\"" + destination->id.to_string() + "\"") + "','" +
            store::records::to_json(plan) + "','queued',0,0);" + items);
        jobs.push_back(*contracts::LocalId::from_row_id(static_cast<std::int64_t>(jobs.size() + 1)));
    }
    return jobs;
}

// The same mailbox copied by mail transfer jobs, one after the other as the core's transfer gate runs
// them, into the destination's transfer mailbox, after the
// migration above, on the same accounts and servers: messages per second and the peak resident memory
// of the jobs' runs alone (the store's set-up before them is not counted).
void BM_MailTransfer(benchmark::State& state) {
    auto& p = peer();
    Destination destination;
    for (auto _ : state) {
        rt::Runtime runtime{2, 2};
        const auto source_id = *contracts::LocalId::from_row_id(1);
        const auto target_id = *contracts::LocalId::from_row_id(2);
        auto [imap_source, jmap_target] = connect_accounts(runtime, destination, source_id, target_id);
        if (!imap_source || !jmap_target) {
            state.SkipWithError("cannot connect the accounts");
            return;
        }
        std::shared_ptr<contracts::Provider> source = imap_source;
        std::shared_ptr<contracts::Provider> target = jmap_target;
        const fs::path profile = p.state / "transfer-profile";
        fs::remove_all(profile);
        auto store = store::Store::open(profile);
        if (!store) std::abort();
        const auto jobs = prepare_transfer_jobs(runtime, *store, *source, source_id, *target, target_id);
        ::malloc_trim(0);
        reset_peak_rss();
        const Costs before = costs_now(&destination, false);
        const auto start = std::chrono::steady_clock::now();
        std::string failure;
        std::uint64_t copied = 0;
        for (const auto job : jobs) {
            auto ran = runtime.block_on(transfer::run_transfer(*store, source, target, job));
            auto ended = store::records::job(*store, job);
            if (!ran)
                failure = "transfer: " + ran.error().diagnostic();
            else if (!ended || ended->state != store::records::JobState::done || ended->error)
                failure = "a transfer job did not end done";
            if (!failure.empty()) break;
            copied += ended->done;
        }
        transfer_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        transfer_peak_kib = peak_rss_kib();
        transfer_costs = costs_now(&destination, false) - before;
        if (failure.empty() && copied != static_cast<std::uint64_t>(message_count))
            failure = "the transfer jobs did not copy every message";
        if (!failure.empty()) {
            transfer_seconds = 0;
            state.SkipWithError(failure.c_str());
            return;
        }
        state.counters["messages_per_s"] = message_count / transfer_seconds;
        state.counters["MB_per_s"] = p.mailbox_bytes / transfer_seconds / 1e6;
        state.counters["peak_rss_MiB"] = transfer_peak_kib / 1024.0;
    }
}

void BM_MbsyncPull(benchmark::State& state) {
    auto& p = peer();
    for (auto _ : state) {
        const Costs before = costs_now(nullptr, true);
        mbsync_load.first = load_average();
        const auto pull = bench::mbsync_pull(p.state,
                                             {.port = std::to_string(reach(p.env.port("imaps_port"))),
                                              .user = p.env.values.at("user3"),
                                              .password = p.env.values.at("password3"),
                                              .ca = p.env.values.at("ca")},
                                             "*");
        mbsync_seconds = pull.seconds;
        mbsync_load.second = load_average();
        mbsync_costs = costs_now(nullptr, true) - before;
        if (!pull.succeeded) {
            state.SkipWithError("mbsync failed (is isync installed?)");
            return;
        }
        if (pull.messages != static_cast<std::size_t>(message_count)) {
            state.SkipWithError("mbsync did not pull every message");
            return;
        }
        state.counters["messages_per_s"] = message_count / mbsync_seconds;
        state.counters["MB_per_s"] = p.mailbox_bytes / mbsync_seconds / 1e6;
    }
}

// Why the floor's pass or the reading before the runs stopped, for the benchmark's output.
bool failed(const char* where) {
    std::cerr << "migration bench: " << where << " failed\n";
    return false;
}

// The mailbox's folders as the source names them.
constexpr std::array<const char*, 3> source_folders = {"INBOX", "Archive", "Projects"};

// The method calls of one step in one request, or with batching off in one request each.
asio::awaitable<std::expected<std::vector<jmap::transport::Connection::CallResult>, contracts::ProviderError>>
requests(std::shared_ptr<const jmap::transport::Connection> destination,
         std::vector<jmap::transport::Connection::Invocation> invocations) {
    if (levers.batching) co_return co_await destination->calls(std::move(invocations));
    std::vector<jmap::transport::Connection::CallResult> answers;
    for (auto& invocation : invocations) {
        std::vector<jmap::transport::Connection::Invocation> alone;
        alone.push_back(std::move(invocation));
        auto answer = co_await destination->calls(std::move(alone));
        if (!answer) co_return std::unexpected(answer.error());
        answers.push_back(std::move(answer->front()));
    }
    co_return answers;
}

// A session of its own with a folder open for reading (`examine` goes out with the sign-in), and the
// UIDs of the folder's messages.
struct OpenFolder {
    imap::ImapSession session;
    std::vector<std::uint32_t> uids;
};

asio::awaitable<std::optional<OpenFolder>> open_folder(imap::ConnectionSettings settings, tls::Reach reach,
                                                       imap::protocol::Command examine) {
    std::vector<imap::protocol::Command> ahead;
    ahead.push_back(examine);
    auto session = co_await imap::open_session(settings, reach, std::move(ahead));
    if (!session) {
        failed("the listing session");
        co_return std::nullopt;
    }
    auto opened = co_await session->run(examine, imap::mail::command_limit);
    if (!opened) {
        failed("its EXAMINE");
        co_return std::nullopt;
    }
    auto uids = co_await imap::mail::search_all(*session);
    if (!uids) {
        failed("the UID SEARCH");
        co_return std::nullopt;
    }
    co_return OpenFolder{.session = std::move(*session), .uids = std::move(*uids)};
}

// The floor of the design: per message, the exchanges the migration cannot do without, made raw on
// the same connections' layers and nothing else around them (no engine, journal, checks or
// parsing): one source session that signs in, opens the folder and fetches the message (written
// together), and the destination's requests: the state read with the duplicate probe, the upload,
// the import with its read-back, the download of the stored copy, and the verification's read of
// the record and its bytes.
asio::awaitable<bool> floor_pass(imap::ConnectionSettings settings, tls::Reach reach,
                                 std::shared_ptr<const jmap::transport::Connection> destination,
                                 std::string mailbox) {
    std::uint64_t copied = 0;
    for (std::string folder : source_folders) {
        imap::protocol::Command examine("EXAMINE");
        examine.string(folder);
        auto listing = co_await open_folder(settings, reach, examine);
        if (!listing) co_return false;
        std::vector<imap::protocol::Command> ahead;
        for (const std::uint32_t uid : listing->uids) {
            ahead.clear();
            if (levers.pipelining) {
                ahead.push_back(examine);
                ahead.push_back(imap::mail::body_and_meta_command(uid));
            }
            auto session = co_await imap::open_session(settings, reach, ahead);
            // Dovecot refuses a user more sessions at once than its limit, and at this pace the
            // ones just closed may not be gone yet: a refused session is opened again, for up to
            // two seconds (on a loaded machine Dovecot's closing lags by more than 100 ms).
            for (int again = 0; !session && again < 100; ++again) {
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
                co_await pause.async_wait(asio::use_awaitable);
                session = co_await imap::open_session(settings, reach, ahead);
            }
            if (!session) co_return failed("the message's session");
            auto examined = co_await session->run(examine, imap::mail::command_limit);
            if (!examined) co_return failed("its EXAMINE");
            auto message = co_await imap::mail::fetch_body_and_meta(*session, uid);
            if (!message) co_return failed("the FETCH");
            const std::uint64_t size = message->body.size();

            using Invocation = jmap::transport::Connection::Invocation;
            using Object = json::Value::Object;
            Object filter{{"inMailbox", json::Value(mailbox)},
                          {"maxSize", json::Value(size + 1)},
                          {"minSize", json::Value(size)}};
            Object query{{"calculateTotal", json::Value(true)},
                         {"filter", json::Value(std::move(filter))},
                         {"limit", json::Value(200)}};
            std::vector<Invocation> probe;
            probe.push_back({"Email/get", jmap::mail::email_state_arguments()});
            probe.push_back({"Email/query", json::Value(std::move(query))});
            auto probed = co_await requests(destination, std::move(probe));
            if (!probed || !(*probed)[0] || !(*(*probed)[0])["state"].is_string() || !(*probed)[1])
                co_return failed("the state read and probe");
            const std::string state = *(*(*probed)[0])["state"].as_string();

            auto target = destination->session.upload_url();
            if (!target) co_return failed("the upload URL");
            http::Request upload = destination->client->request(
                "POST", target->href(), jmap::transport::max_json_bytes, httpkit::Transfer::large);
            upload.headers.push_back({"Content-Type", "message/rfc822"});
            upload.body = std::move(message->body);
            jmap::transport::authenticate(upload, destination->credentials);
            auto uploaded = co_await jmap::transport::send_once(destination->client, std::move(upload));
            if (!uploaded) co_return failed("the upload");
            auto blob = jmap::transport::json(*uploaded, destination->client->clock().now());
            if (!blob || !(*blob)["blobId"].is_string()) co_return failed("the upload's answer");

            Object email{{"blobId", (*blob)["blobId"]},
                         {"keywords", json::Value(Object{})},
                         {"mailboxIds", json::Value(Object{{mailbox, json::Value(true)}})},
                         {"receivedAt", json::Value("2023-11-14T08:30:00Z")}};
            Object emails{{"qv", json::Value(std::move(email))}};
            Object import_arguments{{"emails", json::Value(std::move(emails))},
                                    {"ifInState", json::Value(state)}};
            std::vector<Invocation> import;
            import.push_back({"Email/import", json::Value(std::move(import_arguments))});
            json::Value created_id("#qv");
            if (!levers.batching) {
                // The read-back names the created message by its id, which the import's answer gives.
                auto alone = co_await requests(destination, std::move(import));
                if (!alone || !(*alone)[0] || !(*(*alone)[0])["created"]["qv"]["id"].is_string())
                    co_return failed("the import");
                created_id = (*(*alone)[0])["created"]["qv"]["id"];
                import.clear();
            }
            Object read_back{{"ids", json::Value(json::Value::Array{std::move(created_id)})},
                             {"properties", jmap::mail::email_properties()}};
            import.push_back({"Email/get", json::Value(std::move(read_back))});
            auto imported = co_await requests(destination, std::move(import));
            if (!imported || !imported->back()) co_return failed("the import");
            const json::Value record = (*imported->back())["list"][0];
            if (!record["blobId"].is_string() || !record["id"].is_string()) co_return failed("the read-back");
            auto stored = co_await destination->download(*record["blobId"].as_string(), size);
            if (!stored) co_return failed("the download");

            // Verification: the record and its bytes once more.
            std::string method = "Email/get";
            json::Value arguments(json::Value::Object{{"ids", json::Value(json::Value::Array{record["id"]})},
                                                      {"properties", jmap::mail::email_properties()}});
            auto again = co_await destination->call(std::move(method), std::move(arguments));
            if (!again) co_return failed("the verification's read");
            auto verified = co_await destination->download(*record["blobId"].as_string(), size);
            if (!verified) co_return failed("the verification's download");
            ++copied;
        }
    }
    co_return copied == static_cast<std::uint64_t>(message_count);
}

// Every message of the mailbox fetched once, one session per folder.
asio::awaitable<bool> read_every_message(imap::ConnectionSettings settings, tls::Reach reach) {
    for (std::string folder : source_folders) {
        imap::protocol::Command examine("EXAMINE");
        examine.string(folder);
        auto listing = co_await open_folder(settings, reach, examine);
        if (!listing) co_return false;
        for (const std::uint32_t uid : listing->uids) {
            auto message = co_await imap::mail::fetch_body_and_meta(listing->session, uid);
            if (!message) co_return failed("a FETCH of the reading session");
        }
    }
    co_return true;
}

void Peer::read_once() {
    rt::Runtime runtime{2, 2};
    if (!runtime.block_on(
            read_every_message(carol(), tls::Reach{.trust_anchors = tls::TrustAnchors::only(env.ca_pem)})))
        std::abort();
}

void BM_Floor(benchmark::State& state) {
    auto& p = peer();
    Destination destination;
    for (auto _ : state) {
        rt::Runtime runtime{2, 2};
        const imap::ConnectionSettings settings = p.carol(reach(p.env.port("imaps_port")));
        auto [target, target_settings] =
            destination_account(runtime, destination, *contracts::LocalId::from_row_id(3));
        auto up = runtime.block_on(target->connect(
            target_settings, contracts::Credentials::Password{contracts::SecretString("user"),
                                                              contracts::SecretString("secret")}));
        auto connection = runtime.block_on(target->session());
        auto folders = runtime.block_on(target->list_folders());
        std::string inbox;
        if (folders)
            for (const auto& f : *folders)
                if (f.role == contracts::FolderRole::Inbox) inbox = f.remote.remote_id;
        if (!up || !connection || inbox.empty()) {
            state.SkipWithError("cannot connect the destination");
            return;
        }
        const Costs before = costs_now(&destination, false);
        floor_load.first = load_average();
        const auto start = std::chrono::steady_clock::now();
        const bool done = runtime.block_on(
            floor_pass(settings, tls::Reach{.trust_anchors = tls::TrustAnchors::only(p.env.ca_pem)},
                       *connection, inbox));
        floor_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        floor_load.second = load_average();
        floor_costs = costs_now(&destination, false) - before;
        if (!done) {
            floor_seconds = 0;
            state.SkipWithError("the floor's exchanges failed");
            return;
        }
        state.counters["messages_per_s"] = message_count / floor_seconds;
    }
}

// Prints what the runs of this process measured; a run left out (--benchmark_filter) or failed
// shows zeros.
void BM_Ratio(benchmark::State& state) {
    for (auto _ : state) {
    }
    if (ours_seconds <= 0 && mbsync_seconds <= 0 && floor_seconds <= 0) return;
    const double n = message_count;
    std::cout << "Whole migration (" << label << "), " << message_count << " messages, "
              << peer().mailbox_bytes / 1e6 << " MB, levers off: " << levers.off() << "\n"
              << peer().mode << "\n";
    const auto run = [n](const char* name, double seconds, std::pair<double, double> load) {
        if (seconds <= 0) return;
        std::cout << "  " << name << " " << seconds << " s (" << n / seconds << " msg/s), load average "
                  << load.first << " at its start, " << load.second << " at its end\n";
    };
    run("ours          ", ours_seconds, ours_load);
    run("mbsync pull   ", mbsync_seconds, mbsync_load);
    run("floor (raw)   ", floor_seconds, floor_load);
    if (ours_seconds > 0)
        std::cout << "  our peak RSS during the migration " << ours_peak_kib / 1024 << " MiB\n";
    if (ours_seconds > 0 && mbsync_seconds > 0) {
        state.counters["ours_over_mbsync_time"] = ours_seconds / mbsync_seconds;
        std::cout << "  ratio (ours / mbsync) " << ours_seconds / mbsync_seconds << "\n";
    }
    if (transfer_seconds > 0)
        std::cout << "  mail transfer jobs (copies into one mailbox, " << contracts::max_transfer_sources
                  << " messages a job at most): " << transfer_seconds << " s (" << n / transfer_seconds
                  << " msg/s), ratio (transfer / migration rate) " << ours_seconds / transfer_seconds
                  << ", peak RSS during the jobs " << transfer_peak_kib / 1024
                  << " MiB; per message: " << transfer_costs.sign_ins / n << " IMAP sign-ins, "
                  << transfer_costs.destination_requests / n << " destination requests, "
                  << transfer_costs.syncs / n << " store syncs, " << 1000 * transfer_costs.client_cpu / n
                  << " ms CPU of this process\n";
    if (floor_seconds > 0) {
        if (ours_seconds > 0) std::cout << "  ratio (ours / floor) " << ours_seconds / floor_seconds << "\n";
        if (mbsync_seconds > 0)
            std::cout << "  ratio (mbsync / floor) " << mbsync_seconds / floor_seconds << "\n";
    }
    constexpr int label_width = 56;
    const auto row = [](const char* name, double ours, double mbsync, double floor, int precision) {
        std::cout << "  " << std::left << std::setw(label_width) << name << std::right << std::fixed
                  << std::setprecision(precision) << std::setw(10) << ours << std::setw(10) << mbsync
                  << std::setw(10) << floor << "\n";
    };
    std::cout << "  " << std::left << std::setw(label_width) << "Per message" << std::right << std::setw(10)
              << "ours" << std::setw(10) << "mbsync" << std::setw(10) << "floor"
              << "\n";
    row("wall time, ms", 1000 * ours_seconds / n, 1000 * mbsync_seconds / n, 1000 * floor_seconds / n, 2);
    row("IMAP sign-ins (TCP and TLS handshakes)", ours_costs.sign_ins / n, mbsync_costs.sign_ins / n,
        floor_costs.sign_ins / n, 3);
    row("destination connections (TLS handshakes)", ours_costs.destination_connections / n, 0,
        floor_costs.destination_connections / n, 3);
    row("destination HTTP requests", ours_costs.destination_requests / n, 0,
        floor_costs.destination_requests / n, 3);
    row("journal syncs", ours_costs.syncs / n, 0, floor_costs.syncs / n, 3);
    row("CPU of the client process, ms", 1000 * ours_costs.client_cpu / n, 1000 * mbsync_costs.client_cpu / n,
        1000 * floor_costs.client_cpu / n, 2);
    row("CPU of Dovecot, ms", 1000 * ours_costs.dovecot_cpu / n, 1000 * mbsync_costs.dovecot_cpu / n,
        1000 * floor_costs.dovecot_cpu / n, 2);
    row("CPU of the destination, ms", 1000 * ours_costs.destination_cpu / n, 0,
        1000 * floor_costs.destination_cpu / n, 2);

    // The IMAP commands by kind, with the time Dovecot spent running them, and every command outside
    // the three kinds by its own name: where two clients' exchanges differ, it shows here.
    const std::array<const Costs*, 3> columns = {&ours_costs, &mbsync_costs, &floor_costs};
    const auto kind_of = [](const std::string& name) -> std::string {
        if (name == "EXAMINE" || name == "SELECT") return "EXAMINE and SELECT";
        if (name == "FETCH" || name == "UID FETCH") return "FETCH and UID FETCH";
        if (name == "SEARCH" || name == "UID SEARCH") return "SEARCH and UID SEARCH";
        return "other: " + name;
    };
    std::map<std::string, std::array<bench::DovecotPeer::CommandStats, 3>> kinds;
    for (const char* name : {"EXAMINE", "UID FETCH", "UID SEARCH"})
        kinds[kind_of(name)] = {};
    for (std::size_t column = 0; column < columns.size(); ++column) {
        for (const auto& [name, stats] : columns[column]->imap) {
            auto& kind = kinds[kind_of(name)][column];
            kind.count += stats.count;
            kind.microseconds += stats.microseconds;
        }
    }
    for (const auto& [kind, stats] : kinds)
        row(("IMAP " + kind).c_str(), stats[0].count / n, stats[1].count / n, stats[2].count / n, 3);
    for (const auto& [kind, stats] : kinds)
        row(("Dovecot running " + kind + ", ms").c_str(), stats[0].microseconds / 1000 / n,
            stats[1].microseconds / 1000 / n, stats[2].microseconds / 1000 / n, 3);
    // The destination's requests by what they asked: each JMAP method call, and the requests outside
    // the API.
    std::map<std::string, std::array<std::uint64_t, 3>> asked;
    for (std::size_t column = 0; column < columns.size(); ++column) {
        for (const auto& [name, count] : columns[column]->requests)
            asked[name][column] += count;
    }
    const auto request_label = [](const std::string& name) -> std::string {
        if (name == "api") return "destination API requests";
        if (name == "upload" || name == "download" || name == "session" || name == "other")
            return "destination requests: " + name;
        return "destination method calls: " + name;
    };
    for (const auto& [name, counts] : asked)
        row(request_label(name).c_str(), counts[0] / n, counts[1] / n, counts[2] / n, 3);
    std::cout << std::defaultfloat;
}

}  // namespace

BENCHMARK(BM_OursWholeMigration)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MailTransfer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MbsyncPull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Floor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ratio)->Iterations(1);
