#include <quorvane/store/sync_items.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::store::collaboration {
namespace {

TEST(SyncItems, RemovedByUpdate) {
    const struct {
        const char* name;
        std::vector<std::string> removed;
        bool complete;
        std::set<std::string, std::less<>> listed;
        const char* stored;
        bool want;
    } cases[] = {
        {"complete listing without items removes everything", {}, true, {}, "a", true},
        {"incremental update without removals keeps everything", {}, false, {}, "a", false},
        {"incremental update removes what it names", {"a", "b"}, false, {}, "b", true},
        {"removed id in another letter case is not the item", {"A"}, false, {}, "a", false},
        {"removed id that is a prefix is not the item", {"ab"}, false, {}, "a", false},
        {"complete listing keeps what it lists", {}, true, {"a", "b"}, "a", false},
        {"complete listing drops what it no longer lists", {}, true, {"b"}, "a", true},
        {"complete listing that also names the item as removed", {"a"}, true, {"a"}, "a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(removed_by_update(c.removed, c.complete, c.listed, c.stored), c.want);
    }
}

TEST(SyncItems, DueSortText) {
    const auto at = [](std::int64_t seconds, std::uint32_t nanos) {
        return records::TaskDate{records::TaskDate::Instant{*text::Instant::from_unix(seconds, nanos)}};
    };
    constexpr std::int64_t march_first_10h = 1740823200;  // 2025-03-01T10:00:00Z
    const struct {
        const char* name;
        records::TaskDate due;
        const char* want;
    } cases[] = {
        {"whole second", at(march_first_10h, 0), "2025-03-01T10:00:00+00:00"},
        {"milliseconds", at(march_first_10h, 250'000'000), "2025-03-01T10:00:00.250+00:00"},
        {"microseconds", at(march_first_10h, 1'000), "2025-03-01T10:00:00.000001+00:00"},
        {"nanoseconds", at(march_first_10h, 7), "2025-03-01T10:00:00.000000007+00:00"},
        {"date form unchanged", records::TaskDate{records::TaskDate::Date{"2025-03-01"}}, "2025-03-01"},
        {"date form not checked", records::TaskDate{records::TaskDate::Date{"soon"}}, "soon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(due_sort_text(c.due), c.want);
    }
}

TEST(SyncItems, UnparsableBodiesBecomeFixedTexts) {
    const std::string parser_detail = "line 3: BEGIN:VCARD expected, got <secret body>";
    EXPECT_EQ(invalid_vtodo(parser_detail).diagnostic(), "Invalid(\"Cannot parse remote VTODO\")");
    EXPECT_EQ(invalid_vcard(parser_detail).diagnostic(), "Invalid(\"Cannot parse remote vCard\")");
}

}  // namespace
}  // namespace quorvane::store::collaboration
