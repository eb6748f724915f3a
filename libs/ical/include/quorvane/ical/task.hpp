#pragma once
// Tasks: one VTODO per iCalendar resource (RFC 5545 section 3.6.2), read into the few fields that
// task providers and the store carry. Alarms, recurrence and attendees of a task are not read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical::task {

// Resources above this size are refused before any reading, as calendar resources are.
inline constexpr std::size_t max_task_bytes = 4'194'304;
// Checked on the raw lines before the component tree is built, so hostile nesting costs one pass.
inline constexpr std::size_t max_task_depth = 16;

// A start or due of a task. A DATE value stays a calendar date: a task due "on the 6th" has no
// time and no zone, and turning it into midnight of some zone would move it for other readers.
struct TaskDate {
    struct Date {
        std::string text;  // YYYY-MM-DD
        friend bool operator==(const Date&, const Date&) = default;
    };
    struct Instant {
        text::Instant at;  // UTC
        friend bool operator==(const Instant&, const Instant&) = default;
    };
    using Case = std::variant<Date, Instant>;
    Case value;
    friend bool operator==(const TaskDate&, const TaskDate&) = default;
};

// The STATUS values of a VTODO (RFC 5545 section 3.8.1.11).
enum class TaskStatus : std::uint8_t { NeedsAction, InProgress, Completed, Cancelled };

struct ParsedTask {
    std::string uid;  // never empty
    std::string title;
    std::string description;
    // TZID of DUE, or of DTSTART when there is no DUE; quotes removed, Windows names translated.
    std::optional<std::string> tz;
    std::optional<TaskDate> start;
    std::optional<TaskDate> due;
    std::optional<text::Instant> completed_at;
    TaskStatus status = TaskStatus::NeedsAction;
    std::uint8_t percent_complete = 0;  // 0..100; always 100 for a completed task
    std::uint8_t priority = 0;          // 0..9; 0 is "undefined" (RFC 5545 section 3.8.1.9)
    friend bool operator==(const ParsedTask&, const ParsedTask&) = default;
};

// Reads a resource that holds exactly one VTODO (VTIMEZONE components may stand beside it and are
// not interpreted). Date-times without TZID or Z are read as UTC: a task has no default zone.
// The first failure ends the call:
//   TooLarge (4194304)
//   Invalid "Task nesting exceeds limits"    a BEGIN: line deeper than 16 levels
//   Invalid "Invalid task nesting"           an END: line with nothing open
//   Invalid "Incomplete task calendar"       BEGIN left open, or no VCALENDAR envelope
//   Invalid "Invalid task calendar"          the iCalendar reader refused the text
//   Unsupported "One VTODO per resource"     no VTODO, several, or another component beside it
//   Invalid "Task UID is required"
//   Invalid "Invalid task status"            a STATUS other than the four VTODO values
//   Invalid "Invalid task date"              an 8-character value that is no YYYYMMDD date
//   the failures of parse_date_time (DTSTART, DUE, COMPLETED)
//   Invalid "Invalid task number"            PERCENT-COMPLETE or PRIORITY not an optional "+" and
//                                            digits whose number fits in 0..255
//   Invalid "Task number outside range"      PERCENT-COMPLETE above 100, PRIORITY above 9
[[nodiscard]] std::expected<ParsedTask, contracts::ProviderError> parse_task(std::string_view text);

}  // namespace quorvane::ical::task
