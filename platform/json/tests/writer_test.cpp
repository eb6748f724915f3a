/*
 * Checks the text a Writer produces: string escapes, number formats, and the commas between
 * members and elements. Each test gives the Writer a std::string, which it appends to, and
 * compares that string afterwards. The doubles are also read back with from_text to show that no
 * precision is lost.
 */
#include "quorvane/json/writer.hpp"

#include "quorvane/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quorvane::json {
namespace {

// The temporary Writer is gone at the end of its statement, before the string is returned.
std::string written_string(std::string_view text) {
    std::string out;
    Writer(out).string(text);
    return out;
}

std::string written_double(double value) {
    std::string out;
    Writer(out).floating(value);
    return out;
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
    const struct {
        const char* name;
        std::string_view input;
        std::string_view want;
    } cases[] = {
        {"e_acute_unescaped", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"emoji_unescaped", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"tab", "a\tb", R"("a\tb")"},
        {"escape_u001b", "\x1b[0m", R"("\u001b[0m")"},
        {"solidus_unchanged", "a/b", R"("a/b")"},
        {"del_unchanged", "\x7f", "\"\x7f\""},
        {"quote_and_backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"named_controls", "\b\f\n\r", R"("\b\f\n\r")"},
        {"nul", std::string_view("\0", 1), R"("\u0000")"},
        {"unit_separator_lower_hex", "\x1f", R"("\u001f")"},
        {"vertical_tab", "\x0b", R"("\u000b")"},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written_string(c.input), c.want);
    }
}

TEST(Writer, DoublesAreShortestAndAlwaysLookFloating) {
    // The rows sit on both sides of each switch in notation: 1e15 is still written out in full and
    // 1e16 is not, 0.00001 is plain and 0.000001 becomes 1e-6. JSON has no infinity or NaN, so
    // both become null.
    const struct {
        const char* name;
        double input;
        std::string_view want;
    } cases[] = {
        {"one", 1.0, "1.0"},
        {"zero", 0.0, "0.0"},
        {"negative_zero", -0.0, "-0.0"},
        {"tenth", 0.1, "0.1"},
        {"one_and_a_half", 1.5, "1.5"},
        {"negative", -2.25, "-2.25"},
        {"third", 1.0 / 3.0, "0.3333333333333333"},
        {"sixteen_digits_plain", 1e15, "1000000000000000.0"},
        {"seventeen_digits_scientific", 1e16, "1e16"},
        {"large_with_digits", 1.2345678901234568e17, "1.2345678901234568e17"},
        {"small_plain", 0.0001, "0.0001"},
        {"five_zeros_plain", 0.00001, "0.00001"},
        {"six_zeros_scientific", 0.000001, "1e-6"},
        {"small_with_digits", 1.5e-7, "1.5e-7"},
        {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {"smallest_subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
        {"infinity_is_null", std::numeric_limits<double>::infinity(), "null"},
        {"nan_is_null", std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written_double(c.input), c.want);
        // Whatever is written reads back as the same double.
        if (c.want != "null") {
            // Negative zero compares equal to zero, so its sign is checked by the text comparison
            // above, not by this one.
            EXPECT_EQ(from_text<double>(c.want), c.input);
        }
    }
}

// Nesting is the hard part: the comma before "c" depends on the outer object's state, which must
// survive the array and the objects closed inside it.
TEST(Writer, InsertsCommasAndNoWhitespace) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key("a");
    w.integer(1);
    w.key("b");
    w.begin_array();
    w.boolean(true);
    w.null();
    w.integer(std::int64_t{-5});
    // This value does not fit a signed 64-bit integer; passing through one would print -1.
    w.integer(std::numeric_limits<std::uint64_t>::max());
    // Empty containers still count as elements, so a comma precedes each, but nothing is written
    // between their brackets.
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("c");
    w.begin_object();
    w.key("d");
    w.string("x");
    w.end_object();
    w.end_object();
    EXPECT_EQ(out, R"({"a":1,"b":[true,null,-5,18446744073709551615,[],{}],"c":{"d":"x"}})");
}

TEST(Writer, AppendsToWhatTheStringHolds) {
    std::string out = "prefix:";
    // A uint8_t is usually a character type, so this also checks that 255 is written as digits and
    // not as one byte.
    Writer(out).integer(std::uint8_t{255});
    EXPECT_EQ(out, "prefix:255");
}

}  // namespace
}  // namespace quorvane::json
