#include "quorvane/ical/reader.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::ical {
namespace {

std::string calendar_with(std::string_view lines) {
    return "BEGIN:VCALENDAR\r\n" + std::string(lines) + "END:VCALENDAR\r\n";
}

TEST(ReaderTest, Unfolds) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"crlf_space", "SUMMARY:ab\r\n cd\r\n", "SUMMARY:abcd\r\n"},
        {"crlf_tab", "SUMMARY:ab\r\n\tcd", "SUMMARY:abcd"},
        {"lf_space", "SUMMARY:ab\n cd\n", "SUMMARY:abcd\n"},
        {"only_one_blank_removed", "SUMMARY:ab\r\n  cd", "SUMMARY:ab cd"},
        {"line_break_kept", "A:1\r\nB:2\nC:3", "A:1\r\nB:2\nC:3"},
        {"lone_cr_is_no_break", "A:1\r cd", "A:1\r cd"},
        {"break_at_end", "A:1\r\n", "A:1\r\n"},
        {"two_folds_in_a_row", "A:1\r\n \r\n 2", "A:12"},
        {"utf8_split_over_lines", "A:\xC3\r\n \xA9", "A:\xC3\xA9"},
        {"fold_after_empty_line", "A:1\r\n\r\n  2", "A:12"},
        {"fold_after_empty_line_once", "A:1\r\n\r\n 2", "A:1\r\n2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unfold(c.text), c.want);
        EXPECT_EQ(unfold(unfold(c.text)), c.want);
    }
}

TEST(ReaderTest, CutsFoldedTextIntoContentLines) {
    const struct {
        const char* name;
        std::string_view text;
        std::vector<std::string_view> want;
    } cases[] = {
        {"folds_stay_with_their_line", "A:1\r\n 2\r\nB:3\n\t4\nC:5", {"A:1\r\n 2\r", "B:3\n\t4", "C:5"}},
        {"break_at_end", "A:1\r\n", {"A:1\r", ""}},
        {"no_break", "A:1", {"A:1"}},
        {"empty", "", {""}},
        {"fold_after_empty_line", "A:1\r\n\r\n  2\r\nB:3", {"A:1\r\n\r\n  2\r", "B:3"}},
        {"fold_after_empty_line_once", "A:1\r\n\r\n 2", {"A:1\r", "\r\n 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folded_lines(c.text), c.want);
        // Joined again by their line breaks, the unfolded lines are the unfolded text.
        std::string lines;
        for (const std::string_view line : folded_lines(c.text))
            lines += unfold(line) + "\n";
        lines.pop_back();
        EXPECT_EQ(lines, unfold(c.text));
    }
}

TEST(ReaderTest, ReadsContentLines) {
    const struct {
        const char* name;
        std::string_view line;
        Property want;
    } cases[] = {
        {"plain", "SUMMARY:Team meeting", {"SUMMARY", {}, "Team meeting"}},
        {"name_case_kept", "Summary:x", {"Summary", {}, "x"}},
        {"empty_value", "LOCATION:", {"LOCATION", {}, ""}},
        {"parameters_in_order",
         "DTSTART;TZID=Europe/Berlin;VALUE=DATE-TIME:20240506T100000",
         {"DTSTART", {{"TZID", "Europe/Berlin"}, {"VALUE", "DATE-TIME"}}, "20240506T100000"}},
        {"quoted_value_keeps_quotes_and_separators",
         "ATTENDEE;CN=\"Doe; Jane: Ms\";ROLE=CHAIR:mailto:jane@example.com",
         {"ATTENDEE", {{"CN", "\"Doe; Jane: Ms\""}, {"ROLE", "CHAIR"}}, "mailto:jane@example.com"}},
        {"parameter_list_kept_whole",
         "ATTENDEE;MEMBER=\"mailto:a@x.test\",\"mailto:b@x.test\";DELEGATED-TO=a,b:mailto:c@x.test",
         {"ATTENDEE",
          {{"MEMBER", "\"mailto:a@x.test\",\"mailto:b@x.test\""}, {"DELEGATED-TO", "a,b"}},
          "mailto:c@x.test"}},
        {"parameter_without_value",
         "X-THING;FLAG;A=1:v",
         {"X-THING", {{"FLAG", std::nullopt}, {"A", "1"}}, "v"}},
        {"empty_parameter_value", "X-THING;A=:v", {"X-THING", {{"A", ""}}, "v"}},
        {"colon_in_value", "URL:https://x.test/a?b=c", {"URL", {}, "https://x.test/a?b=c"}},
        {"text_escapes_decoded",
         "DESCRIPTION:a\\, b\\; c\\\\ d\\nE\\Nf",
         {"DESCRIPTION", {}, "a, b; c\\ d\nE\nf"}},
        {"unknown_escape_kept", "SUMMARY:a\\:b\\", {"SUMMARY", {}, "a\\:b\\"}},
        {"x_property_is_text", "X-VANTREL-MEET-ROOM:room\\,1", {"X-VANTREL-MEET-ROOM", {}, "room,1"}},
        {"lower_case_text_property", "summary:a\\,b", {"summary", {}, "a,b"}},
        {"uri_not_decoded", "URL:https://x.test/a\\,b", {"URL", {}, "https://x.test/a\\,b"}},
        {"recur_not_decoded", "RRULE:FREQ=DAILY;COUNT=2", {"RRULE", {}, "FREQ=DAILY;COUNT=2"}},
        {"list_kept_as_written", "CATEGORIES:a\\,b,c", {"CATEGORIES", {}, "a\\,b,c"}},
        {"value_type_other_than_text",
         "X-DATA;VALUE=URI:http://x.test/a\\,b",
         {"X-DATA", {{"VALUE", "URI"}}, "http://x.test/a\\,b"}},
        {"value_type_text_any_case", "X-DATA;VALUE=text:a\\,b", {"X-DATA", {{"VALUE", "text"}}, "a,b"}},
        {"tab_allowed", "SUMMARY:a\tb", {"SUMMARY", {}, "a\tb"}},
        {"utf8_kept", "SUMMARY:caf\xC3\xA9", {"SUMMARY", {}, "caf\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_calendar(calendar_with(std::string(c.line) + "\r\n"));
        ASSERT_TRUE(got.has_value()) << got.error().message;
        ASSERT_EQ(got->properties.size(), 1u);
        EXPECT_EQ(got->properties[0], c.want);
    }
}

TEST(ReaderTest, BuildsTheComponentTree) {
    const std::string text =
        "\r\n  BEGIN:VCALENDAR\n"
        "VERSION:2.0\r\n"
        "BEGIN:VEVENT\r\n"
        "UID:1\r\n"
        "\r\n"
        "BEGIN:VALARM\r\n"
        "ACTION:DISPLAY\r\n"
        "end:valarm\r\n"
        "SUMMARY:folded\r\n"
        "  text\r\n"
        "END:VEVENT\r\n"
        "BEGIN:VTODO\r\n"
        "END:VTODO\r\n"
        "END:VCALENDAR\r\n"
        "\r\n";
    const Component want{"VCALENDAR",
                         {{"VERSION", {}, "2.0"}},
                         {{"VEVENT",
                           {{"UID", {}, "1"}, {"SUMMARY", {}, "folded text"}},
                           {{"VALARM", {{"ACTION", {}, "DISPLAY"}}, {}}}},
                          {"VTODO", {}, {}}}};
    const auto got = read_calendar(text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, want);
}

TEST(ReaderTest, RefusesBrokenText) {
    const struct {
        const char* name;
        std::string text;
        ReadError want;
    } cases[] = {
        {"invalid_utf8", calendar_with("SUMMARY:\xC3\r\n"), {"Invalid UTF-8", 0}},
        {"empty", "", {"Empty calendar text", 0}},
        {"blank_only", "\r\n  \r\n", {"Empty calendar text", 0}},
        {"missing_colon", calendar_with("SUMMARY\r\n"), {"Missing colon", 2}},
        {"missing_colon_after_parameter", calendar_with("SUMMARY;A=1\r\n"), {"Missing colon", 2}},
        {"missing_colon_after_quote", calendar_with("SUMMARY;A=\"1\"\r\n"), {"Missing colon", 2}},
        {"empty_name", calendar_with(":x\r\n"), {"Invalid property name", 2}},
        {"bad_name", calendar_with("SUM MARY:x\r\n"), {"Invalid property name", 2}},
        {"bad_parameter_name", calendar_with("SUMMARY;=1:x\r\n"), {"Invalid parameter name", 2}},
        {"unterminated_quote",
         calendar_with("SUMMARY;A=\"1:x\r\n"),
         {"Unterminated quoted parameter value", 2}},
        {"text_after_quote", calendar_with("SUMMARY;A=\"1\"2:x\r\n"), {"Invalid parameter value", 2}},
        {"quote_inside_value", calendar_with("SUMMARY;A=1\"2\":x\r\n"), {"Invalid parameter value", 2}},
        {"control_character",
         calendar_with("SUMMARY:a\x01"
                       "b\r\n"),
         {"Control character in line", 2}},
        {"lone_carriage_return", calendar_with("SUMMARY:a\rb\r\n"), {"Control character in line", 2}},
        {"begin_without_name", calendar_with("BEGIN:\r\n"), {"Missing component name", 2}},
        {"mismatched_end", calendar_with("BEGIN:VEVENT\r\nEND:VTODO\r\n"), {"Mismatched END", 3}},
        {"property_first", "VERSION:2.0\r\n" + calendar_with(""), {"Expected BEGIN:VCALENDAR", 1}},
        {"other_component_first", "BEGIN:VEVENT\r\nEND:VEVENT\r\n", {"Expected BEGIN:VCALENDAR", 1}},
        {"end_first", "END:VCALENDAR\r\n", {"Expected BEGIN:VCALENDAR", 1}},
        {"second_calendar", calendar_with("") + calendar_with(""), {"Text after END:VCALENDAR", 3}},
        {"missing_end", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\n", {"Missing END:VCALENDAR", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_calendar(c.text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
    }
}

TEST(ReaderTest, LimitsNestingDepth) {
    const auto nested = [](std::size_t depth) {
        std::string text = "BEGIN:VCALENDAR\r\n";
        for (std::size_t i = 1; i < depth; ++i)
            text += "BEGIN:X\r\n";
        for (std::size_t i = 1; i < depth; ++i)
            text += "END:X\r\n";
        return text + "END:VCALENDAR\r\n";
    };
    EXPECT_TRUE(read_calendar(nested(max_component_depth)).has_value());
    const auto deeper = read_calendar(nested(max_component_depth + 1));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_EQ(deeper.error(), (ReadError{"Component nesting too deep", max_component_depth + 1}));
}

TEST(ReaderTest, LimitsParametersPerProperty) {
    const auto with_parameters = [](int count) {
        std::string line = "X-A";
        for (int i = 0; i < count; ++i)
            line += ";P=1";
        return calendar_with(line + ":v\r\n");
    };
    const auto most = read_calendar(with_parameters(256));
    ASSERT_TRUE(most.has_value()) << most.error().message;
    EXPECT_EQ(most->properties.at(0).parameters.size(), 256u);
    EXPECT_EQ(read_calendar(with_parameters(257)).error(), (ReadError{"Too many parameters", 2}));
}

TEST(ReaderTest, WritesCanonicalText) {
    const struct {
        const char* name;
        Property property;
        std::string want;
    } cases[] = {
        {"text_escaped", {"DESCRIPTION", {}, "a, b; c\\ d\ne"}, "DESCRIPTION:a\\, b\\; c\\\\ d\\ne\r\n"},
        {"carriage_returns_become_newlines", {"SUMMARY", {}, "a\r\nb\rc"}, "SUMMARY:a\\nb\\nc\r\n"},
        {"uri_written_as_is", {"URL", {}, "https://x.test/?a=b,c;d"}, "URL:https://x.test/?a=b,c;d\r\n"},
        {"line_breaks_dropped_outside_text",
         {"URL", {{"X", "a\r\nb"}}, "https://x.test/\r\nBEGIN:VEVENT"},
         "URL;X=ab:https://x.test/BEGIN:VEVENT\r\n"},
        {"parameters_as_stored",
         {"ATTENDEE", {{"CN", "\"Doe, Jane\""}, {"RSVP", std::nullopt}}, "mailto:j@x.test"},
         "ATTENDEE;CN=\"Doe, Jane\";RSVP:mailto:j@x.test\r\n"},
        {"exactly_75_bytes",
         {"SUMMARY", {}, std::string(67, 'a')},
         "SUMMARY:" + std::string(67, 'a') + "\r\n"},
        {"folded_at_75",
         {"SUMMARY", {}, std::string(68, 'a')},
         "SUMMARY:" + std::string(67, 'a') + "\r\n a\r\n"},
        {"continuations_hold_74",
         {"SUMMARY", {}, std::string(67 + 74 + 1, 'a')},
         "SUMMARY:" + std::string(67, 'a') + "\r\n " + std::string(74, 'a') + "\r\n a\r\n"},
        {"never_inside_a_character",
         {"SUMMARY", {}, std::string(66, 'a') + "\xE2\x82\xAC"},
         "SUMMARY:" + std::string(66, 'a') + "\r\n \xE2\x82\xAC\r\n"},
        {"escape_counted_in_length",
         {"SUMMARY", {}, std::string(66, 'a') + ","},
         "SUMMARY:" + std::string(66, 'a') + "\\\r\n ,\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Component calendar{"VCALENDAR", {c.property}, {}};
        EXPECT_EQ(write_calendar(calendar),
                  "BEGIN:VCALENDAR\r\n" + std::string(c.want) + "END:VCALENDAR\r\n");
    }
}

TEST(ReaderTest, RoundTripsThroughTheWriter) {
    const std::string text =
        "BEGIN:VCALENDAR\n"
        "PRODID:-//Example//Planner 1.0//EN\n"
        "BEGIN:VEVENT\n"
        "UID:round-trip@x.test\n"
        "DTSTART;TZID=\"Europe/Berlin\":20240506T100000\n"
        "SUMMARY:Review\\, budget\\; and plans \xE2\x80\x94 a summary long enough that the writer must fold "
        "it\n"
        "ATTENDEE;CN=\"Doe, Jane\";PARTSTAT=ACCEPTED:mailto:jane@x.test\n"
        "BEGIN:VALARM\n"
        "TRIGGER:-PT15M\n"
        "END:VALARM\n"
        "END:VEVENT\n"
        "END:VCALENDAR\n";
    const auto read = read_calendar(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(read->components.size(), 1u);
    const Component& event = read->components[0];
    EXPECT_EQ(event.properties[2].value,
              "Review, budget; and plans \xE2\x80\x94 a summary long enough that the writer must fold it");
    EXPECT_EQ(event.properties[1].parameters[0].value, "\"Europe/Berlin\"");

    const std::string written = write_calendar(*read);
    EXPECT_EQ(written,
              "BEGIN:VCALENDAR\r\n"
              "PRODID:-//Example//Planner 1.0//EN\r\n"
              "BEGIN:VEVENT\r\n"
              "UID:round-trip@x.test\r\n"
              "DTSTART;TZID=\"Europe/Berlin\":20240506T100000\r\n"
              "SUMMARY:Review\\, budget\\; and plans \xE2\x80\x94 a summary long enough that the writ\r\n"
              " er must fold it\r\n"
              "ATTENDEE;CN=\"Doe, Jane\";PARTSTAT=ACCEPTED:mailto:jane@x.test\r\n"
              "BEGIN:VALARM\r\n"
              "TRIGGER:-PT15M\r\n"
              "END:VALARM\r\n"
              "END:VEVENT\r\n"
              "END:VCALENDAR\r\n");
    const auto again = read_calendar(written);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *read);
}

// A tree built from other data may hold what iCalendar cannot write; the checked writer refuses it
// with the reader's own words instead of handing on text no reader accepts.
TEST(ReaderTest, WritesOnlyWhatItReadsBack) {
    const auto calendar_with = [](Property property) {
        return Component{"VCALENDAR", {}, {Component{"VEVENT", {std::move(property)}, {}}}};
    };
    const struct {
        const char* name;
        Property property;
        std::string_view refusal;  // empty: written
    } cases[] = {
        {"tab_and_line_break", Property{"SUMMARY", {}, "a\tb\nc"}, ""},
        {"vertical_tab", Property{"SUMMARY", {}, "a\vb"}, "Control character in line"},
        {"delete", Property{"X-NOTE", {}, "a\x7f"}, "Control character in line"},
        {"name_with_space", Property{"X NOTE", {}, "a"}, "Invalid property name"},
        {"quote_in_parameter", Property{"SUMMARY", {Parameter{"X-A", "a\"b"}}, "x"},
         "Invalid parameter value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Component calendar = calendar_with(c.property);
        auto written = write_readable(calendar);
        if (c.refusal.empty()) {
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ(*written, write_calendar(calendar));
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message, c.refusal);
        }
    }
}

}  // namespace
}  // namespace quorvane::ical
