// A 2,000-message mailbox read from Dovecot's POP3 the way a migration reads it (every migration
// page, then every message exported, each in a session of its own over implicit TLS), beside
// mbsync pulling the same mailbox over IMAP into a Maildir. Both go through one counting TCP relay,
// so "server bytes per message" is what the server sent, TLS records included: for POP3 it shows the
// cost of taking the full UIDL and LIST inventory in every retrieval session. Dovecot is started
// from tests/peers/dovecot.sh into a temporary folder, tuned as dovecot_mode.hpp says.

#include "dovecot_mode.hpp"
#include "mbsync_pull.hpp"

#include <quorvane/pop3/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/build_path.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

// The system's trust store, as the product uses it, with the peer's own CA added: every connection
// pays what a connection of the product pays to set up its verification.
tls::TrustAnchors product_trust(std::string peer_ca) {
    return tls::TrustAnchors{.system_store = true, .extra_pem = std::move(peer_ca)};
}

// QUORVANE_BENCH_POP3_MESSAGES sets another count, for a quicker run.
const int message_count = [] {
    const char* text = std::getenv("QUORVANE_BENCH_POP3_MESSAGES");
    return text ? std::atoi(text) : 2000;
}();

// Forwards loopback connections on its own port to `target`, counting the bytes the target sends.
class CountingRelay {
  public:
    explicit CountingRelay(std::uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("relay cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~CountingRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::uint64_t server_bytes() const { return server_bytes_.load(); }
    void reset() { server_bytes_ = 0; }

  private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{
                .sin_family = AF_INET, .sin_port = htons(target_), .sin_addr = {htonl(INADDR_LOOPBACK)}};
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            // The relay must not add Nagle's delay to the small command and status lines it passes on.
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread([this, client, server] { pump(client, server); }).detach();
        }
    }
    void pump(int client, int server) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[65536];
        for (;;) {
            if (::poll(fds, 2, -1) <= 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    done = true;
                    break;
                }
                if (i == 1) server_bytes_ += static_cast<std::uint64_t>(n);
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w =
                        ::write(fds[1 - i].fd, buffer + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) {
                        done = true;
                        break;
                    }
                    sent += w;
                }
            }
            if (done) break;
        }
        ::close(client);
        ::close(server);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<std::uint64_t> server_bytes_{0};
    std::thread thread_;
};

std::string message_text(int n) {
    return fmt::format(
        "Received: from relay.bench.test by mx.bench.test; Mon, 13 Nov 2023 10:{:02}:00 +0000\r\n"
        "From: Sender {} <sender{}@bench.test>\r\nTo: pop1@localhost\r\nSubject: Message {}\r\n"
        "Date: Sun, 12 Nov 2023 10:00:00 +0000\r\nMessage-ID: <b{}@bench.test>\r\n\r\n{}",
        n % 60, n, n, n, n, std::string(static_cast<std::size_t>(2000 + (n % 13) * 700), 'x') + "\r\n");
}

struct Dovecot {
    std::string mode = bench::prepare_dovecot_mode();
    testing::TempDir dir{"quorvane-pop3-bench"};
    testing::PeerEnv env;
    std::string script =
        quorvane::testing::beside_executable(QUORVANE_SOURCE_DIR).string() + "/tests/peers/dovecot.sh";

    Dovecot() {
        // The mail processes run as the dovecot user when started as root: they must reach the homes.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        if (std::system((script + " start " + dir.path().string() + " >/dev/null").c_str()) != 0)
            throw std::runtime_error("dovecot did not start");
        ::setenv("QUORVANE_BENCH_DOVECOT", dir.path().c_str(), 1);
        env = *testing::load_peer_env("QUORVANE_BENCH_DOVECOT");
        const fs::path cur = fs::path(env.values["home"]) / "pop1" / "Maildir" / "cur";
        for (int n = 1; n <= message_count; ++n)
            std::ofstream(cur / fmt::format("{}.M{}P1.bench:2,", 1700000000 + n, n), std::ios::binary)
                << message_text(n);
        std::system(
            fmt::format("chown -R --reference={} {}", cur.parent_path().string(), cur.string()).c_str());
    }
    ~Dovecot() { (void)std::system((script + " stop " + dir.path().string() + " >/dev/null").c_str()); }
};

void BM_Pop3MigrationBesideMbsync(benchmark::State& state) {
    Dovecot dovecot;
    CountingRelay pop3_relay(dovecot.env.port("pop3s_port"));
    CountingRelay imap_relay(dovecot.env.port("imaps_port"));
    const std::string password = dovecot.env.values["pop_password"];
    rt::Runtime runtime(2, 1);

    double ours_seconds = 0, mbsync_seconds = 0;
    std::uint64_t ours_bytes = 0, mbsync_bytes = 0, retrieved = 0;
    for (auto _ : state) {
        auto provider =
            pop3::Pop3Provider::create(*contracts::LocalId::from_row_id(1),
                                       tls::Reach{.trust_anchors = product_trust(dovecot.env.ca_pem),
                                                  .host_overrides = {{.host = "localhost",
                                                                      .port = pop3_relay.port(),
                                                                      .address = "127.0.0.1",
                                                                      .to_port = pop3_relay.port()}}});
        contracts::AccountSettings settings{
            .kind = contracts::AccountKind::Pop3,
            .sync_window = contracts::SyncWindow::All{},
            .endpoints = {{"pop3_url", fmt::format("pop3s://localhost:{}", pop3_relay.port())},
                          {"smtp_url", "smtps://localhost:465"}}};
        auto connected = runtime.block_on(
            provider->connect(settings, contracts::Credentials::Password{contracts::SecretString("pop1"),
                                                                         contracts::SecretString(password)}));
        if (!connected) {
            state.SkipWithError(fmt::format("connect: {}", connected.error()).c_str());
            return;
        }
        pop3_relay.reset();
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::string> cursor;
        retrieved = 0;
        do {
            auto page = runtime.block_on(provider->migration_page(provider->inbox_ref(), cursor));
            if (!page) {
                state.SkipWithError(fmt::format("page: {}", page.error()).c_str());
                return;
            }
            for (const auto& ref : page->entries) {
                auto exported = runtime.block_on(provider->export_mime(ref));
                if (!exported) {
                    state.SkipWithError(fmt::format("export: {}", exported.error()).c_str());
                    return;
                }
                ++retrieved;
            }
            cursor = page->next;
        } while (cursor);
        ours_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ours_bytes = pop3_relay.server_bytes();

        // mbsync pulls the same INBOX over IMAPS into a fresh Maildir.
        testing::TempDir target("quorvane-mbsync");
        imap_relay.reset();
        const auto pull = bench::mbsync_pull(target.path(),
                                             {.port = std::to_string(imap_relay.port()),
                                              .user = "pop1",
                                              .password = password,
                                              .ca = dovecot.env.values["ca"]},
                                             "INBOX");
        if (!pull.succeeded) {
            state.SkipWithError("mbsync failed");
            return;
        }
        mbsync_seconds = pull.seconds;
        mbsync_bytes = imap_relay.server_bytes();
    }
    state.counters["messages"] = static_cast<double>(retrieved);
    state.counters["ours_messages_per_s"] = static_cast<double>(retrieved) / ours_seconds;
    state.counters["ours_server_bytes_per_msg"] =
        static_cast<double>(ours_bytes) / static_cast<double>(retrieved);
    state.counters["mbsync_messages_per_s"] = message_count / mbsync_seconds;
    state.counters["mbsync_server_bytes_per_msg"] = static_cast<double>(mbsync_bytes) / message_count;
    state.counters["time_ratio_to_mbsync"] = ours_seconds / mbsync_seconds;
    state.counters["bytes_ratio_to_mbsync"] =
        static_cast<double>(ours_bytes) / static_cast<double>(mbsync_bytes);
    std::cout << fmt::format(
        "POP3 migration read, {} messages: ours {:.1f} s ({:.1f} messages/s, {:.0f} server bytes per "
        "message), mbsync IMAP pull {:.1f} s ({:.0f} server bytes per message), ratio (ours / mbsync) "
        "{:.2f}\n"
        "{}\n",
        retrieved, ours_seconds, static_cast<double>(retrieved) / ours_seconds,
        static_cast<double>(ours_bytes) / static_cast<double>(retrieved), mbsync_seconds,
        static_cast<double>(mbsync_bytes) / message_count, ours_seconds / mbsync_seconds, dovecot.mode);
}
BENCHMARK(BM_Pop3MigrationBesideMbsync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
