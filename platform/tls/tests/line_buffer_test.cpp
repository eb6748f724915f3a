/*
 * Checks how LineBuffer cuts a byte stream into lines, whatever the size of the chunks appended.
 * Bytes go in through append(), and next_line() is called until it stops reporting a line, either
 * because more input is needed or because a line is too long. Other tests mix in take() and
 * discard(), which remove raw bytes from the same buffer, and check that line reading resumes
 * correctly after them.
 */
#include "quorvane/tls/line_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::tls {
namespace {

using Step = LineBuffer::Step;

// Every line the buffer gives for `input`, and the step it ended on.
struct Drained {
    std::vector<std::string> lines;
    Step last = Step::need_more;
};

// Calls next_line() until it reports something other than a line, and keeps that final step, so a
// test can tell input that ran out from a line over the bound.
Drained drain(LineBuffer& buffer) {
    Drained out;
    std::string line;
    while ((out.last = buffer.next_line(line)) == Step::line)
        out.lines.push_back(line);
    return out;
}

// A line ends at LF, and one CR directly before it is dropped as well. A CR elsewhere stays in the
// text, and a CR at the end of the input completes nothing until its LF arrives.
TEST(LineBuffer, CutsLines) {
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        Step last;
    } cases[] = {
        {"crlf", "* OK ready\r\na1 OK\r\n", {"* OK ready", "a1 OK"}, Step::need_more},
        {"bare_lf", "+OK\n.\n", {"+OK", "."}, Step::need_more},
        {"empty_lines", "\r\n\n", {"", ""}, Step::need_more},
        {"cr_inside_kept", "a\rb\r\n", {"a\rb"}, Step::need_more},
        {"incomplete_tail", "250 ok\r\n250-more", {"250 ok"}, Step::need_more},
        {"cr_waits_for_lf", "250 ok\r", {}, Step::need_more},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineBuffer buffer(64);
        buffer.append(c.input);
        const Drained got = drain(buffer);
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(got.last, c.last);
    }
}

TEST(LineBuffer, ByteAtATime) {
    const std::string input = "* OK greeting\r\n* CAPABILITY IMAP4rev1\r\nA1 OK done\r\n";
    LineBuffer buffer(64);
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < input.size(); ++i) {
        buffer.append(input.substr(i, 1));
        const Step step = buffer.next_line(line);
        ASSERT_NE(step, Step::too_long) << "byte " << i;
        if (step == Step::line) lines.push_back(line);
        // A line must come out exactly on the LF byte: not on the CR before it, and not one byte
        // late.
        ASSERT_EQ(step == Step::line, input[i] == '\n') << "byte " << i;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"* OK greeting", "* CAPABILITY IMAP4rev1", "A1 OK done"}));
    EXPECT_EQ(buffer.size(), 0u);
}

// The bound of 8 counts the text without its line end. Nine pending bytes are still accepted,
// because the ninth may be the CR of a full-length line; a tenth byte without LF proves the line
// too long.
TEST(LineBuffer, LengthBound) {
    const std::string max(8, 'a');
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        Step last;
    } cases[] = {
        {"exactly_max_crlf", max + "\r\n", {max}, Step::need_more},
        {"exactly_max_lf", max + "\n", {max}, Step::need_more},
        {"one_over_max", max + "a\r\n", {}, Step::too_long},
        {"max_and_pending_cr", max + "\r", {}, Step::need_more},
        {"unterminated_at_limit", max + "a", {}, Step::need_more},
        {"unterminated_flood", max + "aa", {}, Step::too_long},
        {"long_second_line", "ok\r\n" + max + "a\r\n", {"ok"}, Step::too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineBuffer buffer(8);
        buffer.append(c.input);
        const Drained got = drain(buffer);
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(got.last, c.last);
    }
}

TEST(LineBuffer, FloodFoundWithoutWaitingForItsEnd) {
    LineBuffer buffer(1000);
    std::string line;
    for (int i = 0; i < 10; ++i) {
        buffer.append(std::string(100, 'x'));
        ASSERT_EQ(buffer.next_line(line), Step::need_more) << "chunk " << i;
    }
    // 1000 bytes plus one possible CR may wait, so 1002 bytes without LF are over the bound.
    buffer.append("xx");
    EXPECT_EQ(buffer.next_line(line), Step::too_long);
}

TEST(LineBuffer, TakeAndDiscard) {
    LineBuffer buffer(64);
    buffer.append("{5}\r\nhello world\r\nrest");
    std::string line;
    ASSERT_EQ(buffer.next_line(line), Step::line);
    EXPECT_EQ(line, "{5}");
    EXPECT_EQ(buffer.take(5), "hello");
    ASSERT_EQ(buffer.next_line(line), Step::line);
    EXPECT_EQ(line, " world");
    // Asking for more than is buffered gives what is there, and an empty buffer gives an empty
    // string.
    EXPECT_EQ(buffer.take(100), "rest");
    EXPECT_EQ(buffer.take(1), "");

    buffer.append("a2 OK injected\r\npartial");
    // Counts a complete line and the partial one after it: 14 + 2 + 7 = 23 bytes.
    EXPECT_EQ(buffer.discard(), 23u);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.next_line(line), Step::need_more);
    buffer.append("fresh\r\n");
    ASSERT_EQ(buffer.next_line(line), Step::line);
    EXPECT_EQ(line, "fresh");
}

TEST(LineBuffer, TakeKeepsScanProgressConsistent) {
    // A partial scan followed by take() must not skip a line end in what remains.
    LineBuffer buffer(64);
    buffer.append("abcdef");
    std::string line;
    ASSERT_EQ(buffer.next_line(line), Step::need_more);
    EXPECT_EQ(buffer.take(4), "abcd");
    // The buffer now holds "ef\r\nnext\n", with the first LF at index 3. A scan position left at 6
    // from before the take() would miss it and join both lines into one.
    buffer.append("\r\nnext\n");
    ASSERT_EQ(buffer.next_line(line), Step::line);
    EXPECT_EQ(line, "ef");
    ASSERT_EQ(buffer.next_line(line), Step::line);
    EXPECT_EQ(line, "next");
}

}  // namespace
}  // namespace quorvane::tls
