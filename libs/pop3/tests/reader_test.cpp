#include "quorvane/pop3/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::pop3 {
namespace {

TEST(Pop3Status, MarkersAreComparedBytewise) {
    struct Case {
        std::string line;
        Status status;
    };
    const std::vector<Case> cases{{"+OK\r\n", Status::ok},       {"+OK", Status::ok},
                                  {"+OKAY\r\n", Status::ok},     {"-ERR no\r\n", Status::error},
                                  {"-ERROR\r\n", Status::error}, {"-ER", Status::invalid},
                                  {"+ok\r\n", Status::invalid},  {"", Status::invalid},
                                  {" +OK\r\n", Status::invalid}, {"* OK\r\n", Status::invalid}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(judge_status(c.line), c.status);
    }
}

TEST(Pop3ReadBuffer, LinesKeepTheirEndsAndSpanRefills) {
    ReadBuffer buffer;
    std::string line;
    EXPECT_EQ(buffer.next_line(line, 100), LineStep::need_more);
    buffer.refill("+OK a\r\nb\npart");
    EXPECT_EQ(buffer.next_line(line, 100), LineStep::line);
    EXPECT_EQ(line, "+OK a\r\n");
    line.clear();
    EXPECT_EQ(buffer.next_line(line, 100), LineStep::line);
    EXPECT_EQ(line, "b\n");
    line.clear();
    EXPECT_EQ(buffer.next_line(line, 100), LineStep::need_more);
    EXPECT_EQ(line, "part");
    EXPECT_TRUE(buffer.empty());
    buffer.refill("ial\r\nrest");
    EXPECT_EQ(buffer.next_line(line, 100), LineStep::line);
    EXPECT_EQ(line, "partial\r\n");
    EXPECT_EQ(buffer.unread(), 4u);
}

TEST(Pop3ReadBuffer, TheMaximumCountsTheLineEnd) {
    const std::string exact = std::string(8190, 'x') + "\r\n";
    {
        ReadBuffer buffer;
        std::string line;
        buffer.refill(exact);
        EXPECT_EQ(buffer.next_line(line, 8192), LineStep::line);
        EXPECT_EQ(line.size(), 8192u);
    }
    {
        // One byte more: refused across a refill, and the bytes stay unread.
        ReadBuffer buffer;
        std::string line;
        buffer.refill(std::string(8191, 'x'));
        EXPECT_EQ(buffer.next_line(line, 8192), LineStep::need_more);
        buffer.refill("\r\n");
        EXPECT_EQ(buffer.next_line(line, 8192), LineStep::too_long);
        EXPECT_EQ(buffer.unread(), 2u);
    }
}

// Feeds `lines` to a body of `limit` and reports the last step and the body.
std::pair<MultilineBody::Step, std::string> run_body(std::size_t limit,
                                                     const std::vector<std::string>& lines) {
    MultilineBody body(limit);
    MultilineBody::Step step = MultilineBody::Step::more;
    for (const auto& line : lines) {
        step = body.add(line);
        if (step != MultilineBody::Step::more) break;
    }
    return {step, body.body()};
}

TEST(Pop3MultilineBody, DotUnstuffingAndTheEndMarker) {
    using Step = MultilineBody::Step;
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        Step step;
        std::string body;
    };
    const std::vector<Case> cases{
        {"crlf end", {"a\r\n", ".\r\n"}, Step::done, "a\r\n"},
        {"bare lf end", {"a\n", ".\n"}, Step::done, "a\n"},
        {"two dots lose one", {"..x\r\n", "..\r\n", ".\r\n"}, Step::done, ".x\r\n.\r\n"},
        {"one dot then text stays", {".x\r\n", ".\r\n"}, Step::done, ".x\r\n"},
        {"dot blank does not end", {". \r\n", ".\r\n"}, Step::done, ". \r\n"},
        {"dot without line end does not end", {".", "\r\n"}, Step::more, ".\r\n"},
        {"empty body", {".\r\n"}, Step::done, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [step, body] = run_body(1000, c.lines);
        EXPECT_EQ(step, c.step);
        EXPECT_EQ(body, c.body);
    }
}

TEST(Pop3MultilineBody, TheLimitIsExactAndTheEndMarkerAlwaysFits) {
    MultilineBody body(5);
    EXPECT_EQ(body.line_limit(), 5u);
    EXPECT_EQ(body.add("abc\r\n"), MultilineBody::Step::more);
    EXPECT_EQ(body.line_limit(), 3u);  // no room left, yet ".\r\n" can be read
    EXPECT_EQ(body.add(".\r\n"), MultilineBody::Step::done);
    EXPECT_EQ(body.take(), "abc\r\n");

    MultilineBody over(5);
    EXPECT_EQ(over.add("abc\r\n"), MultilineBody::Step::more);
    EXPECT_EQ(over.add("\n"), MultilineBody::Step::too_large);
}

}  // namespace
}  // namespace quorvane::pop3
