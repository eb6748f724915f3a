// Connecting by name while the system resolver waits on a DNS server that never answers. The test
// process moves into network and mount namespaces of its own (it needs root, as CI has), where
// /etc/resolv.conf names a fake DNS server on 127.0.0.1:53 that holds every query unanswered until the
// test lets it go. So getaddrinfo itself is what hangs, exactly as with an unreachable name server.

#include "quorvane/tls/connection.hpp"

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

extern "C" {
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
}

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::tls {
namespace {

using namespace std::chrono_literals;
using ConnectionResult = std::expected<std::shared_ptr<Connection>, TlsError>;

// How long a test waits for something that must happen without any delay of its own, before it calls
// the wait hung and fails (instead of hanging CI). Not a measure of speed.
constexpr auto hang_bound = 30s;

// Enters fresh network and mount namespaces once per process, before any thread of the runtime
// exists (threads inherit the namespaces of the thread that creates them): a loopback interface of
// its own and an /etc/resolv.conf that names only 127.0.0.1, with glibc's longest time-outs so that
// a lookup never gives up during a test. The bind mount stays private to the namespace.
std::string enter_private_network() {
    static const std::string error = []() -> std::string {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
            return std::string("unshare: ") + std::strerror(errno) + " (needs root)";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making mounts private: ") + std::strerror(errno);
        // The mount holds the file itself, not its name: the name goes at once, so that nothing of
        // this process stays in the temporary folder, whether the test passes or not.
        std::string path = (std::filesystem::temp_directory_path() / "quorvane-resolv-XXXXXX").string();
        const int fd = ::mkstemp(path.data());
        if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
        const std::string conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
        const bool written = ::write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
        ::close(fd);
        const bool mounted =
            written && ::mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        const int mount_errno = errno;
        ::unlink(path.c_str());
        if (!written) return "writing resolv.conf failed";
        if (!mounted) return std::string("bind mount of resolv.conf: ") + std::strerror(mount_errno);
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
        ::close(s);
        if (!up) return std::string("bringing up lo: ") + std::strerror(errno);
        return {};
    }();
    return error;
}

// A DNS server on 127.0.0.1:53 that reads queries and answers none of them until release(); from then
// on it answers every query, held or new, with SERVFAIL so that the lookups left behind end at once.
class SilentFakeDnsServer {
  public:
    SilentFakeDnsServer() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval tick{.tv_sec = 0, .tv_usec = 20'000};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        thread_ = std::thread([this] { serve(); });
    }
    SilentFakeDnsServer(const SilentFakeDnsServer&) = delete;
    SilentFakeDnsServer& operator=(const SilentFakeDnsServer&) = delete;
    ~SilentFakeDnsServer() {
        release();
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }

    [[nodiscard]] bool bound() const { return bound_; }

    // True once `count` queries have arrived, false after the hang bound.
    [[nodiscard]] bool wait_for_queries(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, hang_bound, [&] { return queries_ >= count; });
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        for (auto& [query, from] : held_)
            answer(query, from);
        held_.clear();
    }

  private:
    void serve() {
        while (!stop_) {
            std::string query(512, '\0');
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(socket_, query.data(), query.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 12) continue;  // time-out tick, or not even a header
            query.resize(static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            ++queries_;
            if (released_) {
                answer(query, from);
            } else {
                held_.emplace_back(std::move(query), from);
            }
            arrived_.notify_all();
        }
    }

    // The query sent back as a response (QR) with RCODE 2, SERVFAIL (RFC 1035 section 4.1.1).
    void answer(std::string reply, const sockaddr_in& to) {
        reply[2] = static_cast<char>(reply[2] | 0x80);
        reply[3] = static_cast<char>((reply[3] & 0xf0) | 0x02);
        ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int socket_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::size_t queries_ = 0;
    bool released_ = false;
    std::vector<std::pair<std::string, sockaddr_in>> held_;
    std::thread thread_;
};

class ConnectWithSilentFakeDnsServer : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string error = enter_private_network();
        if (!error.empty()) GTEST_SKIP() << "no private network namespace: " << error;
        dns_.emplace();
        ASSERT_TRUE(dns_->bound()) << "port 53 of the private loopback is taken";
        runtime_.emplace(4, 2);
    }
    void TearDown() override {
        // Lets the abandoned lookups end, so that the runtime's blocking pool can stop.
        if (dns_) dns_->release();
        runtime_.reset();
        dns_.reset();
    }

    // A name the fake server is asked for, which it never answers.
    static ConnectOptions unanswered(std::shared_ptr<rt::Clock> clock, std::chrono::nanoseconds timeout) {
        return ConnectOptions{.host = "mail.unanswered.test",
                              .port = 993,
                              .connect_timeout = timeout,
                              .clock = std::move(clock)};
    }

    // Waits for a connect started with asio::use_future; on a hang, lets the lookups go first so that
    // the test ends with a failure rather than hanging.
    ConnectionResult finish(std::future<ConnectionResult>& pending) {
        if (pending.wait_for(hang_bound) != std::future_status::ready) {
            ADD_FAILURE() << "the connect did not end while its lookup was unanswered";
            dns_->release();
        }
        return pending.get();
    }

    std::optional<SilentFakeDnsServer> dns_;
    std::optional<rt::Runtime> runtime_;
};

// Time passes only when the test moves the manual clock.
TEST_F(ConnectWithSilentFakeDnsServer, ConnectTimeOutEndsAnUnansweredLookup) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto pending =
        asio::co_spawn(runtime_->executor(), Connection::connect(unanswered(clock, 10s)), asio::use_future);
    ASSERT_TRUE(dns_->wait_for_queries(1));
    clock->wait_for_sleepers(1);
    clock->advance(10s);
    EXPECT_EQ(finish(pending), std::unexpected(TlsError::timed_out("mail.unanswered.test")));
}

TEST_F(ConnectWithSilentFakeDnsServer, CancellingTheConnectEndsAnUnansweredLookup) {
    auto strand = asio::make_strand(runtime_->executor());
    asio::cancellation_signal cancel;
    auto pending = asio::co_spawn(strand, Connection::connect(unanswered(rt::default_clock(), 1h)),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(dns_->wait_for_queries(1));
    // asio's cancellation signals are emitted from the executor the operation runs on.
    asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    const auto result = finish(pending);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TlsError::resolve("mail.unanswered.test", "the look-up was cancelled"));
}

// "localhost" comes from /etc/hosts and needs no DNS server; it must not queue behind the other lookup.
TEST_F(ConnectWithSilentFakeDnsServer, AnUnansweredLookupHoldsUpNoOtherConnect) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto hanging =
        asio::co_spawn(runtime_->executor(), Connection::connect(unanswered(clock, 10s)), asio::use_future);
    ASSERT_TRUE(dns_->wait_for_queries(1));

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    ConnectOptions local{.host = "localhost", .port = acceptor.local_endpoint().port()};
    auto other = asio::co_spawn(runtime_->executor(), Connection::connect(local), asio::use_future);
    const auto connected = finish(other);
    EXPECT_TRUE(connected) << connected.error().message;

    clock->wait_for_sleepers(1);
    clock->advance(10s);
    EXPECT_EQ(finish(hanging), std::unexpected(TlsError::timed_out("mail.unanswered.test")));
}

}  // namespace
}  // namespace quorvane::tls
