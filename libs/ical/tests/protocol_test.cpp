#include "quorvane/ical/protocol.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/document.hpp"

namespace quorvane::ical::protocol_test {
namespace {

using contracts::ProviderError;

// A VTIMEZONE under a name the database does not know, with the Central European rules; its
// STANDARD part starts in `standard_year`, and only a start in 1996 or earlier is recognised.
std::string custom_berlin(std::string_view tzid, std::string_view standard_year = "1970") {
    return "BEGIN:VTIMEZONE\r\nTZID:" + std::string(tzid) +
           "\r\nBEGIN:STANDARD\r\nDTSTART:" + std::string(standard_year) +
           "1025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
           "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
           "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
           "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
           "END:VTIMEZONE\r\n";
}

std::string calendar(std::string_view body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(body) + "END:VCALENDAR\r\n";
}

std::expected<std::string, ProviderError> serialise(std::string text) {
    CalendarDocument document;  // only the source text takes part
    document.source = std::move(text);
    return document.protocol_serialise();
}

TEST(ProtocolSerialise, KeepsTextWithoutRecognisedReferences) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no_vtimezone_mixed_endings_and_folds",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\nBEGIN:VEVENT\r\nUID:a\nSUMMARY:a long\r\n  title\n\tgoes on\r\n"
         "DTSTART;TZID=Europe/Berlin:20240506T100000\nEND:VEVENT\r\nEND:VCALENDAR"},
        {"database_named_definition",
         calendar(custom_berlin("Europe/Berlin") +
                  "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=Europe/Berlin:20240506T100000\nEND:VEVENT\n")},
        {"windows_named_definition",
         calendar(custom_berlin("W. Europe Standard Time") +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=\"W. Europe Standard Time\":20240506T100000\r\n"
                  "END:VEVENT\r\n")},
        {"unrecognised_definition",
         calendar(custom_berlin("Custom", "1997") +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Custom:20240506T100000\r\nEND:VEVENT\r\n")},
        {"recognised_but_unused",
         calendar(custom_berlin("Custom") +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240506T100000Z\r\nEND:VEVENT\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = serialise(c.text);
        ASSERT_TRUE(text.has_value()) << text.error().message();
        EXPECT_EQ(*text, c.text);
    }
}

TEST(ProtocolSerialise, RewritesReferencesOnly) {
    const std::string zone = custom_berlin("Custom");
    const std::string other = custom_berlin("Other", "1997");
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"folded_reference_unfolded_with_last_ending",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\n" + zone +
             "BEGIN:VEVENT\r\nUID:a\nSUMMARY:a folded\r\n  summary\n"
             "DTSTART;TZID=Cus\r\n tom;X-P=1:20240506T1\r\n 00000\n"
             "DTEND;TZID=\"Custom\":20240506T110000\r\nEND:VEVENT\r\nEND:VCALENDAR",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\n" + zone +
             "BEGIN:VEVENT\r\nUID:a\nSUMMARY:a folded\r\n  summary\n"
             "DTSTART;TZID=Europe/Berlin;X-P=1:20240506T100000\n"
             "DTEND;TZID=Europe/Berlin:20240506T110000\r\nEND:VEVENT\r\nEND:VCALENDAR"},
        {"quoted_value_with_separators",
         calendar(custom_berlin("My;Zone:1") +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=\"My;Zone:1\":20240506T100000\r\nEND:VEVENT\r\n"),
         calendar(custom_berlin("My;Zone:1") +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\nEND:VEVENT\r\n")},
        {"two_on_one_line_and_any_case",
         calendar(zone + "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Custom:20240506T100000\r\n"
                         "X-PAIR;TZID=Custom;X-A=b;tzId=Custom:20240506T100000\r\nEND:VEVENT\r\n"),
         calendar(zone +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                  "X-PAIR;TZID=Europe/Berlin;X-A=b;tzId=Europe/Berlin:20240506T100000\r\nEND:VEVENT\r\n")},
        // The text step rewrites every reference, also in components the zone pass leaves alone.
        {"todo_rewritten_too",
         calendar(zone + "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Custom:20240506T100000\r\nEND:VEVENT\r\n"
                         "BEGIN:VTODO\r\nUID:b\r\nDUE;TZID=Custom:20240506T100000\r\nEND:VTODO\r\n"),
         calendar(zone +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\nEND:VEVENT\r\n"
                  "BEGIN:VTODO\r\nUID:b\r\nDUE;TZID=Europe/Berlin:20240506T100000\r\nEND:VTODO\r\n")},
        {"unrecognised_beside_recognised",
         calendar(zone + other +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Custom:20240506T100000\r\n"
                  "DTEND;TZID=Other:20240506T110000\r\nEND:VEVENT\r\n"),
         calendar(zone + other +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\n"
                  "DTEND;TZID=Other:20240506T110000\r\nEND:VEVENT\r\n")},
        // The reader ignores parameters on END, which lets the last line carry a reference.
        {"last_line_without_terminator",
         "BEGIN:VCALENDAR\r\n" + zone +
             "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Custom:20240506T100000\r\nEND:VEVENT\r\n"
             "END;TZID=Custom:VCALENDAR",
         "BEGIN:VCALENDAR\r\n" + zone +
             "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Europe/Berlin:20240506T100000\r\nEND:VEVENT\r\n"
             "END;TZID=Europe/Berlin:VCALENDAR"},
        {"utc_definition",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Greenwich Custom\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
                  "TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Greenwich Custom:19900506T100000\r\nEND:VEVENT\r\n"),
         calendar("BEGIN:VTIMEZONE\r\nTZID:Greenwich Custom\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
                  "TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Etc/UTC:19900506T100000\r\nEND:VEVENT\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = serialise(c.text);
        ASSERT_TRUE(text.has_value()) << text.error().message();
        EXPECT_EQ(*text, c.want);
    }
}

TEST(ProtocolSerialise, Failures) {
    const struct {
        const char* name;
        std::string text;
        ProviderError want;
    } cases[] = {
        {"reader_refuses", calendar("BEGIN:VEVENT\r\nNO-COLON\r\nEND:VEVENT\r\n"),
         ProviderError::invalid("Invalid iCalendar syntax")},
        {"duplicate_definition",
         calendar(custom_berlin("Custom") + custom_berlin("Custom") +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240506T100000Z\r\nEND:VEVENT\r\n"),
         ProviderError::invalid("Duplicate embedded calendar timezone")},
        {"european_before_1996",
         calendar(custom_berlin("Custom") +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Custom:19950506T100000\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("Embedded European timezone before 1996")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = serialise(c.text);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), c.want);
    }
}

TEST(TzidReplacements, FindsParametersOutsideQuotes) {
    const protocol::ZoneRenames renames{{"Custom", "Europe/Berlin"}, {"a;b:c", "Europe/London"}};
    const struct {
        const char* name;
        std::string_view line;
        std::vector<protocol::TzidReplacement> want;
    } cases[] = {
        {"plain", "DTSTART;TZID=Custom:20240506T100000", {{13, 19, "Europe/Berlin"}}},
        {"quotes_go_too", "DTSTART;TZID=\"\"Custom\"\":x", {{13, 23, "Europe/Berlin"}}},
        {"separators_in_quotes", "DTSTART;X=\"u:v\";TZID=\"a;b:c\":x", {{21, 28, "Europe/London"}}},
        {"mixed_case_name", "DTSTART;tZiD=Custom:x", {{13, 19, "Europe/Berlin"}}},
        {"two", "X;TZID=Custom;TZID=a;b:c", {{7, 13, "Europe/Berlin"}}},
        {"value_not_in_map", "DTSTART;TZID=Europe/Paris:x", {}},
        {"longer_name", "DTSTART;X-TZID=Custom:x", {}},
        {"shorter_name", "DTSTART;TZI=Custom:x", {}},
        {"equals_later", "DTSTART;TZIDX=Custom:x", {}},
        {"property_name_skipped", "TZID=Custom;X=1:x", {}},
        {"value_part_skipped", "X-NOTE:a;TZID=Custom:b", {}},
        {"unterminated_last_segment", "DTSTART;TZID=Custom", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(protocol::tzid_replacements(c.line, renames), c.want);
    }
}

TEST(ZoneRenames, PairsParametersAtAnyDepth) {
    const Component read{
        "VEVENT",
        {Property{"DTSTART", {{"TZID", "\"Custom\""}}, "x"}, Property{"X-A", {{"tzid", "Custom2"}}, "y"}},
        {Component{"VALARM", {Property{"X-B", {{"X", "1"}, {"TZID", "Deep"}}, "z"}}, {}}}};
    Component renamed = read;
    renamed.properties[0].parameters[0].value = "Europe/Berlin";
    renamed.properties[1].parameters[0].value = "Europe/London";  // not named exactly TZID
    renamed.components[0].properties[0].parameters[1].value = "Etc/UTC";
    const protocol::ZoneRenames want{{"Custom", "Europe/Berlin"}, {"Deep", "Etc/UTC"}};
    EXPECT_EQ(protocol::zone_renames({read}, {renamed}), want);
}

}  // namespace
}  // namespace quorvane::ical::protocol_test
