#include "quorvane/text/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quorvane::text {
namespace {

// Only A-Z and a-z change: bytes of UTF-8 sequences and the punctuation between the two letter
// ranges ("[" and "{") stay as they are.
TEST(AsciiCase, MapsLettersOnly) {
    EXPECT_EQ(ascii_upper("mailto:Ann@Example.org"), "MAILTO:ANN@EXAMPLE.ORG");
    EXPECT_EQ(ascii_lower("X-WR-CALNAME"), "x-wr-calname");
    EXPECT_EQ(ascii_upper("[\xc3\xa9]{}"), "[\xc3\xa9]{}");
    EXPECT_EQ(ascii_lower("[\xc3\x89]{}"), "[\xc3\x89]{}");
    const struct {
        const char* name;
        std::string_view text;
        std::string_view prefix;
        bool equal;
        bool starts;
    } cases[] = {
        {"same_word", "Mailto:", "MAILTO:", true, true},
        {"prefix", "MAILTO:ann@example.org", "mailto:", false, true},
        {"shorter_text", "mail", "mailto:", false, false},
        {"bracket_is_not_brace", "[", "{", false, false},
        {"empty_prefix", "VEVENT", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(equals_ignoring_ascii_case(c.text, c.prefix), c.equal);
        EXPECT_EQ(starts_with_ignoring_ascii_case(c.text, c.prefix), c.starts);
    }
}

TEST(AsciiSplit, KeepsEmptyPieces) {
    const struct {
        std::string_view text;
        char separator;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"MO,WE,FR", ',', {"MO", "WE", "FR"}},
        {"", ',', {""}},
        {",", ',', {"", ""}},
        {"FREQ=DAILY;;COUNT=2;", ';', {"FREQ=DAILY", "", "COUNT=2", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text, c.separator), c.pieces);
    }
}

TEST(AsciiSplit, OutsideQuotesKeepsQuotedSeparators) {
    const struct {
        std::string_view text;
        Backslash backslash;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"x,y", Backslash::plain, {"x", "y"}},
        {R"("x,y",z)", Backslash::plain, {R"("x,y")", "z"}},
        {R"("x",,"")", Backslash::plain, {R"("x")", "", R"("")"}},
        {"", Backslash::plain, {""}},
        // An unclosed quote holds the rest of the text.
        {R"(a,"b,c)", Backslash::plain, {"a", R"("b,c)"}},
        // An escaped quote opens nothing, and an escaped separator separates nothing; without
        // escapes the same backslash is a character like any other.
        {R"(a\",b,"c\"d,e")", Backslash::escapes, {R"(a\")", "b", R"("c\"d,e")"}},
        {R"(a\",b,"c\"d,e")", Backslash::plain, {R"(a\",b,"c\"d,e")"}},
        {R"(a\,b,c)", Backslash::escapes, {R"(a\,b)", "c"}},
        {R"(a\\,b)", Backslash::escapes, {R"(a\\)", "b"}},
        {R"(a\)", Backslash::escapes, {R"(a\)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_outside_quotes(c.text, ',', c.backslash), c.pieces);
    }
    EXPECT_EQ(find_outside_quotes(R"(A;X="a:b":v)", ':'), 9u);
    EXPECT_EQ(find_outside_quotes(R"(A;X="a\":b":v)", ':', Backslash::escapes), 11u);
    EXPECT_EQ(find_outside_quotes(R"(A;X="a:b)", ':'), std::string_view::npos);
}

}  // namespace
}  // namespace quorvane::text
