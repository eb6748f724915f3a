#include <quorvane/dns/system_resolver.hpp>

#include <quorvane/runtime/runtime.hpp>

#include <asio/ip/address.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::dns {
namespace {

TEST(SystemResolver, AddressLiteralsNeedNoLookup) {
    rt::Runtime runtime(2, 1);
    const struct {
        const char* name;
        std::string host;
        std::string want;
    } cases[] = {
        {"ipv4", "192.0.2.7", "192.0.2.7"},
        {"ipv6", "2001:db8::1", "2001:db8::1"},
        {"ipv6_loopback", "::1", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto endpoints = runtime.block_on(resolve_host(c.host, 993));
        ASSERT_TRUE(endpoints.has_value()) << endpoints.error().message;
        ASSERT_EQ(endpoints->size(), 1u);
        EXPECT_EQ(endpoints->front().address().to_string(), c.want);
        EXPECT_EQ(endpoints->front().port(), 993);
    }
}

TEST(SystemResolver, LocalhostComesFromTheSystemResolver) {
    rt::Runtime runtime(2, 1);
    auto endpoints = runtime.block_on(resolve_host("localhost", 8080));
    ASSERT_TRUE(endpoints.has_value()) << endpoints.error().message;
    ASSERT_FALSE(endpoints->empty());
    for (const auto& endpoint : *endpoints) {
        EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
        EXPECT_EQ(endpoint.port(), 8080);
    }
}

TEST(SystemResolver, UnusableInputsAreRefused) {
    rt::Runtime runtime(2, 1);
    auto empty = runtime.block_on(resolve_host("", 443));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), (DnsError{DnsError::Code::bad_name, "Invalid DNS name: "}));

    const std::string with_nul("a\0b.test", 8);
    auto srv = query_srv_blocking(with_nul);
    ASSERT_FALSE(srv.has_value());
    EXPECT_EQ(srv.error(), (DnsError{DnsError::Code::bad_name, "Invalid DNS name: " + with_nul}));

    const SystemResolverOptions v6_server{.servers = {{asio::ip::make_address("::1"), 53}}};
    auto v6 = query_srv_blocking("_imaps._tcp.example.test", v6_server);
    ASSERT_FALSE(v6.has_value());
    EXPECT_EQ(v6.error(), (DnsError{DnsError::Code::bad_configuration,
                                    "Unusable DNS configuration (IPv4 servers only, at most 3)"}));
}

}  // namespace
}  // namespace quorvane::dns
