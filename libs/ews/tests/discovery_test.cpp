// The Exchange discovery helpers: host rules, candidates from SRV records and the test
// of a sign-in challenge.

#include <quorvane/ews/discovery.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::ews::discovery {
namespace {

TEST(EwsDiscovery, CandidatesFromRecords) {
    EXPECT_FALSE(candidate("ex.example.com", 0));
    EXPECT_FALSE(candidate("[::1]", 443));
    EXPECT_FALSE(candidate("under_score.example.com", 443));
    EXPECT_EQ(candidate("ex.example.com", 443)->href(), "https://ex.example.com/EWS/Exchange.asmx");

    const auto urls = candidates_from_records({{10, 0, 443, "c.example.com"},
                                               {5, 10, 443, "b.example.com"},
                                               {5, 20, 443, "a.example.com."},
                                               {1, 0, 443, "."}});
    std::vector<std::string> hrefs;
    for (const auto& u : urls)
        hrefs.push_back(u.href());
    EXPECT_EQ(hrefs, (std::vector<std::string>{"https://a.example.com/EWS/Exchange.asmx",
                                               "https://b.example.com/EWS/Exchange.asmx",
                                               "https://c.example.com/EWS/Exchange.asmx"}));
    std::vector<dns::SrvRecord> six;
    for (int i = 0; i < 6; ++i)
        six.push_back({0, 0, 443, "h" + std::to_string(i) + ".example.com"});
    EXPECT_EQ(candidates_from_records(six).size(), 4u);
    std::vector<dns::SrvRecord> many(65, dns::SrvRecord{0, 0, 443, "h.example.com"});
    EXPECT_TRUE(candidates_from_records(many).empty());
}

TEST(EwsDiscovery, ExchangeChallenge) {
    EXPECT_TRUE(exchange_challenge(401, "Bearer realm=\"x\", NTLM"));
    EXPECT_TRUE(exchange_challenge(401, "Negotiate,NTLM"));
    EXPECT_TRUE(exchange_challenge(401, "basic realm=\"ex\""));
    EXPECT_FALSE(exchange_challenge(403, "NTLM"));
    EXPECT_FALSE(exchange_challenge(401, "Bearer"));
    EXPECT_FALSE(exchange_challenge(401, ""));
}

}  // namespace
}  // namespace quorvane::ews::discovery
