#include <quorvane/webdav/checkpoint.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::webdav {
namespace {

// The CalDAV provider's name for the collection member.
constexpr std::string_view calendar_member = "calendar";

TEST(DavCheckpoint, WritesCompactlyInByteOrderAndReadsBack) {
    const Checkpoint checkpoint{"https://h/cal/",
                                {{"https://h/cal/b.ics", "\"2\""}, {"https://h/cal/B.ics", "\"1\""}}};
    const std::string text = write_checkpoint(checkpoint, calendar_member);
    EXPECT_EQ(text,
              "{\"calendar\":\"https://h/cal/\",\"etags\":{\"https://h/cal/B.ics\":\"\\\"1\\\"\","
              "\"https://h/cal/b.ics\":\"\\\"2\\\"\"}}");
    EXPECT_EQ(read_checkpoint(text, calendar_member), checkpoint);
    EXPECT_EQ(read_checkpoint(" {\"x\":[1,{\"y\":null}],\"etags\":{},\"calendar\":\"c\"} ", calendar_member),
              (Checkpoint{"c", {}}));
    EXPECT_EQ(write_checkpoint({"c", {}}, calendar_member), "{\"calendar\":\"c\",\"etags\":{}}");
}

TEST(DavCheckpoint, ListingEtags) {
    const struct {
        const char* name;
        std::string value;
        std::optional<std::string> want;
    } cases[] = {
        {"strong", "\"a/b!\"", "\"a/b!\""},
        {"space_inside", "\"a b\"", std::nullopt},
        {"bare_token", "abc", "\"abc\""},
        {"token_128", std::string(128, 'x'), "\"" + std::string(128, 'x') + "\""},
        {"token_129", std::string(129, 'x'), std::nullopt},
        {"weak", "W/\"abc\"", std::nullopt},
        {"empty", "", std::nullopt},
        {"dot", "a.b", std::nullopt},
        {"lone_quote", "\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listing_etag(c.value), c.want);
    }
}

}  // namespace
}  // namespace quorvane::webdav
