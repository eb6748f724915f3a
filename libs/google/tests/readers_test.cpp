#include "json_text.hpp"

#include "quorvane/google/readers.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::google {
namespace {

TEST(GoogleReaders, TextAndStringReadOnlyNonEmptyTexts) {
    struct Case {
        std::string_view json;
        std::string_view text;  // what text() gives; string() fails when empty
    };
    const std::vector<Case> cases{
        {R"({"a":"x"})", "x"}, {R"({"a":5})", ""}, {R"({"a":""})", ""},
        {R"({"b":"x"})", ""},  {R"(["a"])", ""},   {R"({"a":null})", ""},
    };
    for (const auto& c : cases) {
        const auto value = parsed(c.json);
        EXPECT_EQ(text(value, "a"), c.text) << c.json;
        const auto strict = string(value, "a");
        if (c.text.empty()) {
            ASSERT_FALSE(strict) << c.json;
            EXPECT_EQ(strict.error(), ProviderError::invalid("Incomplete Google response"));
        } else {
            ASSERT_TRUE(strict) << c.json;
            EXPECT_EQ(*strict, c.text);
        }
    }
}

TEST(GoogleReaders, ArrayIsEmptyUnlessTheMemberIsAnArray) {
    EXPECT_EQ(array(parsed(R"({"a":[1,"x"]})"), "a").size(), 2U);
    EXPECT_TRUE(array(parsed(R"({"a":{"b":1}})"), "a").empty());
    EXPECT_TRUE(array(parsed(R"({"b":[1]})"), "a").empty());
    EXPECT_TRUE(array(parsed(R"([[1]])"), "a").empty());
}

TEST(GoogleReaders, SplitTakesExactlyTwoTexts) {
    const auto ok = split(" [\"cal\" , \"ev\"] ");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, "cal");
    EXPECT_EQ(ok->second, "ev");
    for (const std::string_view refused :
         {R"(["a"])", R"(["a","b","c"])", R"(["a",1])", R"({"a":"b"})", R"(["a","b"]x)", "", "not json"}) {
        const auto result = split(refused);
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error(), ProviderError::invalid("Invalid Google resource reference"));
    }
}

TEST(GoogleReaders, CompoundRoundTripsThroughSplit) {
    const std::string calendar = "team\"room\\1@group.calendar.google.com";
    const std::string event = "ev\n1";
    const std::string packed = compound(calendar, event);
    EXPECT_EQ(packed, R"(["team\"room\\1@group.calendar.google.com","ev\n1"])");
    const auto back = split(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, calendar);
    EXPECT_EQ(back->second, event);
}

TEST(GoogleReaders, EscapeWritesTextValues) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const std::vector<Case> cases{
        {"\\n", "\\\\n"},   {"a\r\nb", "a\\nb"}, {"a;b,c", "a\\;b\\,c"}, {"plain: text", "plain: text"},
        {"\\;", "\\\\\\;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(GoogleReaders, CanonicalWrapsOneComponent) {
    EXPECT_EQ(canonical({"UID:1", "SUMMARY:x"}, "VEVENT"),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvane//Google//EN\r\nBEGIN:VEVENT\r\nUID:1\r\n"
              "SUMMARY:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(
        canonical({}, "VTODO"),
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvane//Google//EN\r\nBEGIN:VTODO\r\nEND:VTODO\r\n"
        "END:VCALENDAR\r\n");
}

}  // namespace
}  // namespace quorvane::google
