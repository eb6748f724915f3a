/*
 * Checks the rule that decides whether an IP address counts as public, using a table of literal
 * addresses with the expected verdict. Rows go through asio's parser and then through
 * is_public_address, with no network or shared state. Many IPv4 rows come in pairs that sit on
 * both sides of a range boundary, so a prefix length that is off by one bit turns a row red. The
 * IPv6 rows cover special ranges and the forms that embed an IPv4 address.
 */
#include "quorvane/core/public_address.hpp"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

namespace quorvane::core::images {
namespace {

TEST(PublicAddress, RefusesEveryAddressThatIsNotGloballyRouted) {
    const struct {
        const char* name;
        const char* address;
        bool is_public;
    } cases[] = {
        // IPv4: each refused range at its edges, and the public neighbours just outside.
        {"v4_unspecified", "0.0.0.0", false},
        {"v4_this_network", "0.255.255.255", false},
        {"v4_private_10_low", "10.0.0.0", false},
        {"v4_private_10_high", "10.255.255.255", false},
        {"v4_below_10", "9.255.255.255", true},
        {"v4_above_10", "11.0.0.0", true},
        {"v4_carrier_grade_low", "100.64.0.0", false},
        {"v4_carrier_grade_high", "100.127.255.255", false},
        {"v4_below_carrier_grade", "100.63.255.255", true},
        {"v4_above_carrier_grade", "100.128.0.0", true},
        {"v4_loopback", "127.0.0.1", false},
        {"v4_loopback_high", "127.255.255.254", false},
        {"v4_link_local", "169.254.169.254", false},
        {"v4_beside_link_local", "169.253.255.255", true},
        {"v4_private_172_low", "172.16.0.0", false},
        {"v4_private_172_high", "172.31.255.255", false},
        {"v4_below_172_16", "172.15.255.255", true},
        {"v4_above_172_31", "172.32.0.0", true},
        {"v4_ietf_assignments", "192.0.0.8", false},
        {"v4_documentation", "192.0.2.1", false},
        {"v4_private_192_168", "192.168.1.1", false},
        {"v4_above_192_168", "192.169.0.0", true},
        {"v4_benchmarking", "198.19.255.255", false},
        {"v4_documentation_3", "203.0.113.9", false},
        {"v4_multicast_low", "224.0.0.1", false},
        {"v4_multicast_high", "239.255.255.255", false},
        {"v4_reserved", "240.0.0.1", false},
        {"v4_broadcast", "255.255.255.255", false},
        {"v4_public", "93.184.216.34", true},
        {"v4_public_dns", "8.8.8.8", true},
        {"v4_last_public", "223.255.255.255", true},
        // IPv6.
        {"v6_unspecified", "::", false},
        {"v6_loopback", "::1", false},
        {"v6_ipv4_compatible", "::8.8.8.8", false},
        {"v6_link_local", "fe80::1", false},
        {"v6_link_local_high", "febf:ffff::1", false},
        {"v6_site_local", "fec0::1", false},
        {"v6_unique_local_fc", "fc00::1", false},
        {"v6_unique_local_fd", "fdff:ffff::1", false},
        {"v6_multicast", "ff02::1", false},
        {"v6_multicast_global", "ff0e::1", false},
        {"v6_discard", "100::1", false},
        {"v6_teredo", "2001::1", false},
        {"v6_documentation", "2001:db8::1", false},
        {"v6_documentation_3fff", "3fff::1", false},
        {"v6_nat64_local_use", "64:ff9b:1::a00:1", false},
        {"v6_public", "2606:4700:4700::1111", true},
        {"v6_public_2001_4860", "2001:4860:4860::8888", true},
        // IPv6 forms that carry an IPv4 address are judged by that address.
        {"v6_mapped_loopback", "::ffff:127.0.0.1", false},
        {"v6_mapped_private", "::ffff:10.1.2.3", false},
        {"v6_mapped_link_local", "::ffff:169.254.169.254", false},
        {"v6_mapped_unspecified", "::ffff:0.0.0.0", false},
        {"v6_mapped_public", "::ffff:8.8.8.8", true},
        {"v6_nat64_private", "64:ff9b::10.0.0.1", false},
        {"v6_nat64_loopback", "64:ff9b::127.0.0.1", false},
        {"v6_nat64_public", "64:ff9b::8.8.8.8", true},
        {"v6_6to4_private", "2002:c0a8:0101::1", false},
        {"v6_6to4_loopback", "2002:7f00:0001::1", false},
        {"v6_6to4_public", "2002:0808:0808::1", true},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists all wrong verdicts, with the
    // trace naming the row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // make_address throws on malformed text, so a mistyped row ends the test instead of
        // passing as a refused address.
        EXPECT_EQ(is_public_address(asio::ip::make_address(c.address)), c.is_public) << c.address;
    }
}

}  // namespace
}  // namespace quorvane::core::images
