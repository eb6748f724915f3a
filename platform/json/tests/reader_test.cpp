/*
 * Checks the parser that reads JSON text, mostly by reading a whole document into a Value and
 * comparing the complete error message with its position. Lines count from 1. A column is the
 * number of bytes taken on the current line, so for an unexpected byte it is that byte's own
 * place, and at the end of input it is the length of the last line. One test calls the reader step
 * by step instead, which shows the order of calls a codec has to follow.
 */
#include "quorvane/json/reader.hpp"

#include "outcome.hpp"
#include "quorvane/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorvane::json {
namespace {

using testing::ok;
using testing::text_outcome;

TEST(TextReader, MalformedTextsFailWithTheirMessageAndPosition) {
    const struct {
        const char* name;
        std::string_view input;
        std::string_view want;
    } cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"only_space", "  ", "EOF while parsing a value at line 1 column 2"},
        {"open_list", "[", "EOF while parsing a list at line 1 column 1"},
        {"list_after_element", "[1", "EOF while parsing a list at line 1 column 2"},
        {"list_after_comma", "[1,", "EOF while parsing a value at line 1 column 3"},
        {"list_missing_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"list_trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
        {"list_leading_comma", "[,1]", "expected value at line 1 column 2"},
        {"open_object", "{", "EOF while parsing an object at line 1 column 1"},
        {"object_after_key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"object_missing_colon", "{\"a\" 1", "expected `:` at line 1 column 6"},
        {"object_after_colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"object_after_value", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"object_missing_comma", "{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
        {"object_after_comma", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"object_trailing_comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"number_key", "{1:2}", "key must be a string at line 1 column 2"},
        {"number_key_after_comma", "{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"open_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        {"literal_cut", "tru", "EOF while parsing a value at line 1 column 3"},
        {"literal_wrong", "trux", "expected ident at line 1 column 4"},
        {"null_wrong", "nul1", "expected ident at line 1 column 4"},
        {"false_wrong", "fals", "EOF while parsing a value at line 1 column 4"},
        {"plus", "+1", "expected value at line 1 column 1"},
        {"bare_word", "hello", "expected value at line 1 column 1"},
        {"trailing", "[]a", "trailing characters at line 1 column 3"},
        {"two_values", "1 2", "trailing characters at line 1 column 3"},
        {"position_on_third_line", "[\n1,\n  x]", "expected value at line 3 column 3"},
        {"position_after_newline_in_string", "\"a\nb\"",
         "control character (\\u0000-\\u001F) found while "
         "parsing a string at line 2 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_outcome<Value>(c.input), c.want);
    }
}

// A number ends at the first byte that cannot continue it. In 0x10 the 0 is complete, so the x is
// a trailing character, whereas a digit after a leading zero makes the number itself invalid. A
// value too large for a double is an error, reported at the last byte of the number, but one too
// small becomes zero, and an integer of any length is accepted because it can fall back to a
// double.
TEST(TextReader, NumbersFollowTheJsonGrammar) {
    const struct {
        const char* name;
        std::string_view input;
        std::string_view want;
    } cases[] = {
        {"leading_zero", "01", "invalid number at line 1 column 2"},
        {"negative_leading_zero", "-01", "invalid number at line 1 column 3"},
        {"point_at_end", "1.", "EOF while parsing a value at line 1 column 2"},
        {"point_then_letter", "1.a", "invalid number at line 1 column 3"},
        {"point_then_exponent", "1.e1", "invalid number at line 1 column 3"},
        {"exponent_at_end", "1e", "EOF while parsing a value at line 1 column 2"},
        {"exponent_sign_at_end", "1e+", "EOF while parsing a value at line 1 column 3"},
        {"exponent_letter", "1ex", "invalid number at line 1 column 3"},
        {"minus_alone", "-", "EOF while parsing a value at line 1 column 1"},
        {"minus_letter", "-a", "invalid number at line 1 column 2"},
        {"leading_point", ".5", "expected value at line 1 column 1"},
        {"hex", "0x10", "trailing characters at line 1 column 2"},
        {"too_large", "1e400", "number out of range at line 1 column 5"},
        {"too_large_negative", "-1.5e309", "number out of range at line 1 column 8"},
        {"too_large_in_list", "[1,2e999]", "number out of range at line 1 column 8"},
        {"too_small_is_zero", "1e-400", ok},
        {"long_integer", "123456789012345678901234567890", ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_outcome<Value>(c.input), c.want);
    }
}

// Integers stay exact as far as 64 bits reach, unsigned for positive numbers and signed for
// negative ones; one step beyond either limit gives a double. A point or an exponent gives a
// double as well, even for a whole number such as 1e5.
TEST(TextReader, NumbersReadAsIntegersOrDoubles) {
    // The smallest 64-bit integer is written as -9223372036854775807 - 1 because C++ applies the
    // minus after reading the digits, and 9223372036854775808 alone does not fit a signed 64-bit
    // literal.
    const struct {
        const char* name;
        std::string_view input;
        Value want;
    } cases[] = {
        {"zero", "0", Value(0)},
        {"u64_max", "18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
        {"beyond_u64_is_double", "18446744073709551616", Value(18446744073709551616.0)},
        {"i64_min", "-9223372036854775808", Value(std::int64_t{-9223372036854775807 - 1})},
        {"below_i64_is_double", "-9223372036854775809", Value(-9223372036854775809.0)},
        {"exponent", "1e5", Value(100000.0)},
        {"upper_exponent_with_sign", "1E+2", Value(100.0)},
        {"negative_exponent", "25e-1", Value(2.5)},
        {"fraction", "-0.125", Value(-0.125)},
        {"underflow", "1e-400", Value(0.0)},
        {"surrounded_by_whitespace", " \t\r\n7 \n", Value(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = from_text<Value>(c.input);
        // The next line dereferences value, so a failed read must stop the test here, with the
        // parser's message in the output.
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(*value, c.want);
    }
}

// -0 has no integer form that keeps its sign, so it is the double -0.0 and writes back as such.
TEST(TextReader, NegativeZeroIsADouble) {
    auto value = from_text<Value>("-0");
    ASSERT_TRUE(value);
    // as_f64 is dereferenced on the next line, so the kind has to be certain first.
    ASSERT_TRUE(value->is_f64());
    // Comparing with -0.0 would prove nothing, since 0.0 == -0.0 holds; only the sign bit tells
    // them apart.
    EXPECT_TRUE(std::signbit(*value->as_f64()));
    EXPECT_EQ(to_text(*value), "-0.0");
}

// Escapes become UTF-8 bytes, while bytes that are already UTF-8 pass through unchanged. The pair
// d83d de00 stands for one character: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which takes four
// bytes.
TEST(TextReader, StringsDecodeEscapesAndKeepUtf8) {
    // Raw literals hand the backslashes to the parser as they are; ordinary literals put the real
    // bytes into the input. The row with the zero byte gives its length of 3, because a view made
    // from the literal alone would end at that byte.
    const struct {
        const char* name;
        std::string_view input;
        std::string_view want;
    } cases[] = {
        {"plain", "\"abc\"", "abc"},
        {"empty", "\"\"", ""},
        {"simple_escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"bmp_escape", R"("caf\u00e9")", "caf\xc3\xa9"},
        {"upper_hex", R"("\u00E9")", "\xc3\xa9"},
        {"nul_escape", R"("a\u0000b")", std::string_view("a\0b", 3)},
        {"surrogate_pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"raw_utf8", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"raw_utf8_around_escape", "\"\xc3\xa9\\n\xc3\xa9\"", "\xc3\xa9\n\xc3\xa9"},
        {"del_is_plain", "\"\x7f\"", "\x7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = from_text<std::string>(c.input);
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(*value, c.want);
    }
}

TEST(TextReader, BadStringsFailWithTheirMessageAndPosition) {
    const struct {
        const char* name;
        std::string_view input;
        std::string_view want;
    } cases[] = {
        {"unknown_escape", R"("\x")", "invalid escape at line 1 column 3"},
        {"non_hex_digit", R"("\u12x4")", "invalid escape at line 1 column 6"},
        {"hex_cut_by_end", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {"escape_cut_by_end", R"("\)", "EOF while parsing a string at line 1 column 2"},
        {"high_surrogate_alone", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {"high_surrogate_then_letter", R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {"high_surrogate_then_other_escape", R"("\ud800\n")",
         "unexpected end of hex escape at line 1 column 9"},
        {"high_surrogate_then_bmp", R"("\ud800\u0041")",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"low_surrogate_alone", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {"raw_control", "\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"raw_tab", "\"\t\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"invalid_utf8_byte", "\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        {"truncated_utf8", "\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        {"overlong_utf8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"encoded_surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"utf8_cut_by_escape", "\"\xc3\\u00a9\"", "invalid unicode code point at line 1 column 9"},
        {"bad_utf8_then_control", "\"\xff\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a "
         "string at line 1 column 3"},
        {"bad_utf8_in_key", "{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_outcome<Value>(c.input), c.want);
    }
}

// Lists and objects share one limit, and it is checked when a container opens, so the position is
// that of the bracket which goes one level too deep.
TEST(TextReader, NestingIsLimitedTo127Levels) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(text_outcome<Value>(nested(127)), ok);
    EXPECT_EQ(text_outcome<Value>(nested(128)), "recursion limit exceeded at line 1 column 128");

    // Each opening {"a": is 5 bytes long, so 127 of them take 635 bytes.
    std::string objects;
    for (int i = 0; i < 127; ++i)
        objects += "{\"a\":";
    // A number adds no level, so it may stand inside the 127th object.
    EXPECT_EQ(text_outcome<Value>(objects + "1" + std::string(127, '}')), ok);
    // The list would be level 128, and its bracket is byte 635 + 1 = 636.
    EXPECT_EQ(text_outcome<Value>(objects + "[]" + std::string(127, '}')),
              "recursion limit exceeded at line 1 column 636");
}

// A cut document must end in an EOF message whatever byte it stops at: inside a string, an
// escape, a surrogate pair, a multi-byte character, a number or a literal.
TEST(TextReader, EveryPrefixOfADocumentFailsAtTheEnd) {
    const std::string_view document =
        R"({"name":"caf)"
        "\xc3\xa9"
        R"( \ud83d\ude00","list":[1,-2.5e-3,true,false,null,{}],"nested":{"a":[[]],"b":"\u00e9\n"}, "n":-0})";
    // The whole text must be valid, or the failures below could have a cause other than the cut.
    ASSERT_EQ(text_outcome<Value>(document), ok);
    // The loop starts with the empty text and stops one byte short of the whole. Some cuts split
    // the two bytes of \xc3\xa9, and these too must report the end of input and not invalid UTF-8.
    for (std::size_t length = 0; length < document.size(); ++length) {
        SCOPED_TRACE(document.substr(0, length));
        const auto outcome = text_outcome<Value>(document.substr(0, length));
        EXPECT_TRUE(outcome.starts_with("EOF while parsing")) << outcome;
        // The column must equal the number of bytes given, which shows that the parser read up to
        // the cut and not beyond.
        EXPECT_TRUE(outcome.ends_with(" at line 1 column " + std::to_string(length))) << outcome;
    }
}

// Plays the part of a codec and takes a document apart by hand. The calls must follow the text:
// begin a container, ask for the next element or key, then read or skip that value before asking
// again.
TEST(TextReader, PullsTokensOneByOne) {
    TextReader reader(R"( {"k": [1, "two", null, true], "skip": {"x": [[], {}]}, "end": -3.5} )");
    // Looking at the kind takes nothing from the input, so begin_object can still open the same
    // value.
    ASSERT_EQ(reader.peek_kind(), Kind::object);
    ASSERT_TRUE(reader.begin_object("a map"));
    // The result has two layers: the outer one holds an error if reading failed, the inner one is
    // empty when the object has ended.
    ASSERT_EQ(reader.next_key().value(), std::optional<std::string_view>("k"));
    ASSERT_EQ(reader.peek_kind(), Kind::array);
    ASSERT_TRUE(reader.begin_array("a sequence"));
    ASSERT_EQ(reader.has_next_element(), true);
    // The text u8 only names what is expected, for use in an error message; the number comes back
    // in the reader's own form.
    auto number = reader.read_number("u8");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->type, Number::Type::unsigned_integer);
    EXPECT_EQ(number->unsigned_value, 1u);
    ASSERT_EQ(reader.has_next_element(), true);
    EXPECT_EQ(reader.read_string("a string"), "two");
    ASSERT_EQ(reader.has_next_element(), true);
    EXPECT_TRUE(reader.read_null());
    ASSERT_EQ(reader.has_next_element(), true);
    EXPECT_EQ(reader.read_bool("a boolean"), true);
    // The answer false also moves past the closing bracket. No separate call ends the list, and
    // the next one already asks the outer object for its key.
    ASSERT_EQ(reader.has_next_element(), false);
    ASSERT_EQ(reader.next_key().value(), std::optional<std::string_view>("skip"));
    // Skips the value with everything nested inside it, so the next key is "end" and not something
    // from the inner object.
    ASSERT_TRUE(reader.skip_value());
    ASSERT_EQ(reader.next_key().value(), std::optional<std::string_view>("end"));
    number = reader.read_number("f64");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->floating_value, -3.5);
    // An empty key means the object is closed, after which only whitespace may remain for finish()
    // to accept.
    ASSERT_EQ(reader.next_key().value(), std::nullopt);
    EXPECT_TRUE(reader.finish());
}

TEST(TextReader, WrongTypeNamesWhatWasFound) {
    const struct {
        const char* name;
        std::string_view input;
        std::string_view want;
    } cases[] = {
        {"null", "null", "invalid type: null, expected a boolean at line 1 column 4"},
        {"integer", " 12", "invalid type: integer `12`, expected a boolean at line 1 column 3"},
        {"negative", "-12", "invalid type: integer `-12`, expected a boolean at line 1 column 3"},
        {"float", "1.50", "invalid type: floating point `1.5`, expected a boolean at line 1 column 4"},
        {"integral_float", "2e0",
         "invalid type: floating point `2.0`, expected a boolean at line 1 column 3"},
        {"string_escaped", R"("a\"b\\c\nd\u001b")",
         R"(invalid type: string "a\"b\\c\nd\u{1b}", expected a boolean at line 1 column 18)"},
        // A container is only looked at: the position is where it starts.
        {"sequence", "[1]", "invalid type: sequence, expected a boolean at line 1 column 0"},
        {"map", " {}", "invalid type: map, expected a boolean at line 1 column 1"},
        {"malformed_scalar", "nope", "expected ident at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_outcome<bool>(c.input), c.want);
    }
}

}  // namespace
}  // namespace quorvane::json
