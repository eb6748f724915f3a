#include <quorvane/dns/resolver.hpp>

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/runtime/timeout.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace quorvane::dns {
namespace {

using namespace std::chrono_literals;

// A UDP socket that is bound and never read: queries sent to it are never answered.
struct SilentServer {
    asio::io_context io;
    asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    [[nodiscard]] asio::ip::udp::endpoint endpoint() const { return socket.local_endpoint(); }
};

TEST(Resolver, SilentServerTimesOut) {
    rt::Runtime runtime(2, 1);
    SilentServer silent;
    const struct {
        const char* name;
        int attempts;
    } cases[] = {{"one_attempt", 1}, {"two_attempts", 2}, {"zero_attempts_means_one", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResolverOptions options{.servers = {silent.endpoint()}, .timeout = 50ms, .attempts = c.attempts};
        auto srv = runtime.block_on(query_srv("_imaps._tcp.silent.test", options));
        ASSERT_FALSE(srv.has_value());
        EXPECT_EQ(srv.error(),
                  (DnsError{DnsError::Code::timed_out, "DNS query timed out: _imaps._tcp.silent.test"}));
        auto mx = runtime.block_on(query_mx("silent.test", options));
        ASSERT_FALSE(mx.has_value());
        EXPECT_EQ(mx.error(), (DnsError{DnsError::Code::timed_out, "DNS query timed out: silent.test"}));
    }
}

TEST(Resolver, CancelledQueryEndsWithTheCaller) {
    // The query alone would wait a minute; the caller's time limit, on a clock the test moves, cancels it.
    rt::Runtime runtime(2, 1);
    SilentServer silent;
    auto clock = std::make_shared<rt::ManualClock>();
    ResolverOptions options{.servers = {silent.endpoint()}, .timeout = 60s};
    std::thread mover([clock] {
        clock->wait_for_sleepers(1);
        clock->advance(1s);
    });
    auto outcome =
        runtime.block_on(rt::with_timeout(1s, query_srv("_imaps._tcp.silent.test", options), clock));
    mover.join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), rt::TimedOut{});
}

TEST(Resolver, RefusedBeforeSending) {
    rt::Runtime runtime(2, 1);
    SilentServer silent;
    const ResolverOptions options{.servers = {silent.endpoint()}, .timeout = 50ms};
    const struct {
        const char* name;
        std::string query;
        DnsError want;
    } cases[] = {
        {"label_above_63_bytes",
         std::string(64, 'a') + ".test",
         {DnsError::Code::bad_name, "Invalid DNS name: " + std::string(64, 'a') + ".test"}},
        {"empty_label", "a..test", {DnsError::Code::bad_name, "Invalid DNS name: a..test"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto srv = runtime.block_on(query_srv(c.query, options));
        ASSERT_FALSE(srv.has_value());
        EXPECT_EQ(srv.error(), c.want);
    }
}

TEST(Resolver, ClosedPortIsAConnectionFailure) {
    // Nothing listens on the port once the socket is closed, so the kernel answers with ICMP port
    // unreachable, which c-ares reports as a refused connection rather than waiting for its time-out.
    rt::Runtime runtime(2, 1);
    asio::ip::udp::endpoint closed;
    {
        SilentServer gone;
        closed = gone.endpoint();
    }
    const ResolverOptions options{.servers = {closed}, .timeout = 60s};
    auto srv = runtime.block_on(query_srv("_imaps._tcp.closed.test", options));
    ASSERT_FALSE(srv.has_value());
    EXPECT_EQ(srv.error(), (DnsError{DnsError::Code::connection_failed,
                                     "Could not reach a DNS server: _imaps._tcp.closed.test"}));
}

}  // namespace
}  // namespace quorvane::dns
