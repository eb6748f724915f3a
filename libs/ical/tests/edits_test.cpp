#include "quorvane/ical/edits.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::ical::edits {
namespace {

TEST(EditsTest, SplitsLogicalLines) {
    const struct {
        const char* name;
        std::string_view text;
        std::vector<Line> want;
    } cases[] = {
        {"empty", "", {}},
        {"crlf", "A:1\r\nB:2\r\n", {{"A:1", 0, 5}, {"B:2", 5, 10}}},
        {"mixed_endings", "A:1\nB:2\r\nC:3", {{"A:1", 0, 4}, {"B:2", 4, 9}, {"C:3", 9, 12}}},
        {"no_empty_line_after_final_lf", "A:1\n", {{"A:1", 0, 4}}},
        {"empty_lines_are_lines", "A:1\n\r\n\nB:2", {{"A:1", 0, 4}, {"", 4, 6}, {"", 6, 7}, {"B:2", 7, 10}}},
        {"lone_cr_ends_no_line", "A:1\rB:2\n", {{"A:1\rB:2", 0, 8}}},
        {"all_trailing_cr_removed", "A:1\r\r\nB:2", {{"A:1", 0, 6}, {"B:2", 6, 9}}},
        {"folded_space_and_tab", "A:1\r\n 2\n\t3\r\nB:4", {{"A:123", 0, 12}, {"B:4", 12, 15}}},
        {"continuation_keeps_further_blanks", "A:1\n  2\n", {{"A:1 2", 0, 8}}},
        {"leading_continuation_dropped", " x\r\nA:1\r\n", {{"A:1", 4, 9}}},
        {"continuation_of_empty_line", "\n x\n", {{"x", 0, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logical_lines(c.text), c.want);
    }
}

// Only the calendar's own METHOD goes; everything else keeps its bytes.
TEST(EditsTest, WithoutMethod) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"none", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"},
        {"calendar_level", "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"},
        {"any_case_folded_lf", "begin:vcalendar\nMethod;X=1:REQ\n UEST\nEND:VCALENDAR",
         "begin:vcalendar\nEND:VCALENDAR"},
        {"last_line_without_break", "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH", "BEGIN:VCALENDAR\r\n"},
        {"inside_a_component_kept",
         "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nMETHOD:x\r\nX-METHOD:y\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
         "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nMETHOD:x\r\nX-METHOD:y\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"},
        {"summary_text_kept", "BEGIN:VCALENDAR\r\nX-A:METHOD:PUBLISH\r\nMETHODS:1\r\nEND:VCALENDAR\r\n",
         "BEGIN:VCALENDAR\r\nX-A:METHOD:PUBLISH\r\nMETHODS:1\r\nEND:VCALENDAR\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(without_method(c.text), c.want);
    }
}

}  // namespace
}  // namespace quorvane::ical::edits
