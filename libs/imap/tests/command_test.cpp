#include "quorvane/imap/command.hpp"

#include <gtest/gtest.h>

namespace quorvane::imap::protocol {
namespace {

std::vector<std::string> pieces(const Command& c) {
    auto bytes = c.render("A1");
    EXPECT_TRUE(bytes);
    return bytes ? bytes->pieces : std::vector<std::string>{};
}

TEST(Command, QuotesWhatItCanAndLiteralsTheRest) {
    const struct {
        const char* name;
        Command command;
        std::vector<std::string> want;
    } cases[] = {
        {"bare", Command("CAPABILITY"), {"A1 CAPABILITY\r\n"}},
        {"login_quoted",
         Command("LOGIN").string("alice").string("p\"w\\d"),
         {"A1 LOGIN \"alice\" \"p\\\"w\\\\d\"\r\n"}},
        {"empty_string", Command("LOGIN").string("").string("x"), {"A1 LOGIN \"\" \"x\"\r\n"}},
        {"eight_bit_is_a_literal",
         Command("SELECT").string("Entwürfe"),
         {"A1 SELECT {9}\r\n", "Entwürfe\r\n"}},
        {"line_feed_is_a_literal",
         Command("X").string("a\nb").raw("(UID)"),
         {"A1 X {3}\r\n", "a\nb (UID)\r\n"}},
        {"append",
         Command("APPEND").string("INBOX").raw("(\\Seen)").literal("Subject: x\r\n\r\nhi\r\n"),
         {"A1 APPEND \"INBOX\" (\\Seen) {18}\r\n", "Subject: x\r\n\r\nhi\r\n\r\n"}},
        {"two_literals",
         Command("RENAME").string("ä").string("ö"),
         {"A1 RENAME {2}\r\n", "ä {2}\r\n", "ö\r\n"}},
        {"raw", Command("UID FETCH").raw("1:*").raw("(UID FLAGS)"), {"A1 UID FETCH 1:* (UID FLAGS)\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pieces(c.command), c.want);
    }
}

TEST(Command, RefusesWhatNoSyntaxCarries) {
    const struct {
        const char* name;
        Command command;
    } cases[] = {
        {"nul_in_string", Command("LOGIN").string(std::string("a\0b", 3))},
        {"nul_in_literal", Command("APPEND").literal(std::string("a\0b", 3))},
        {"line_end_in_raw", Command("UID FETCH").raw("1\r\nA2 LOGOUT")},
        {"line_end_in_name", Command("NOOP\r\nA2 LOGOUT")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.command.render("A1").error(), CommandError{CommandErrorKind::unwritable});
    }
}

TEST(Command, Quote) {
    EXPECT_EQ(quote("a b").value(), "\"a b\"");
    EXPECT_FALSE(quote("a\rb"));
    EXPECT_FALSE(quote("é"));
}

}  // namespace
}  // namespace quorvane::imap::protocol
