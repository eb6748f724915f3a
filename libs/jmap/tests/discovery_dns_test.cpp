// The order of the workspace's SRV candidates (RFC 2782) and what is kept of each record.

#include "quorvane/jmap/discovery_dns.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvane::jmap::discovery_dns {
namespace {

using dns::SrvRecord;

// Records come back in ascending priority whatever their input order, so priority 10 precedes 20.
// A record is dropped for port 0, for the target "." and for a label with an underscore or a
// leading hyphen.
TEST(SessionUrls, FollowPriorityAndKeepOnlyUsableRecords) {
    const auto urls = ordered_urls({{20, 0, 443, "late.example.com"},
                                    {10, 0, 8443, "Jmap.Example.com."},
                                    {10, 0, 0, "zero.example.com"},
                                    {15, 0, 443, "."},
                                    {16, 0, 443, "bad_label.example.com"},
                                    {17, 0, 443, "-bad.example.com"}});
    // The host is lowercased and loses its trailing dot. Port 8443 is written into the URL, while
    // 443 is left out as the HTTPS default.
    EXPECT_EQ(urls, (std::vector<std::string>{"https://jmap.example.com:8443/.well-known/jmap",
                                              "https://late.example.com/.well-known/jmap"}));

    EXPECT_EQ(ordered_urls({{0, 0, 443, "a.example.com"}, {0, 0, 443, "a.example.com"}}),
              (std::vector<std::string>{"https://a.example.com/.well-known/jmap"}));

    std::vector<SrvRecord> many;
    for (int i = 0; i < 65; ++i)
        many.push_back({0, 0, 443, "h" + std::to_string(i) + ".example.com"});
    // One record above 64 empties the whole result instead of cutting it to the first 64.
    EXPECT_TRUE(ordered_urls(many).empty());
    many.pop_back();
    EXPECT_EQ(ordered_urls(many).size(), 64u);
}

TEST(SessionUrls, EqualPrioritiesOfWeightZeroComeInRandomOrder) {
    std::set<std::string> firsts;
    for (int round = 0; round < 200; ++round) {
        const auto urls = ordered_urls(
            {{5, 0, 443, "a.example.com"}, {5, 0, 443, "b.example.com"}, {5, 0, 443, "c.example.com"}});
        ASSERT_EQ(urls.size(), 3u);  // every one is tried
        firsts.insert(urls.front());
    }
    // If each host leads with even odds, the chance that one of them never does in 200 rounds is
    // about 3 × (2/3)^200, so this does not fail by bad luck.
    EXPECT_EQ(firsts.size(), 3u);
}

}  // namespace
}  // namespace quorvane::jmap::discovery_dns
