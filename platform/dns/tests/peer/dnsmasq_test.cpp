// Queries against dnsmasq started by tests/peers/dnsmasq.sh; the zones are described there.
#include <quorvane/dns/resolver.hpp>
#include <quorvane/dns/system_resolver.hpp>

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/peer_env.hpp>

#include <asio/ip/address.hpp>

#include "../printers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quorvane::dns {
namespace {

using namespace std::chrono_literals;

asio::ip::udp::endpoint peer_endpoint() {
    const auto port = testing::dnsmasq_port();
    if (!port) return {};
    return {asio::ip::make_address("127.0.0.1"), *port};
}

class DnsmasqPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = peer_endpoint();
        if (server_.port() == 0) GTEST_SKIP() << "QUORVANE_PEER_DNSMASQ is not set";
        options_ = {.servers = {server_}, .timeout = 2000ms, .attempts = 1};
    }
    rt::Runtime runtime_{2, 1};
    asio::ip::udp::endpoint server_;
    ResolverOptions options_;
};

TEST_F(DnsmasqPeer, SrvAnswers) {
    const struct {
        const char* name;
        std::string query;
        std::vector<SrvRecord> want;
    } cases[] = {
        {"lowest_priority_first",
         "_imaps._tcp.peer.test",
         {{10, 60, 994, "imap-heavy.peer.test"},
          {10, 10, 993, "imap.peer.test"},
          {20, 5, 993, "imap-backup.peer.test"}}},
        {"submission", "_submission._tcp.peer.test", {{0, 1, 587, "smtp.peer.test"}}},
        {"caldavs", "_caldavs._tcp.peer.test", {{0, 0, 8443, "dav.peer.test"}}},
        {"carddavs_with_trailing_dot", "_carddavs._tcp.peer.test.", {{0, 0, 8443, "dav.peer.test"}}},
        {"service_not_available", "_imaps._tcp.closed.test", {{0, 0, 0, "."}}},
        {"name_without_srv_records", "peer.test", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = runtime_.block_on(query_srv(c.query, options_));
        ASSERT_TRUE(records.has_value()) << records.error().message;
        EXPECT_TRUE(std::ranges::is_sorted(*records, {}, &SrvRecord::priority));
        // dnsmasq varies its answer order among equal priorities; weight then decides here.
        sort_srv_by_priority_then_weight(*records);
        EXPECT_EQ(*records, c.want);
    }
}

TEST_F(DnsmasqPeer, MxAnswers) {
    const struct {
        const char* name;
        std::string query;
        std::vector<MxRecord> want;
    } cases[] = {
        {"lowest_preference_first", "peer.test", {{10, "mx1.peer.test"}, {20, "mx2.peer.test"}}},
        {"null_mx", "closed.test", {{0, "."}}},
        {"name_without_mx_records", "imap.peer.test", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = runtime_.block_on(query_mx(c.query, options_));
        ASSERT_TRUE(records.has_value()) << records.error().message;
        EXPECT_EQ(*records, c.want);
    }
}

TEST_F(DnsmasqPeer, FailuresAreToldApart) {
    const struct {
        const char* name;
        std::string query;
        DnsError want;
    } cases[] = {
        {"nxdomain",
         "_imaps._tcp.nothere.peer.test",
         {DnsError::Code::no_such_name, "No such DNS name: _imaps._tcp.nothere.peer.test"}},
        {"refused_outside_the_zones",
         "_imaps._tcp.outside.example",
         {DnsError::Code::server_failure, "DNS server failed to answer: _imaps._tcp.outside.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto srv = runtime_.block_on(query_srv(c.query, options_));
        ASSERT_FALSE(srv.has_value());
        EXPECT_EQ(srv.error(), c.want);
    }
}

TEST_F(DnsmasqPeer, ConcurrentQueriesShareNothing) {
    auto many = [this]() -> asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> counts;
        for (int i = 0; i < 20; ++i) {
            std::string srv_name = "_imaps._tcp.peer.test";
            std::string mx_name = "peer.test";
            auto srv = co_await query_srv(std::move(srv_name), options_);
            auto mx = co_await query_mx(std::move(mx_name), options_);
            counts.push_back((srv ? srv->size() : 0) + (mx ? mx->size() : 0));
        }
        co_return counts;
    };
    EXPECT_EQ(runtime_.block_on(many()), std::vector<std::size_t>(20, 5));
}

TEST_F(DnsmasqPeer, SystemResolverSrv) {
    const SystemResolverOptions options{.servers = {server_}, .timeout_seconds = 2, .attempts = 1};
    auto records = query_srv_blocking("_imaps._tcp.peer.test", options);
    ASSERT_TRUE(records.has_value()) << records.error().message;
    sort_srv_by_priority_then_weight(*records);
    EXPECT_EQ(*records, (std::vector<SrvRecord>{{10, 60, 994, "imap-heavy.peer.test"},
                                                {10, 10, 993, "imap.peer.test"},
                                                {20, 5, 993, "imap-backup.peer.test"}}));

    auto unavailable = query_srv_blocking("_imaps._tcp.closed.test", options);
    ASSERT_TRUE(unavailable.has_value()) << unavailable.error().message;
    EXPECT_EQ(*unavailable, (std::vector<SrvRecord>{{0, 0, 0, "."}}));

    auto no_data = query_srv_blocking("peer.test", options);
    ASSERT_TRUE(no_data.has_value()) << no_data.error().message;
    EXPECT_TRUE(no_data->empty());

    auto missing = query_srv_blocking("_imaps._tcp.nothere.peer.test", options);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              (DnsError{DnsError::Code::no_such_name, "No such DNS name: _imaps._tcp.nothere.peer.test"}));
}

}  // namespace
}  // namespace quorvane::dns
