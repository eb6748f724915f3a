#include "quorvane/http/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::http {
namespace {

std::vector<std::string> drain(LineReader& reader) {
    std::vector<std::string> lines;
    while (auto line = reader.next())
        lines.push_back(*line);
    return lines;
}

TEST(LineReader, SplitsAtEveryLineEnding) {
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        std::optional<std::string> rest;
    } cases[] = {
        {"lf", "a\nb\n", {"a", "b"}, std::nullopt},
        {"crlf", "a\r\nb\r\n", {"a", "b"}, std::nullopt},
        {"lone_cr", "a\rb\r", {"a", "b"}, std::nullopt},
        {"cr_then_crlf_is_two_lines", "a\r\r\nb\n", {"a", "", "b"}, std::nullopt},
        {"lf_cr_is_two_endings", "a\n\rb\n", {"a", "", "b"}, std::nullopt},
        {"empty_lines_kept", "\n\ndata: x\n\n", {"", "", "data: x", ""}, std::nullopt},
        {"unterminated_rest", "a\nbc", {"a"}, std::string("bc")},
        {"bytes_kept_as_sent", "d\xc3\xa9j\xc3\xa0 \t\n", {"d\xc3\xa9j\xc3\xa0 \t"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineReader whole(64);
        ASSERT_TRUE(whole.feed(c.input));
        EXPECT_EQ(drain(whole), c.lines);
        EXPECT_EQ(whole.finish(), c.rest);

        // The same stream cut after every byte: a CR at the end of one fragment and an LF at the start of
        // the next must still be one ending.
        LineReader split(64);
        std::vector<std::string> lines;
        for (char byte : c.input) {
            ASSERT_TRUE(split.feed(std::string_view(&byte, 1)));
            for (auto& line : drain(split))
                lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(split.finish(), c.rest);
    }
}

TEST(LineReader, BoundsEachLineNotTheStream) {
    const struct {
        const char* name;
        std::vector<std::string> fragments;
        bool ok;
    } cases[] = {
        {"line_at_bound", {"abcd\n"}, true},
        {"many_lines_each_at_bound", {"abcd\nabcd\nabcd\r\nabcd\n"}, true},
        {"line_over_bound_in_one_feed", {"abcde\n"}, false},
        {"line_over_bound_across_feeds", {"ab", "cd", "e"}, false},
        {"unterminated_over_bound", {"abcdefgh"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineReader reader(4);
        bool ok = true;
        for (const auto& fragment : c.fragments)
            ok = ok && reader.feed(fragment);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(reader.failed(), !c.ok);
    }
}

TEST(LineReader, StaysFailedAfterAnOverlongLine) {
    LineReader reader(3);
    ASSERT_TRUE(reader.feed("ok\n"));
    EXPECT_FALSE(reader.feed("toolong\n"));
    EXPECT_FALSE(reader.feed("a\n"));
    EXPECT_EQ(reader.next(), "ok");  // a line ended before the failure is still the stream's
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.finish(), std::nullopt);
}

// Lines ended in the same feed as an overlong one are kept: how the stream was cut into feeds does
// not decide which lines its reader sees.
TEST(LineReader, LinesBeforeAnOverlongOneInTheSameFeedAreKept) {
    LineReader whole(3);
    EXPECT_FALSE(whole.feed("one\r\ntwo\ntoolong\nlost\n"));
    EXPECT_EQ(drain(whole), (std::vector<std::string>{"one", "two"}));

    LineReader bytes(3);
    const std::string stream = "one\r\ntwo\ntoolong\nlost\n";
    bool ok = true;
    for (char c : stream)
        ok = bytes.feed(std::string_view(&c, 1)) && ok;
    EXPECT_FALSE(ok);
    EXPECT_EQ(drain(bytes), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace quorvane::http
