#include <quorvane/dns/records.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::dns {
namespace {

TEST(Records, SrvOrderings) {
    // Answer order: the tie-breaker that both orderings must keep.
    const std::vector<SrvRecord> answer = {
        {20, 5, 993, "backup"},        {10, 10, 993, "light"}, {10, 60, 994, "heavy"},
        {10, 10, 995, "light-second"}, {0, 0, 993, "first"},
    };
    const struct {
        const char* name;
        void (*sort)(std::vector<SrvRecord>&);
        std::vector<std::string> want;
    } cases[] = {
        {"priority_only_keeps_answer_order",
         sort_srv_by_priority,
         {"first", "light", "heavy", "light-second", "backup"}},
        {"heavier_weight_first_within_priority",
         sort_srv_by_priority_then_weight,
         {"first", "heavy", "light", "light-second", "backup"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = answer;
        c.sort(records);
        std::vector<std::string> targets;
        for (const auto& r : records)
            targets.push_back(r.target);
        EXPECT_EQ(targets, c.want);
    }
}

TEST(Records, MxByPreferenceKeepsAnswerOrderAmongEquals) {
    std::vector<MxRecord> records = {{20, "b"}, {10, "a1"}, {30, "c"}, {10, "a2"}};
    sort_mx_by_preference(records);
    EXPECT_EQ(records, (std::vector<MxRecord>{{10, "a1"}, {10, "a2"}, {20, "b"}, {30, "c"}}));
}

TEST(Records, RootTargetsMeanNoService) {
    EXPECT_TRUE((SrvRecord{0, 0, 0, "."}.is_unavailable()));
    EXPECT_FALSE((SrvRecord{0, 0, 993, "imap.example"}.is_unavailable()));
    EXPECT_TRUE((MxRecord{0, "."}.is_null()));
    EXPECT_FALSE((MxRecord{10, "mx.example"}.is_null()));
}

TEST(WeightedOrder, LowerPriorityAlwaysFirstAndWeightsDrawn) {
    int heavy_first = 0;
    int zero_first[3] = {0, 0, 0};
    for (int round = 0; round < 2000; ++round) {
        const auto order =
            weighted_order({{20, 100, 1, "late.test"}, {10, 0, 1, "light.test"}, {10, 100, 1, "heavy.test"}});
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[2].target, "late.test");
        if (order[0].target == "heavy.test") ++heavy_first;
        const auto zeros = weighted_order({{0, 0, 1, "a.test"}, {0, 0, 1, "b.test"}, {0, 0, 1, "c.test"}});
        ++zero_first[zeros[0].target[0] - 'a'];
    }
    // The weight-100 record wins with probability 100/101; the weight-0 one still wins at times.
    EXPECT_GT(heavy_first, 1900);
    EXPECT_LT(heavy_first, 2000);
    for (int count : zero_first)
        EXPECT_GT(count, 500);
}

// The address rule of mail and Exchange detection alike.
TEST(MailAddressDomain, TakesThePlainAddressesOnly) {
    const std::string long_local(321 - std::string("@example.com").size(), 'a');
    const struct {
        std::string email;
        std::optional<std::string> want;
    } cases[] = {
        {"Ann@Example.COM", "Example.COM"},
        {"ann@localhost", "localhost"},
        {"a@localhost", "localhost"},
        {"a@192.0.2.1", "192.0.2.1"},
        {"a@b@example.com", std::nullopt},
        {"@example.com", std::nullopt},
        {"ann@example.com.", std::nullopt},
        {"a@example.com.", std::nullopt},
        {"ann@-example.com", std::nullopt},
        {"a@-x.com", std::nullopt},
        {"ann@ex_ample.com", std::nullopt},
        {"ann @example.com", std::nullopt},
        {"a b@example.com", std::nullopt},
        {"ann@example.com\t", std::nullopt},
        {"a@example.com\t", std::nullopt},
        {"ann\xc2\xa0x@example.com", std::nullopt},  // no-break space
        {long_local + "@example.com", std::nullopt},
        {"ann@" + std::string(64, 'a') + ".com", std::nullopt},
        {"a@" + std::string(64, 'x'), std::nullopt},
        {"ann", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        EXPECT_EQ(email_domain(c.email), c.want);
    }
    EXPECT_EQ(email_domain(long_local.substr(1) + "@example.com"), "example.com");
}

}  // namespace
TEST(HostName, LettersDigitsAndHyphensInLabelsOfBoundedLength) {
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const struct {
        std::string host;
        bool valid;
    } cases[] = {
        {"mail.example.com", true},
        {"MX1.Example-Mail.test", true},
        {"localhost", true},
        {"a", true},
        {label63 + ".test", true},
        {name253, true},
        {"", false},
        {label63 + "a.test", false},
        {name253 + "b", false},
        {"-mail.test", false},
        {"mail-.test", false},
        {"mail..test", false},
        {".test", false},
        {"mail.test.", false},
        {"mail_1.test", false},
        {"mail.test/x", false},
        {"m\xc3\xa4il.test", false},
        {"10.0.0.1:993", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_host_name(c.host), c.valid);
    }
}

}  // namespace quorvane::dns
