#include "quorvane/ical/transfer.hpp"

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/parse.hpp"

namespace quorvane::ical {

namespace {

using contracts::ProviderError;

std::string calendar(std::string_view body, std::string_view line_break = "\r\n") {
    return "BEGIN:VCALENDAR" + std::string(line_break) + "VERSION:2.0" + std::string(line_break) +
           std::string(body) + "END:VCALENDAR" + std::string(line_break);
}

// Lines as tuples, which GoogleTest prints readably.
using LineTuple = std::tuple<std::string, std::size_t, std::size_t>;
std::vector<LineTuple> tuples(const std::vector<edits::Line>& lines) {
    std::vector<LineTuple> out;
    for (const edits::Line& line : lines)
        out.emplace_back(line.text, line.start, line.end);
    return out;
}

CalendarDocument parsed(std::string_view text) {
    auto document = parse(text, TimeZone::utc());
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().message());
    return document.value_or(CalendarDocument{});
}

TEST(TransferExtras, ListsWhatTheModelDoesNotCover) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"parameters_sorted",
         calendar(
             "BEGIN:VEVENT\r\nUID:abc\r\nDTSTART:20240506T100000Z\r\nX-FOO;B=2;A=1:bar\r\nEND:VEVENT\r\n"),
         {"abc:None/X-FOO;A=1;B=2:bar"}},
        {"no_parameters_keeps_semicolon",
         calendar("BEGIN:VEVENT\r\nUID:abc\r\nDTSTART:20240506T100000Z\r\nCATEGORIES:Work\r\nEND:VEVENT\r\n"),
         {"abc:None/CATEGORIES;:Work"}},
        {"valueless_parameter",
         calendar("BEGIN:VEVENT\r\nUID:abc\r\nDTSTART:20240506T100000Z\r\nX-A;FLAG:v\r\nEND:VEVENT\r\n"),
         {"abc:None/X-A;FLAG=:v"}},
        {"model_and_bookkeeping_left_out",
         calendar("BEGIN:VEVENT\r\nUID:abc\r\nDTSTAMP:20240101T000000Z\r\nCREATED:20240101T000000Z\r\n"
                  "LAST-MODIFIED:20240101T000000Z\r\nSEQUENCE:3\r\nDTSTART:20240506T100000Z\r\n"
                  "DTEND:20240506T110000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\nRDATE:20240601T100000Z\r\n"
                  "EXDATE:20240507T100000Z\r\nSTATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\n"
                  "ATTACH:https://example.com/a\r\nSUMMARY:s\r\nLOCATION:l\r\nDESCRIPTION:d\r\n"
                  "ATTENDEE:mailto:a@example.com\r\nORGANIZER:mailto:o@example.com\r\nCLASS:PRIVATE\r\n"
                  "END:VEVENT\r\n"),
         {"abc:None/CLASS;:PRIVATE"}},
        {"nested_lists_all_but_bookkeeping",
         calendar("BEGIN:VEVENT\r\nUID:abc\r\nDTSTART:20240506T100000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                  "DESCRIPTION:Remind\r\nTRIGGER;RELATED=START:-PT15M\r\nDTSTAMP:20240101T000000Z\r\n"
                  "END:VALARM\r\nEND:VEVENT\r\n"),
         {"abc:None/VALARM/ACTION;:DISPLAY", "abc:None/VALARM/DESCRIPTION;:Remind",
          "abc:None/VALARM/TRIGGER;RELATED=START:-PT15M"}},
        {"deeper_nesting_extends_key",
         calendar("BEGIN:VEVENT\r\nUID:abc\r\nDTSTART:20240506T100000Z\r\nBEGIN:X-OUTER\r\nBEGIN:X-INNER\r\n"
                  "X-V:1\r\nEND:X-INNER\r\nEND:X-OUTER\r\nEND:VEVENT\r\n"),
         {"abc:None/X-OUTER/X-INNER/X-V;:1"}},
        {"override_key_and_sorting",
         calendar(
             "BEGIN:VEVENT\r\nUID:abc\r\nDTSTART:20240506T093000Z\r\nRRULE:FREQ=DAILY\r\nX-Z:m\r\n"
             "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:abc\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240507T113000\r\n"
             "DTSTART:20240507T100000Z\r\nX-A:o\r\nEND:VEVENT\r\n"),
         {"abc:None/X-Z;:m", "abc:Some(2024-05-07T09:30:00Z)/X-A;:o"}},
        {"other_components_and_calendar_properties_left_out",
         "BEGIN:VCALENDAR\r\nPRODID:-//x//y//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nUID:abc\r\nDTSTART:20240506T100000Z\r\nX-E:1\r\nEND:VEVENT\r\n"
         "BEGIN:VTODO\r\nUID:t\r\nX-T:1\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
         {"abc:None/X-E;:1"}},
        // Names are case-insensitive: they are listed in upper case, so bookkeeping and model
        // properties are recognised however they are spelt. Values keep their case.
        {"names_in_upper_case",
         calendar("BEGIN:VEVENT\r\nUID:abc\r\nDTSTART:20240506T100000Z\r\nx-low;b=Two;A=1:Low\r\n"
                  "Sequence:2\r\nLocation:here\r\nBegin:Valarm\r\nAction:DISPLAY\r\nEnd:valarm\r\n"
                  "END:VEVENT\r\n"),
         {"abc:None/VALARM/ACTION;:DISPLAY", "abc:None/X-LOW;A=1;B=Two:Low"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto extras = parsed(c.text).transfer_extras();
        ASSERT_TRUE(extras.has_value()) << extras.error().message();
        EXPECT_EQ(*extras, c.want);
    }
}

TEST(TransferExtras, Failures) {
    const std::string one = calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240506T100000Z\r\nEND:VEVENT\r\n");
    const std::string two = calendar(
        "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240506T100000Z\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20240506T100000Z\r\nEND:VEVENT\r\n");
    const struct {
        const char* name;
        CalendarDocument document;
        ProviderError want;
    } cases[] = {
        {"exrule",
         parsed(calendar(
             "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240506T100000Z\r\nEXRULE:FREQ=DAILY\r\nEND:VEVENT\r\n")),
         ProviderError::unsupported("Transferring this recurrence rule")},
        {"ranged_override",
         parsed(calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240506T100000Z\r\n"
                         "RECURRENCE-ID;RANGE=THISANDFUTURE:20240506T100000Z\r\nEND:VEVENT\r\n")),
         ProviderError::unsupported("Transferring this recurrence rule")},
        {"more_vevents_than_events",
         [&] {
             auto document = parsed(one);
             document.source = two;
             return document;
         }(),
         ProviderError::invalid("Calendar event identity mismatch")},
        {"unreadable",
         [&] {
             auto document = parsed(one);
             document.source = "BEGIN:VCALENDAR\r\nNO-COLON\r\nEND:VCALENDAR\r\n";
             return document;
         }(),
         ProviderError::invalid("Invalid calendar")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto extras = c.document.transfer_extras();
        ASSERT_FALSE(extras.has_value());
        EXPECT_EQ(extras.error(), c.want);
    }
}

TEST(EventLines, FindsTheDirectLinesOfOneEvent) {
    const std::string text =
        "BEGIN:VCALENDAR\r\n"
        "BEGIN:X-WRAP\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:X-WRAP\r\n"  // not directly in the calendar
        "BEGIN:VEVENT\r\nUID:a\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\nX-F:1\r\n 2\n"
        "END:VEVENT\r\n"
        "BEGIN:VEVENT\nUID:b\nEND:VEVENT\n"
        "END:VCALENDAR\r\n";
    const std::size_t uid_a = text.find("UID:a");
    const std::size_t alarm = text.find("BEGIN:VALARM");
    const std::size_t folded = text.find("X-F");
    const std::size_t end_a = text.find("END:VEVENT", folded);
    const std::size_t uid_b = text.find("UID:b");
    const std::size_t end_b = text.find("END:VEVENT", uid_b);

    const auto first = transfer::event_lines(text, 0);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(tuples(first->lines),
              (std::vector<LineTuple>{
                  {"UID:a", uid_a, alarm}, {"VALARM", alarm, folded}, {"X-F:12", folded, end_a}}));
    EXPECT_EQ(first->end_offset, end_a);

    const auto second = transfer::event_lines(text, 1);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(tuples(second->lines), (std::vector<LineTuple>{{"UID:b", uid_b, end_b}}));
    EXPECT_EQ(second->end_offset, end_b);
}

// parse takes component names in any letter case, so the n-th event here must be its n-th event:
// an event spelt "Vevent" counts, and one nested in a lower-case wrapper does not.
TEST(EventLines, MatchesComponentNamesInAnyCase) {
    const std::string text =
        "begin:vcalendar\r\n"
        "Begin:x-wrap\r\nBEGIN:vevent\r\nEND:VEVENT\r\nEnd:X-WRAP\r\n"
        "Begin:Vevent\r\nUID:a\r\nbegin:valarm\r\nACTION:DISPLAY\r\nEND:VALARM\r\nend:vevent\r\n"
        "BEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n"
        "End:Vcalendar\r\n";
    const std::size_t uid_a = text.find("UID:a");
    const std::size_t alarm = text.find("begin:valarm");
    const std::size_t end_a = text.find("end:vevent");
    const std::size_t uid_b = text.find("UID:b");

    const auto first = transfer::event_lines(text, 0);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(tuples(first->lines),
              (std::vector<LineTuple>{{"UID:a", uid_a, alarm}, {"valarm", alarm, end_a}}));
    EXPECT_EQ(first->end_offset, end_a);

    const auto second = transfer::event_lines(text, 1);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(tuples(second->lines),
              (std::vector<LineTuple>{{"UID:b", uid_b, text.find("END:VEVENT", uid_b)}}));
}

TEST(EventLines, Failures) {
    const struct {
        const char* name;
        std::string text;
        std::size_t n;
        ProviderError want;
    } cases[] = {
        {"wrong_end", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VTODO\nEND:VCALENDAR\n", 0,
         ProviderError::invalid("Invalid calendar nesting for edit")},
        {"end_with_nothing_open", "END:VCALENDAR\n", 0,
         ProviderError::invalid("Invalid calendar nesting for edit")},
        {"end_names_another_component_in_other_case", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nend:vtodo\n", 0,
         ProviderError::invalid("Invalid calendar nesting for edit")},
        {"no_such_event", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VEVENT\nEND:VCALENDAR\n", 1,
         ProviderError::invalid("Calendar component not found for edit")},
        {"event_never_closed", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\n", 0,
         ProviderError::invalid("Calendar component not found for edit")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = transfer::event_lines(c.text, c.n);
        ASSERT_FALSE(lines.has_value());
        EXPECT_EQ(lines.error(), c.want);
    }
}

std::string event(std::string_view uid, std::string_view lines, std::string_view line_break = "\r\n") {
    const std::string b(line_break);
    return "BEGIN:VEVENT" + b + "UID:" + std::string(uid) + b + "DTSTART:20240506T100000Z" + b +
           std::string(lines) + "END:VEVENT" + b;
}

TEST(RestoreConferenceProperties, CopiesMeetingLinesFromTheMatchingEvent) {
    const std::string conference = "CONFERENCE;VALUE=URI:https://meet.example/r1\r\n";
    const std::string room = "X-VANTREL-MEET-ROOM:r1\r\n";
    const struct {
        const char* name;
        std::string target;
        std::string source;
        std::string want;
    } cases[] = {
        {"both_lines_before_end", calendar(event("a", "SUMMARY:s\r\n")),
         calendar(event("a", room + conference)), calendar(event("a", "SUMMARY:s\r\n" + room + conference))},
        {"target_with_conference_unchanged", calendar(event("a", "CONFERENCE:https://other\r\n")),
         calendar(event("a", room + conference)), calendar(event("a", "CONFERENCE:https://other\r\n"))},
        {"all_lines_in_source_order", calendar(event("a", "")),
         calendar(event("a", conference + room + "CONFERENCE:https://meet.example/dial\r\n")),
         calendar(event("a", conference + room + "CONFERENCE:https://meet.example/dial\r\n"))},
        {"room_kept_conference_added", calendar(event("a", "X-VANTREL-MEET-ROOM:mine\r\n")),
         calendar(event("a", room + conference)),
         calendar(event("a", "X-VANTREL-MEET-ROOM:mine\r\n" + conference))},
        {"room_alone_restores_nothing", calendar(event("a", "")), calendar(event("a", room)),
         calendar(event("a", ""))},
        {"other_uid_restores_nothing", calendar(event("a", "")), calendar(event("b", conference)),
         calendar(event("a", ""))},
        {"names_compared_exactly", calendar(event("a", "")),
         calendar(event("a", "conference:https://x\r\nCONFERENCE;X=1:https://y\r\n")),
         calendar(event("a", "CONFERENCE;X=1:https://y\r\n"))},
        {"folded_lf_line_into_crlf_document", calendar(event("a", "")),
         calendar(event("a", "CONFERENCE:https://meet.example/\n a-long-room\n", "\n"), "\n"),
         calendar(event("a", "CONFERENCE:https://meet.example/\r\n a-long-room\r\n"))},
        {"crlf_line_into_lf_document", calendar(event("a", "", "\n"), "\n"), calendar(event("a", conference)),
         calendar(event("a", "CONFERENCE;VALUE=URI:https://meet.example/r1\n", "\n"), "\n")},
        {"nested_alarm_stays_before",
         calendar(event("a", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n")),
         calendar(event("a", conference)),
         calendar(
             event("a", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n" + conference))},
        {"overrides_take_their_own_lines",
         calendar(event("a", "RRULE:FREQ=DAILY\r\n") + event("a", "RECURRENCE-ID:20240507T100000Z\r\n") +
                  event("a", "RECURRENCE-ID:20240508T100000Z\r\n")),
         calendar(event("a", "RECURRENCE-ID;TZID=Europe/Berlin:20240507T120000\r\nCONFERENCE:https://o\r\n") +
                  event("a", "RRULE:FREQ=DAILY\r\nCONFERENCE:https://m\r\n")),
         calendar(event("a", "RRULE:FREQ=DAILY\r\nCONFERENCE:https://m\r\n") +
                  event("a", "RECURRENCE-ID:20240507T100000Z\r\nCONFERENCE:https://o\r\n") +
                  event("a", "RECURRENCE-ID:20240508T100000Z\r\n"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CalendarDocument target = parsed(c.target);
        const auto restored = target.restore_conference_properties(parsed(c.source));
        ASSERT_TRUE(restored.has_value()) << restored.error().message();
        EXPECT_EQ(*restored, c.want);
        EXPECT_EQ(target.source, c.target);
    }
}

TEST(RestoreConferenceProperties, WithoutEventsReturnsTheText) {
    CalendarDocument empty;
    empty.source = "not even a calendar";
    const auto restored =
        empty.restore_conference_properties(parsed(calendar(event("a", "CONFERENCE:https://m\r\n"))));
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(*restored, "not even a calendar");
}

TEST(RestoreConferenceProperties, FailsWhenAnEventCannotBeLocated) {
    const CalendarDocument good = parsed(calendar(event("a", "CONFERENCE:https://m\r\n")));
    CalendarDocument broken = parsed(calendar(event("a", "")));
    broken.source = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VTODO\r\n";
    CalendarDocument truncated = good;
    truncated.source = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\n";
    const struct {
        const char* name;
        const CalendarDocument& target;
        const CalendarDocument& source;
        ProviderError want;
    } cases[] = {
        {"target_nesting", broken, good, ProviderError::invalid("Invalid calendar nesting for edit")},
        {"source_event_missing", parsed(calendar(event("a", ""))), truncated,
         ProviderError::invalid("Calendar component not found for edit")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto restored = c.target.restore_conference_properties(c.source);
        ASSERT_FALSE(restored.has_value());
        EXPECT_EQ(restored.error(), c.want);
    }
}

}  // namespace
}  // namespace quorvane::ical
