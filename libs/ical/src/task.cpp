#include "quorvane/ical/task.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "quorvane/ical/date_time.hpp"
#include "quorvane/ical/property.hpp"
#include "quorvane/ical/reader.hpp"
#include "quorvane/ical/time_zone.hpp"
#include "text_helpers.hpp"

namespace quorvane::ical::task {
namespace {

using contracts::ProviderError;
using detail::first_property;
using detail::first_value;
using detail::invalid;
using detail::trimmed;

// Lines are not trimmed: only a BEGIN or END at the very start of a line counts, as the reader
// would see it.
constexpr detail::NestingRules task_nesting{
    .max_depth = max_task_depth,
    .max_components = std::numeric_limits<std::size_t>::max(),
    .skip_indent = false,
    .too_many = "Task nesting exceeds limits",
    .unbalanced = "Invalid task nesting",
    .incomplete = "Incomplete task calendar",
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool has_envelope(std::string_view unfolded) {
    unfolded = trimmed(unfolded);
    return unfolded.starts_with("BEGIN:VCALENDAR") && unfolded.ends_with("END:VCALENDAR");
}

// The one VTODO, or nullptr when the calendar holds none, several, or anything but VTODO and
// VTIMEZONE at the top level.
const Component* only_todo(const Component& calendar) {
    const Component* todo = nullptr;
    for (const Component& component : calendar.components) {
        if (component.name == "VTIMEZONE") continue;
        if (component.name != "VTODO" || todo != nullptr) return nullptr;
        todo = &component;
    }
    return todo;
}

std::expected<TaskStatus, ProviderError> read_status(std::string_view value) {
    if (value.empty() || value == "NEEDS-ACTION") return TaskStatus::NeedsAction;
    if (value == "IN-PROCESS") return TaskStatus::InProgress;
    if (value == "COMPLETED") return TaskStatus::Completed;
    if (value == "CANCELLED") return TaskStatus::Cancelled;
    return invalid("Invalid task status");
}

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// YYYYMMDD naming a day of the proleptic Gregorian calendar, as YYYY-MM-DD.
std::optional<std::string> read_date(std::string_view value) {
    if (!std::all_of(value.begin(), value.end(), is_digit)) return std::nullopt;
    const auto number = [value](std::size_t at, std::size_t length) {
        int n = 0;
        for (std::size_t i = at; i < at + length; ++i)
            n = n * 10 + (value[i] - '0');
        return n;
    };
    const int year = number(0, 4);
    const int month = number(4, 2);
    const int day = number(6, 2);
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    const int last = month == 2 && is_leap_year(year) ? 29 : month_days[month - 1];
    if (day > last) return std::nullopt;
    std::string text;
    text.reserve(10);
    text.append(value.substr(0, 4))
        .append(1, '-')
        .append(value.substr(4, 2))
        .append(1, '-')
        .append(value.substr(6, 2));
    return text;
}

std::expected<std::optional<TaskDate>, ProviderError> read_task_date(const Component& todo,
                                                                     std::string_view name) {
    const Property* property = first_property(todo, name);
    if (property == nullptr) return std::nullopt;
    if (property->value.size() == 8) {
        auto date = read_date(property->value);
        if (!date) return invalid("Invalid task date");
        return TaskDate{TaskDate::Date{std::move(*date)}};
    }
    const auto instant = parse_date_time(*property, TimeZone::utc());
    if (!instant) return std::unexpected(instant.error());
    return TaskDate{TaskDate::Instant{*instant}};
}

// PERCENT-COMPLETE and PRIORITY: RFC 5545 gives them as INTEGER; a task keeps them in 8 bits, so
// anything that does not fit is refused rather than cut.
std::expected<std::uint8_t, ProviderError> read_task_number(const Component& todo, std::string_view name,
                                                            std::uint8_t maximum) {
    std::string_view value = first_value(todo, name);
    if (value.empty()) return std::uint8_t{0};
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return invalid("Invalid task number");
    unsigned number = 0;
    for (const char c : value) {
        if (!is_digit(c)) return invalid("Invalid task number");
        number = number * 10 + static_cast<unsigned>(c - '0');
        // Leading zeros keep the number small, so the check stops an overflow of long digit runs.
        if (number > 255) return invalid("Invalid task number");
    }
    if (number > maximum) return invalid("Task number outside range");
    return static_cast<std::uint8_t>(number);
}

}  // namespace

std::expected<ParsedTask, ProviderError> parse_task(std::string_view text) {
    if (text.size() > max_task_bytes) return std::unexpected(ProviderError::too_large(max_task_bytes));

    const std::string unfolded = unfold(text);
    if (auto nesting = check_nesting(unfolded, task_nesting); !nesting)
        return std::unexpected(std::move(nesting.error()));
    if (!has_envelope(unfolded)) return invalid("Incomplete task calendar");

    const auto calendar = read_calendar(unfolded);
    if (!calendar) return invalid("Invalid task calendar");
    const Component* todo = only_todo(*calendar);
    if (todo == nullptr) return std::unexpected(ProviderError::unsupported("One VTODO per resource"));

    ParsedTask task;
    task.uid = first_value(*todo, "UID");
    if (task.uid.empty()) return invalid("Task UID is required");

    auto status = read_status(first_value(*todo, "STATUS"));
    if (!status) return std::unexpected(std::move(status.error()));
    task.status = *status;

    task.title = first_value(*todo, "SUMMARY");
    task.description = first_value(*todo, "DESCRIPTION");

    auto start = read_task_date(*todo, "DTSTART");
    if (!start) return std::unexpected(std::move(start.error()));
    task.start = std::move(*start);
    auto due = read_task_date(*todo, "DUE");
    if (!due) return std::unexpected(std::move(due.error()));
    task.due = std::move(*due);

    const Property* zone_source = first_property(*todo, "DUE");
    if (zone_source == nullptr) zone_source = first_property(*todo, "DTSTART");
    if (zone_source != nullptr) {
        if (const auto tzid = tzid_parameter(*zone_source)) task.tz = std::string(*tzid);
    }

    // A completed task is done whatever percentage its producer left behind.
    if (task.status == TaskStatus::Completed) {
        task.percent_complete = 100;
    } else {
        const auto percent = read_task_number(*todo, "PERCENT-COMPLETE", 100);
        if (!percent) return std::unexpected(percent.error());
        task.percent_complete = *percent;
    }
    const auto priority = read_task_number(*todo, "PRIORITY", 9);
    if (!priority) return std::unexpected(priority.error());
    task.priority = *priority;

    if (const Property* completed = first_property(*todo, "COMPLETED")) {
        const auto instant = parse_date_time(*completed, TimeZone::utc());
        if (!instant) return std::unexpected(instant.error());
        task.completed_at = *instant;
    }
    return task;
}

}  // namespace quorvane::ical::task
