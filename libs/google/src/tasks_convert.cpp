// Google task resources and VTODO text, both ways.

#include "quorvane/google/readers.hpp"
#include "quorvane/google/task_convert.hpp"

#include <quorvane/ical/reader.hpp>
#include <quorvane/ical/task.hpp>
#include <quorvane/text/instant.hpp>

#include <algorithm>
#include <array>

namespace quorvane::google::tasks {

namespace {

constexpr std::string_view gtask_shape_refusal =
    "Google Tasks supports title, notes, date-only due dates and completion";

constexpr std::array<std::string_view, 17> gtask_kept_properties{
    "BEGIN",   "END",     "VERSION",       "PRODID",           "CALSCALE", "UID",
    "DTSTAMP", "CREATED", "LAST-MODIFIED", "SEQUENCE",         "SUMMARY",  "DESCRIPTION",
    "STATUS",  "DUE",     "COMPLETED",     "PERCENT-COMPLETE", "PRIORITY"};

// Every unfolded line's property name keeps to the list; an empty line has the empty name.
bool gtask_properties_kept(std::string_view text) {
    const std::string unfolded = ical::unfold(text);
    std::string_view rest = unfolded;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view name = line.substr(0, line.find_first_of(":;"));
        if (std::ranges::find(gtask_kept_properties, name) == gtask_kept_properties.end()) return false;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return true;
}

std::string gtask_utc_offset_form(text::Instant instant) {
    std::string written = text::format_rfc3339(instant);
    written.pop_back();  // the "Z"
    return written + "+00:00";
}

}  // namespace

std::expected<json::Value, ProviderError> task_body(std::string_view text) {
    auto task = ical::task::parse_task(text);
    if (!task) return std::unexpected(std::move(task.error()));
    using ical::task::TaskStatus;
    const bool completed = task->status == TaskStatus::Completed;
    const bool fits = !task->start && task->priority == 0 && task->status != TaskStatus::InProgress &&
                      task->status != TaskStatus::Cancelled &&
                      (completed || task->percent_complete == 0 || task->percent_complete == 100) &&
                      text.find("RRULE:") == std::string_view::npos &&
                      text.find("BEGIN:VALARM") == std::string_view::npos;
    if (!fits) return std::unexpected(ProviderError::unsupported(std::string(gtask_shape_refusal)));
    if (!gtask_properties_kept(text))
        return std::unexpected(
            ProviderError::unsupported("This task property cannot be represented by Google safely"));

    json::Value due(nullptr);
    if (task->due) {
        const auto* date = std::get_if<ical::task::TaskDate::Date>(&task->due->value);
        if (date == nullptr)
            return std::unexpected(ProviderError::unsupported("Google Tasks due dates have no time of day"));
        due = json::Value(date->text + "T00:00:00.000Z");
    }
    json::Value completed_at(nullptr);
    if (task->completed_at) completed_at = json::Value(gtask_utc_offset_form(*task->completed_at));
    return json::Value(json::Value::Object{{"title", json::Value(task->title)},
                                           {"notes", json::Value(task->description)},
                                           {"status", json::Value(completed ? "completed" : "needsAction")},
                                           {"due", std::move(due)},
                                           {"completed", std::move(completed_at)}});
}

}  // namespace quorvane::google::tasks
