#include "quorvane/ical/task.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical::task {
namespace {

using contracts::ProviderError;

text::Instant at(std::string_view rfc3339) {
    return text::parse_rfc3339(rfc3339).value();
}

std::string calendar(std::string_view body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(body) + "END:VCALENDAR\r\n";
}
std::string todo(std::string_view lines) {
    return "BEGIN:VTODO\r\n" + std::string(lines) + "END:VTODO\r\n";
}
// A task with UID t1 and the given further lines.
std::string task_with(std::string_view lines) {
    return calendar(todo("UID:t1\r\n" + std::string(lines)));
}

ParsedTask expected_task() {
    ParsedTask task;
    task.uid = "t1";
    return task;
}

// A task whose VTODO holds X-NEST components down to `levels` levels, the VCALENDAR counting as one.
std::string nested(std::size_t levels) {
    std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t1\r\n";
    for (std::size_t i = 2; i < levels; ++i)
        text += "BEGIN:X-NEST\r\n";
    for (std::size_t i = 2; i < levels; ++i)
        text += "END:X-NEST\r\n";
    return text + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

TEST(ParseTask, ReadsFields) {
    const struct {
        const char* name;
        std::string text;
        ParsedTask want;
    } cases[] = {
        {"minimal", task_with(""), expected_task()},
        {"texts_first_wins", task_with("SUMMARY:Buy milk\r\nSUMMARY:later\r\nDESCRIPTION:two\\nlines\r\n"),
         [] {
             auto t = expected_task();
             t.title = "Buy milk";
             t.description = "two\nlines";
             return t;
         }()},
        {"beside_vtimezone",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Custom\r\nEND:VTIMEZONE\r\n" + todo("UID:t1\r\n")),
         expected_task()},
        {"due_date", task_with("DUE;VALUE=DATE:20240506\r\n"),
         [] {
             auto t = expected_task();
             t.due = TaskDate{TaskDate::Date{"2024-05-06"}};
             return t;
         }()},
        {"leap_day", task_with("DUE:20240229\r\n"),
         [] {
             auto t = expected_task();
             t.due = TaskDate{TaskDate::Date{"2024-02-29"}};
             return t;
         }()},
        {"due_utc", task_with("DUE:20240506T170000Z\r\n"),
         [] {
             auto t = expected_task();
             t.due = TaskDate{TaskDate::Instant{at("2024-05-06T17:00:00Z")}};
             return t;
         }()},
        {"due_floating_is_utc", task_with("DUE:20240506T170000\r\n"),
         [] {
             auto t = expected_task();
             t.due = TaskDate{TaskDate::Instant{at("2024-05-06T17:00:00Z")}};
             return t;
         }()},
        {"due_zoned", task_with("DUE;TZID=Europe/Berlin:20240506T170000\r\n"),
         [] {
             auto t = expected_task();
             t.due = TaskDate{TaskDate::Instant{at("2024-05-06T15:00:00Z")}};
             t.tz = "Europe/Berlin";
             return t;
         }()},
        {"due_in_the_spring_gap_moves_forward", task_with("DUE;TZID=Europe/Berlin:20240331T023000\r\n"),
         [] {
             auto t = expected_task();
             t.due = TaskDate{TaskDate::Instant{at("2024-03-31T01:30:00Z")}};
             t.tz = "Europe/Berlin";
             return t;
         }()},
        {"tz_from_start_without_due",
         task_with("DTSTART;TZID=\"W. Europe Standard Time\":20240506T090000\r\n"),
         [] {
             auto t = expected_task();
             t.start = TaskDate{TaskDate::Instant{at("2024-05-06T07:00:00Z")}};
             t.tz = "Europe/Berlin";
             return t;
         }()},
        {"due_without_tzid_hides_start_tzid",
         task_with("DTSTART;TZID=Europe/Berlin:20240506T090000\r\nDUE:20240507T090000Z\r\n"),
         [] {
             auto t = expected_task();
             t.start = TaskDate{TaskDate::Instant{at("2024-05-06T07:00:00Z")}};
             t.due = TaskDate{TaskDate::Instant{at("2024-05-07T09:00:00Z")}};
             return t;
         }()},
        {"date_with_tzid_stays_date", task_with("DUE;TZID=Europe/Berlin:20240506\r\n"),
         [] {
             auto t = expected_task();
             t.due = TaskDate{TaskDate::Date{"2024-05-06"}};
             t.tz = "Europe/Berlin";
             return t;
         }()},
        {"completed_ignores_percent", task_with("STATUS:COMPLETED\r\nPERCENT-COMPLETE:abc\r\n"),
         [] {
             auto t = expected_task();
             t.status = TaskStatus::Completed;
             t.percent_complete = 100;
             return t;
         }()},
        {"completed_overrides_forty", task_with("STATUS:COMPLETED\r\nPERCENT-COMPLETE:40\r\n"),
         [] {
             auto t = expected_task();
             t.status = TaskStatus::Completed;
             t.percent_complete = 100;
             return t;
         }()},
        {"in_process_plus_sign", task_with("STATUS:IN-PROCESS\r\nPERCENT-COMPLETE:+50\r\n"),
         [] {
             auto t = expected_task();
             t.status = TaskStatus::InProgress;
             t.percent_complete = 50;
             return t;
         }()},
        {"percent_leading_zero", task_with("PERCENT-COMPLETE:0100\r\nPRIORITY:009\r\n"),
         [] {
             auto t = expected_task();
             t.percent_complete = 100;
             t.priority = 9;
             return t;
         }()},
        {"empty_numbers_are_zero", task_with("PERCENT-COMPLETE:\r\nPRIORITY:\r\n"), expected_task()},
        {"status_empty", task_with("STATUS:\r\n"), expected_task()},
        {"status_needs_action", task_with("STATUS:NEEDS-ACTION\r\n"), expected_task()},
        {"cancelled_keeps_percent_and_completed",
         task_with("STATUS:CANCELLED\r\nPERCENT-COMPLETE:30\r\nCOMPLETED:20240506T170000Z\r\n"),
         [] {
             auto t = expected_task();
             t.status = TaskStatus::Cancelled;
             t.percent_complete = 30;
             t.completed_at = at("2024-05-06T17:00:00Z");
             return t;
         }()},
        {"lf_and_folded", "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:t\n 1\nSUMMARY:a\n\tb\nEND:VTODO\nEND:VCALENDAR",
         [] {
             auto t = expected_task();
             t.title = "ab";
             return t;
         }()},
        {"priority_long_zeros", task_with("PRIORITY:00000000000000000000000000000000000001\r\n"),
         [] {
             auto t = expected_task();
             t.priority = 1;
             return t;
         }()},
        {"sixteen_levels", nested(16), expected_task()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto task = parse_task(c.text);
        ASSERT_TRUE(task.has_value()) << task.error().message();
        EXPECT_EQ(*task, c.want);
    }
}

TEST(ParseTask, Refusals) {
    const struct {
        const char* name;
        std::string text;
        ProviderError want;
    } cases[] = {
        {"seventeen_levels", nested(17), ProviderError::invalid("Task nesting exceeds limits")},
        {"end_first", "END:VTODO\r\n" + task_with(""), ProviderError::invalid("Invalid task nesting")},
        {"begin_left_open", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t1\r\nEND:VCALENDAR\r\n",
         ProviderError::invalid("Incomplete task calendar")},
        {"no_envelope", todo("UID:t1\r\n"), ProviderError::invalid("Incomplete task calendar")},
        {"lower_case_envelope", "begin:vcalendar\r\n" + todo("UID:t1\r\n") + "end:vcalendar\r\n",
         ProviderError::invalid("Incomplete task calendar")},
        // Only a BEGIN at the very start of a line counts, so the closing END finds nothing open.
        {"indented_begin_not_counted", " " + task_with(""), ProviderError::invalid("Invalid task nesting")},
        {"reader_refuses", task_with("no colon here\r\n"), ProviderError::invalid("Invalid task calendar")},
        {"invalid_utf8", task_with("SUMMARY:caf\xc3\r\n"), ProviderError::invalid("Invalid task calendar")},
        {"no_todo", calendar(""), ProviderError::unsupported("One VTODO per resource")},
        {"two_todos", calendar(todo("UID:a\r\n") + todo("UID:b\r\n")),
         ProviderError::unsupported("One VTODO per resource")},
        {"todo_and_event", calendar(todo("UID:a\r\n") + "BEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n"),
         ProviderError::unsupported("One VTODO per resource")},
        {"missing_uid", calendar(todo("SUMMARY:x\r\n")), ProviderError::invalid("Task UID is required")},
        {"empty_uid", calendar(todo("UID:\r\n")), ProviderError::invalid("Task UID is required")},
        {"status_lower_case", task_with("STATUS:completed\r\n"),
         ProviderError::invalid("Invalid task status")},
        {"status_of_event", task_with("STATUS:CONFIRMED\r\n"), ProviderError::invalid("Invalid task status")},
        {"date_not_digits", task_with("DUE:2024-5-6\r\n"), ProviderError::invalid("Invalid task date")},
        {"date_no_day", task_with("DTSTART:20230229\r\n"), ProviderError::invalid("Invalid task date")},
        {"date_month_13", task_with("DUE:20241301\r\n"), ProviderError::invalid("Invalid task date")},
        {"start_read_before_due", task_with("DUE:xx\r\nDTSTART:2024010\r\n"),
         ProviderError::invalid("Invalid iCalendar date or timestamp")},
        {"bad_timestamp", task_with("DUE:20240506X170000\r\n"),
         ProviderError::invalid("Invalid iCalendar timestamp")},
        {"unknown_zone", task_with("DUE;TZID=Mars/Olympus:20240506T170000\r\n"),
         ProviderError::invalid("Unsupported iCalendar timezone")},
        {"percent_above_100", task_with("STATUS:IN-PROCESS\r\nPERCENT-COMPLETE:101\r\n"),
         ProviderError::invalid("Task number outside range")},
        {"percent_negative", task_with("PERCENT-COMPLETE:-5\r\n"),
         ProviderError::invalid("Invalid task number")},
        {"percent_lone_plus", task_with("PERCENT-COMPLETE:+\r\n"),
         ProviderError::invalid("Invalid task number")},
        {"percent_space", task_with("PERCENT-COMPLETE: 5\r\n"),
         ProviderError::invalid("Invalid task number")},
        {"priority_ten", task_with("PRIORITY:10\r\n"), ProviderError::invalid("Task number outside range")},
        {"priority_256", task_with("PRIORITY:256\r\n"), ProviderError::invalid("Invalid task number")},
        {"completed_bad", task_with("COMPLETED:yesterday\r\n"),
         ProviderError::invalid("Invalid iCalendar date or timestamp")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto task = parse_task(c.text);
        ASSERT_FALSE(task.has_value());
        EXPECT_EQ(task.error(), c.want) << task.error().message();
    }
}

TEST(ParseTask, SizeLimit) {
    const std::string base = task_with("");
    std::string at_limit = base;
    at_limit.insert(0, max_task_bytes - base.size(), '\n');
    EXPECT_TRUE(parse_task(at_limit).has_value());
    EXPECT_EQ(parse_task(at_limit + "\n").error(), ProviderError::too_large(4'194'304));
}

}  // namespace
}  // namespace quorvane::ical::task
