#include "quorvane/imap/mailbox.hpp"

#include "quorvane/imap/response_reader.hpp"

#include <gtest/gtest.h>

namespace quorvane::imap::mail {
namespace {

protocol::data::Fetch fetched(std::string_view line) {
    protocol::ResponseReader reader;
    reader.feed(line);
    protocol::Response response;
    EXPECT_EQ(reader.next(response), protocol::ResponseReader::Step::response);
    auto* fetch = std::get_if<protocol::data::Fetch>(&response);
    EXPECT_NE(fetch, nullptr);
    return fetch ? *fetch : protocol::data::Fetch{};
}

TEST(FetchFlags, MapsSystemFlagsAndKeywords) {
    const auto [flags, keywords] = fetch_flags(
        fetched("* 1 FETCH (UID 4 FLAGS (\\Seen $Forwarded $JUNK NonJunk \\Recent \\* $label1))\r\n"));
    EXPECT_EQ(flags, (contracts::Flags{.seen = true, .forwarded = true, .junk = true}));
    EXPECT_EQ(keywords, (std::vector<std::string>{"NonJunk", "$label1"}));

    // System flags count only in their own spelling.
    const auto [upper, upper_keywords] = fetch_flags(fetched("* 1 FETCH (FLAGS (\\SEEN))\r\n"));
    EXPECT_EQ(upper, contracts::Flags{});
    EXPECT_EQ(upper_keywords, std::vector<std::string>{"\\SEEN"});

    const auto [all, none] =
        fetch_flags(fetched("* 1 FETCH (FLAGS (\\Answered \\Flagged \\Deleted \\Draft \\Seen))\r\n"));
    EXPECT_EQ(all, (contracts::Flags{
                       .seen = true, .flagged = true, .answered = true, .draft = true, .deleted = true}));
    EXPECT_TRUE(none.empty());

    const auto [missing, missing_keywords] = fetch_flags(fetched("* 1 FETCH (UID 4)\r\n"));
    EXPECT_EQ(missing, contracts::Flags{});
    EXPECT_TRUE(missing_keywords.empty());
}

TEST(InternalDate, ReadsTheServerFormIntoUtc) {
    const struct {
        const char* text;
        std::optional<std::int64_t> unix_seconds;
    } cases[] = {
        {"17-Jul-1996 02:44:25 -0700", 837596665},     {" 7-Jul-1996 02:44:25 +0000", 836707465},
        {"7-Jul-1996 02:44:25 +0000", 836707465},      {"29-Feb-2024 23:59:59 +0000", 1709251199},
        {"01-Jan-2024 00:30:00 +0100", 1704065400},    {"30-Feb-2024 00:00:00 +0000", std::nullopt},
        {"17-Jux-1996 02:44:25 -0700", std::nullopt},  {"17-Jul-1996 02:44:25", std::nullopt},
        {"17-Jul-1996 24:00:00 +0000", std::nullopt},  {"17-Jul-1996 02:44:25 +0060", std::nullopt},
        {"117-Jul-1996 02:44:25 +0000", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto instant = parse_internal_date(c.text);
        ASSERT_EQ(instant.has_value(), c.unix_seconds.has_value());
        if (instant) {
            EXPECT_EQ(instant->unix_seconds(), *c.unix_seconds);
        }
    }
    EXPECT_EQ(internal_date(fetched("* 1 FETCH (UID 1 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n"))
                  ->unix_seconds(),
              837596665);
    EXPECT_FALSE(internal_date(fetched("* 1 FETCH (UID 1)\r\n")));
}

TEST(FetchItems, FindsBodyHeaderSizeAndUid) {
    const auto f =
        fetched("* 3 FETCH (UID 9 RFC822.SIZE 5 BODY[HEADER] {4}\r\nA: x BODY[] {5}\r\nhello)\r\n");
    EXPECT_EQ(fetch_uid(f), 9u);
    EXPECT_EQ(fetch_size(f), 5u);
    ASSERT_NE(header_section(f), nullptr);
    EXPECT_EQ(*header_section(f), "A: x");
    ASSERT_NE(whole_body(f), nullptr);
    EXPECT_EQ(*whole_body(f), "hello");
    const auto legacy = fetched("* 3 FETCH (RFC822 \"x\" RFC822.HEADER \"h\" UID 0)\r\n");
    EXPECT_EQ(*whole_body(legacy), "x");
    EXPECT_EQ(*header_section(legacy), "h");
    EXPECT_FALSE(fetch_uid(legacy));
    const std::uint32_t uids[] = {5, 3, 900};
    EXPECT_EQ(uid_list(uids, 3), "5,3,900");
}

}  // namespace
}  // namespace quorvane::imap::mail
