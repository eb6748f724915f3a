/*
 * Checks Value, which holds any parsed JSON: how it is written, compared, queried and limited in
 * depth, and how it is made by from_text, from_value and to_value. The last test builds a
 * ValueReader itself in order to choose its Surplus setting, which decides the wording when an
 * array has too many elements. Written texts can be compared exactly because the key order is
 * fixed.
 */
#include "quorvane/json/value.hpp"

#include "outcome.hpp"
#include "quorvane/json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::json {
namespace {

using testing::ok;
using testing::text_outcome;

TEST(Value, ObjectsAreWrittenWithSortedKeys) {
    // Keys sort by byte value: the empty key leads, and "A" (0x41) comes before "a" (0x61). The
    // nested object is sorted as well.
    auto value = from_text<Value>(R"({"b":1,"a":{"z":null,"y":[true]},"A":"x","":0})");
    ASSERT_TRUE(value);
    EXPECT_EQ(to_text(*value), R"({"":0,"A":"x","a":{"y":[true],"z":null},"b":1})");
}

TEST(Value, DuplicateKeysKeepTheLastValue) {
    // The second "a" replaces 1 with [3] and raises no error, unlike a record read from text,
    // which refuses a repeated member it knows.
    auto value = from_text<Value>(R"({"a":1,"b":2,"a":[3]})");
    ASSERT_TRUE(value);
    EXPECT_EQ(to_text(*value), R"({"a":[3],"b":2})");
}

TEST(Value, EqualityFollowsTheNumberModel) {
    // Integers compare by value, whether built from signed or unsigned, but 5 and 5.0 differ,
    // since the decimal point makes a double.
    const struct {
        const char* name;
        std::string_view text;
        Value other;
        bool equal;
    } cases[] = {
        {"integer_from_int", "5", Value(5), true},
        {"integer_from_unsigned", "5", Value(5u), true},
        {"integer_is_not_double", "5", Value(5.0), false},
        {"negative_from_int", "-5", Value(-5), true},
        {"double", "5.0", Value(5.0), true},
        {"string", R"("a")", Value("a"), true},
        {"string_differs", R"("a")", Value("b"), false},
        {"null", "null", Value(), true},
        {"array", "[1,\"x\",null]", Value(Value::Array{1, "x", nullptr}), true},
        {"array_order_matters", "[1,2]", Value(Value::Array{2, 1}), false},
        {"object_order_does_not", R"({"b":1,"a":2})", Value(Value::Object{{"a", 2}, {"b", 1}}), true},
        {"bool_is_not_integer", "true", Value(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = from_text<Value>(c.text);
        ASSERT_TRUE(value);
        EXPECT_EQ(*value == c.other, c.equal);
    }
}

TEST(Value, AccessorsAnswerNothingForOtherTypes) {
    auto value = from_text<Value>(R"({"n":-3,"u":7,"f":0.5,"s":"x","b":false,"l":[10,20]})");
    ASSERT_TRUE(value);
    const Value& v = *value;
    EXPECT_EQ(v["n"].as_i64(), -3);
    // A number that does not fit the type asked for gives nullopt instead of wrapping. 7 fits both
    // integer types and also answers as a double.
    EXPECT_EQ(v["n"].as_u64(), std::nullopt);
    EXPECT_EQ(v["u"].as_u64(), 7u);
    EXPECT_EQ(v["u"].as_i64(), 7);
    EXPECT_EQ(v["u"].as_f64(), 7.0);
    EXPECT_EQ(v["f"].as_f64(), 0.5);
    EXPECT_EQ(v["f"].as_i64(), std::nullopt);
    ASSERT_NE(v["s"].as_string(), nullptr);
    EXPECT_EQ(*v["s"].as_string(), "x");
    EXPECT_EQ(v["s"].as_bool(), std::nullopt);
    EXPECT_EQ(v["b"].as_bool(), false);
    EXPECT_EQ(v["l"][1].as_u64(), 20u);
    // Indexing past the end or by an absent key gives a null Value. To tell absent from null, use
    // find, which returns nullptr, also when called on something that is no object.
    EXPECT_TRUE(v["l"][2].is_null());
    EXPECT_TRUE(v["missing"].is_null());
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(v["s"].find("x"), nullptr);
    EXPECT_EQ(v.kind(), Kind::object);
    EXPECT_EQ(v["l"].kind(), Kind::array);
}

TEST(Value, NestingIsLimitedTo127Levels) {
    std::string deep(127, '[');
    deep += std::string(127, ']');
    auto value = from_text<Value>(deep);
    ASSERT_TRUE(value);
    EXPECT_EQ(to_text(*value), deep);
    // One more bracket makes 128 levels, and reading stops at the 128th opening bracket, hence
    // column 128.
    EXPECT_EQ(text_outcome<Value>("[" + deep + "]"), "recursion limit exceeded at line 1 column 128");
}

TEST(Value, ReadsFromAValueAsFromText) {
    const Value original(
        Value::Object{{"list", Value::Array{1, -2, 2.5, "s", nullptr, true}}, {"o", Value::Object{}}});
    auto copy = from_value<Value>(original);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, original);
    EXPECT_EQ(to_value(original), original);
    EXPECT_EQ(to_text(original), R"({"list":[1,-2,2.5,"s",null,true],"o":{}})");
}

// to_value goes through our own text; a string holding bytes that are not UTF-8 must survive it.
TEST(Value, ToValueKeepsAnyBytesOfAString) {
    const std::string bytes = "a\xff\xc3";
    // Value(bytes) takes the string directly, with no text in between, so it serves as the
    // reference.
    EXPECT_EQ(to_value(bytes), Value(bytes));
}

TEST(Value, SurplusElementsOfKeptContentNameTheElementsTaken) {
    // Both rows offer three elements to an array of two. Only kept_content names the number taken.
    const struct {
        const char* name;
        std::string_view text;
        ValueReader::Surplus surplus;
        std::string_view want;
    } cases[] = {
        {"parsed_value", "[1,2,3]", ValueReader::Surplus::parsed_value,
         "invalid length 3, expected fewer elements in array"},
        {"kept_content", "[1,2,3]", ValueReader::Surplus::kept_content,
         "invalid length 3, expected 2 elements in sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = from_text<Value>(c.text);
        ASSERT_TRUE(value);
        ValueReader reader(*value, c.surplus);
        auto pair = read<std::array<std::uint8_t, 2>>(reader);
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().message, c.want);
    }
    // Takes one element of two, to check the singular "1 element".
    auto one = from_text<Value>("[1,2]");
    ASSERT_TRUE(one);
    ValueReader reader(*one, ValueReader::Surplus::kept_content);
    auto single = read<std::array<std::uint8_t, 1>>(reader);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message, "invalid length 2, expected 1 element in sequence");
}

}  // namespace
}  // namespace quorvane::json
