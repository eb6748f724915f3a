/*
 * Checks how C++ types are read from JSON and written back, comparing whole output texts and whole
 * error messages. Most tests are tables whose rows hold a pointer to a helper instantiated for one
 * type, so rows for different types share one loop. Reads go either straight from text, where
 * errors end with a line and column, or through a parsed Value, where the same kind of error has
 * no position. Two sample types with codecs written by hand show what a user of the library has to
 * supply.
 */
#include "quorvane/json/codec.hpp"

#include "outcome.hpp"
#include "quorvane/json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sample {

// Three bytes written as "#rrggbb": a shape no table describes, so its codec is written by hand.
struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    // EXPECT_EQ needs this to compare a colour that was read with the expected one.
    friend bool operator==(const Colour&, const Colour&) = default;
};

// A token whose every value is secret, whatever record holds it.
struct Token {
    std::string text;
};

}  // namespace sample

// The two directions mirror each other: write produces seven characters with lowercase digits, and
// read accepts exactly that form, so uppercase digits such as #FF1001 are refused. The
// specialisation has to stand before the first use of the codec for this type, which is why it
// precedes the tests.
template <>
struct quorvane::json::Codec<sample::Colour> {
    static void write(Writer& w, const sample::Colour& c) {
        static constexpr char hex[] = "0123456789abcdef";
        // Each byte gives its high four bits and then its low four bits: 16 becomes 1 and 0,
        // written as 10. The array has no terminating zero, so its size is passed along with it
        // below.
        const char text[] = {'#',
                             hex[c.red >> 4],
                             hex[c.red & 15],
                             hex[c.green >> 4],
                             hex[c.green & 15],
                             hex[c.blue >> 4],
                             hex[c.blue & 15]};
        w.string(std::string_view(text, sizeof text));
    }

    template <Source Src>
    static std::expected<sample::Colour, Error> read(Src& src) {
        // The argument is the wording that follows "expected" in an error message. A value that is
        // not a string fails here, and its error is passed on unchanged.
        auto text = src.read_string("a colour as #rrggbb");
        if (!text) return std::unexpected(text.error());
        // Reads the two hex digits at i, or gives nullopt if either is not one. substr throws when
        // i lies past the end, so this may be called only once the length is known to be 7.
        const auto byte_at = [&](std::size_t i) -> std::optional<std::uint8_t> {
            unsigned value = 0;
            for (const char c : text->substr(i, 2)) {
                const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (digit < 0) return std::nullopt;
                // For 0b this gives 0 * 16 + 11 = 11. Two digits reach 255 at most, so the cast
                // below loses nothing.
                value = value * 16 + static_cast<unsigned>(digit);
            }
            return static_cast<std::uint8_t>(value);
        };
        // The length is tested first, so that an empty string is never indexed and the three
        // offsets below lie inside the text.
        if (text->size() == 7 && (*text)[0] == '#') {
            auto r = byte_at(1);
            auto g = byte_at(3);
            auto b = byte_at(5);
            if (r && g && b) return sample::Colour{*r, *g, *b};
        }
        // A string of the wrong shape is an invalid value, not an invalid type, and the message
        // quotes the text that was found.
        return std::unexpected(src.invalid_value(Unexpected::string(*text), "a colour as #rrggbb"));
    }
};

// Reads and writes the text as a plain string; what sets this codec apart is the secret flag,
// whose effect on error messages is tested further down.
template <>
struct quorvane::json::Codec<sample::Token> {
    // With this set, a type error names only the kind that was found: "integer" where another
    // codec would report "integer `31337`".
    static constexpr bool secret = true;
    static void write(Writer& w, const sample::Token& t) { w.string(t.text); }
    template <Source Src>
    static std::expected<sample::Token, Error> read(Src& src) {
        auto text = src.read_string("a token");
        if (!text) return std::unexpected(text.error());
        return sample::Token{std::string(*text)};
    }
};

namespace quorvane::json {
namespace {

using testing::ok;
using testing::rewritten;
using testing::text_outcome;
using testing::value_outcome;

// Gives the number written back as text, or the bare error message. Since the result is a string
// for every I, all widths fit the one function pointer type used in the table below.
template <class I>
std::string integer_outcome(std::string_view text) {
    auto r = from_text<I>(text);
    return r ? to_text(*r) : r.error().message;
}

// An integer outside the range of the target is an "invalid value", while a number held as a
// double is an "invalid type" even when it is whole: 1e2 is reported as 100.0. An integer too
// large for 64 bits counts as a double as well, so 18446744073709551616 gets the type error and
// not the range error. Negative zero does too, because no integer can keep its sign.
TEST(IntegerCodec, WidthsAndTheirMessages) {
    const struct {
        const char* name;
        std::string (*read)(std::string_view);
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"u8_max", integer_outcome<std::uint8_t>, "255", "255"},
        {"u8_over", integer_outcome<std::uint8_t>, "256",
         "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"u16_over", integer_outcome<std::uint16_t>, "65536",
         "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {"u32_max", integer_outcome<std::uint32_t>, "4294967295", "4294967295"},
        {"u64_negative", integer_outcome<std::uint64_t>, "-1",
         "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"u64_fraction", integer_outcome<std::uint64_t>, "1.5",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
        {"u64_beyond", integer_outcome<std::uint64_t>, "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {"u64_exponent", integer_outcome<std::uint64_t>, "1e2",
         "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
        {"i8_min", integer_outcome<std::int8_t>, "-128", "-128"},
        {"i8_under", integer_outcome<std::int8_t>, "-129",
         "invalid value: integer `-129`, expected i8 at line 1 column 4"},
        {"i32_over", integer_outcome<std::int32_t>, "2147483648",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {"i32_under", integer_outcome<std::int32_t>, "-2147483649",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {"i64_min", integer_outcome<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
        {"i64_over", integer_outcome<std::int64_t>, "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"i64_negative_zero", integer_outcome<std::int64_t>, "-0",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
        {"i32_string", integer_outcome<std::int32_t>, R"("5")",
         R"(invalid type: string "5", expected i32 at line 1 column 3)"},
        {"i32_null", integer_outcome<std::int32_t>, "null",
         "invalid type: null, expected i32 at line 1 column 4"},
    };
    for (const auto& c : cases) {
        // Every row fails at the same source line, so the name is what tells them apart. EXPECT_EQ
        // lets the remaining rows run after a failure.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(c.text), c.want);
    }
    // A Value no longer knows where in the text it came from, so the words match the table above
    // but the position is gone.
    EXPECT_EQ(value_outcome<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(value_outcome<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(value_outcome<std::uint64_t>("1.5"), "invalid type: floating point `1.5`, expected u64");
}

// Each row reads a text and writes the result back, so the wanted text also shows what reading
// normalises: spaces vanish, map keys come out sorted, and of two equal keys the last one wins. An
// error in an element carries the position of that element, as in [1,300], where column 6 is the
// last digit of 300. The container's own type is checked before anything inside it, hence column 0
// for a list or map of the wrong kind.
TEST(BuiltinCodecs, ScalarsAndContainers) {
    const struct {
        const char* name;
        std::string (*read)(std::string_view);
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"double_from_integer", rewritten<double>, "3", "3.0"},
        {"double", rewritten<double>, "-2.5e-3", "-0.0025"},
        {"double_from_string", rewritten<double>, R"("1")",
         R"(<error: invalid type: string "1", expected f64 at line 1 column 3>)"},
        {"bool", rewritten<bool>, " false ", "false"},
        {"string", rewritten<std::string>, R"("a\u0041")", R"("aA")"},
        {"string_from_list", rewritten<std::string>, "[]",
         "<error: invalid type: sequence, expected a string at line 1 column 0>"},
        {"optional_null", rewritten<std::optional<std::string>>, "null", "null"},
        {"optional_value", rewritten<std::optional<std::string>>, R"("x")", R"("x")"},
        {"optional_wrong", rewritten<std::optional<std::string>>, "1",
         "<error: invalid type: integer `1`, expected a string at line 1 column 1>"},
        {"vector", rewritten<std::vector<std::uint8_t>>, "[ 1 , 2 ]", "[1,2]"},
        {"vector_empty", rewritten<std::vector<std::uint8_t>>, "[]", "[]"},
        {"vector_from_map", rewritten<std::vector<std::uint8_t>>, "{}",
         "<error: invalid type: map, expected a sequence at line 1 column 0>"},
        {"vector_bad_element", rewritten<std::vector<std::uint8_t>>, "[1,300]",
         "<error: invalid value: integer `300`, expected u8 at line 1 column 6>"},
        {"vector_of_optionals", rewritten<std::vector<std::optional<bool>>>, "[null,true]", "[null,true]"},
        {"map_sorted", rewritten<std::map<std::string, std::string>>, R"({"b":"2","a":"1"})",
         R"({"a":"1","b":"2"})"},
        {"map_last_wins", rewritten<std::map<std::string, std::string>>, R"({"a":"1","a":"2"})",
         R"({"a":"2"})"},
        {"map_empty", rewritten<std::map<std::string, std::string>>, "{}", "{}"},
        {"map_bad_value", rewritten<std::map<std::string, std::string>>, R"({"a":1})",
         "<error: invalid type: integer `1`, expected a string at line 1 column 6>"},
        {"map_from_list", rewritten<std::map<std::string, std::string>>, "[]",
         "<error: invalid type: sequence, expected a map at line 1 column 0>"},
        {"array_exact", rewritten<std::array<std::uint8_t, 3>>, "[1,2,3]", "[1,2,3]"},
        {"array_short", rewritten<std::array<std::uint8_t, 3>>, "[1,2]",
         "<error: invalid length 2, expected an array of length 3 at line 1 column 5>"},
        {"array_long", rewritten<std::array<std::uint8_t, 3>>, "[1,2,3,4]",
         "<error: trailing characters at line 1 column 8>"},
        {"array_element", rewritten<std::array<std::uint8_t, 3>>, "[1,256,3]",
         "<error: invalid value: integer `256`, expected u8 at line 1 column 6>"},
        {"array_not_array", rewritten<std::array<std::uint8_t, 3>>, R"("abc")",
         R"(<error: invalid type: string "abc", expected an array of length 3 at line 1 column 5>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(c.text), c.want);
    }
    using Bytes3 = std::array<std::uint8_t, 3>;
    // Text is read element by element, so in the table above the fourth element shows up as
    // trailing characters. A Value holds the complete list, so here the message can give its full
    // length.
    EXPECT_EQ(value_outcome<Bytes3>("[1,2,3,4]"), "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(value_outcome<Bytes3>("[1]"), "invalid length 1, expected an array of length 3");
}

// The fraction takes the fewest groups of three digits that lose nothing, and zeros inside a group
// stay: 120,000,000 ns is .120, and 250,000 ns is .000250.
TEST(InstantCodec, WritesUtcWithThreeSixOrNineDigits) {
    const struct {
        const char* name;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::string_view want;
    } cases[] = {
        {"whole_second", 1714550400, 0, R"("2024-05-01T08:00:00Z")"},
        {"milliseconds", 1714550400, 120'000'000, R"("2024-05-01T08:00:00.120Z")"},
        {"microseconds", 1714550400, 250'000, R"("2024-05-01T08:00:00.000250Z")"},
        {"nanoseconds", 1714550400, 123'456'789, R"("2024-05-01T08:00:00.123456789Z")"},
        {"one_nanosecond", 1714550400, 1, R"("2024-05-01T08:00:00.000000001Z")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto instant = text::Instant::from_unix(c.seconds, c.nanoseconds);
        // The lines below dereference instant, so the test must stop here if there is none.
        ASSERT_TRUE(instant);
        EXPECT_EQ(to_text(*instant), c.want);
        // Reading the written text must give back the same instant, down to the last nanosecond.
        EXPECT_EQ(from_text<text::Instant>(c.want), *instant);
    }
}

// The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00. In the second case 23:30 at
// -08:30 passes midnight, so the date moves from 30 April to 1 May, and the fraction .5 is written
// with three digits.
TEST(InstantCodec, ReadsAnyOffsetIntoUtc) {
    EXPECT_EQ(rewritten<text::Instant>(R"("2024-05-01T10:00:00+02:00")"), R"("2024-05-01T08:00:00Z")");
    EXPECT_EQ(rewritten<text::Instant>(R"("2024-04-30T23:30:00.5-08:30")"), R"("2024-05-01T08:00:00.500Z")");
    EXPECT_EQ(
        text_outcome<text::Instant>("5"),
        "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 1");
    EXPECT_EQ(value_outcome<text::Instant>("5"),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
    // The date parser's own words, completed with the position.
    const auto parser = text::parse_rfc3339("yesterday");
    // error() may be called only on a failed result, so this has to hold before the comparisons
    // below.
    ASSERT_FALSE(parser);
    // Column 11 is the closing quote: nine letters and two quotes.
    EXPECT_EQ(text_outcome<text::Instant>(R"("yesterday")"), parser.error().message + " at line 1 column 11");
    EXPECT_EQ(value_outcome<text::Instant>(R"("yesterday")"), parser.error().message);
}

TEST(HandWrittenCodec, ColourAsHexText) {
    EXPECT_EQ(to_text(sample::Colour{255, 16, 1}), R"("#ff1001")");
    EXPECT_EQ(from_text<sample::Colour>(R"("#0a0b0c")"), (sample::Colour{10, 11, 12}));
    // One digit is missing, so the length test in read fails before any digit is looked at.
    EXPECT_EQ(text_outcome<sample::Colour>(R"("#0a0b0")"),
              R"(invalid value: string "#0a0b0", expected a colour as #rrggbb at line 1 column 8)");
    // read_string refuses the list, so the codec's own check of the shape is never reached.
    EXPECT_EQ(value_outcome<sample::Colour>("[1,2,3]"),
              "invalid type: sequence, expected a colour as #rrggbb");
    EXPECT_EQ(rewritten<std::vector<sample::Colour>>(R"(["#000000","#ffffff"])"), R"(["#000000","#ffffff"])");
}

// A codec marked secret hides its values in every container that holds it.
TEST(HandWrittenCodec, SecretCodecHidesItsValueEverywhere) {
    // The number must not appear in the message; only its kind and position do.
    EXPECT_EQ(text_outcome<sample::Token>("31337"),
              "invalid type: integer, expected a token at line 1 column 5");
    EXPECT_EQ(text_outcome<std::optional<sample::Token>>("31337"),
              "invalid type: integer, expected a token at line 1 column 5");
    // The first element is read without trouble, and the second is still hidden. Column 10 is the
    // last digit of 31337.
    EXPECT_EQ(text_outcome<std::vector<sample::Token>>(R"(["a",31337])"),
              "invalid type: integer, expected a token at line 1 column 10");
    // The secret scope ends with the value: what follows is described again.
    using Counts = std::map<std::string, std::uint8_t>;
    // No secret codec takes part in this read, so the number is named in full.
    EXPECT_EQ(text_outcome<Counts>(R"({"a":300})"),
              "invalid value: integer `300`, expected u8 at line 1 column 8");
}

TEST(BuiltinCodecs, SetsKeepEachElementOnceInOrder) {
    // A repeated element is not an error: the second "b" is dropped, and writing follows the
    // sorted order of std::set.
    auto keywords = from_text<std::set<std::string>>(R"(["b","a","b"])");
    ASSERT_TRUE(keywords);
    EXPECT_EQ(*keywords, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(to_text(*keywords), R"(["a","b"])");
    // A set is a JSON list, so the messages are those of a sequence, and a wrong element is
    // reported as the element type would report it.
    EXPECT_EQ(testing::text_outcome<std::set<std::string>>("{}"),
              "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(testing::text_outcome<std::set<std::string>>("[1]"),
              "invalid type: integer `1`, expected a string at line 1 column 2");
}

}  // namespace
}  // namespace quorvane::json
