#include <quorvane/dns/records.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvane::dns
