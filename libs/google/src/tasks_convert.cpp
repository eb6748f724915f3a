// Google task resources and VTODO text, both ways.

#include "quorvane/google/readers.hpp"
#include "quorvane/google/task_convert.hpp"

#include <quorvane/ical/date_time.hpp>
#include <quorvane/ical/reader.hpp>
#include <quorvane/ical/task.hpp>
#include <quorvane/text/instant.hpp>
#include <quorvane/text/sha256.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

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

std::string derived_uid(std::string_view compound_id) {
    return text::to_hex_lower(text::sha256(compound_id)) + std::string(derived_uid_suffix);
}

std::expected<json::Value, ProviderError> task_body(std::string_view text) {
    auto task = ical::task::parse_task(text);
    if (!task) return std::unexpected(std::move(task.error()));
    using ical::task::TaskStatus;
    const bool completed = task->status == TaskStatus::Completed;
    // Google holds a percentage only through the status: a task that is not completed comes back at
    // 0 percent, so one not completed at 100 percent cannot be held.
    const bool fits = !task->start && task->priority == 0 && task->status != TaskStatus::InProgress &&
                      task->status != TaskStatus::Cancelled && (completed || task->percent_complete == 0) &&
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

std::expected<std::string, ProviderError> task_text(const json::Value& task, std::string_view uid) {
    const bool completed = google::text(task, "status") == "completed";
    std::vector<std::string> lines;
    lines.push_back("UID:" + escape(uid));
    lines.push_back("SUMMARY:" + escape(google::text(task, "title")));
    lines.push_back("DESCRIPTION:" + escape(google::text(task, "notes")));
    lines.push_back(completed ? "STATUS:COMPLETED" : "STATUS:NEEDS-ACTION");
    lines.push_back(completed ? "PERCENT-COMPLETE:100" : "PERCENT-COMPLETE:0");
    if (const json::Value* due = task.find("due"); due != nullptr && due->as_string() != nullptr) {
        const std::string& written = *due->as_string();
        // The date as written, in the value's own offset: a task due "on the 9th" stays on the 9th.
        if (!text::parse_rfc3339(written)) return std::unexpected(invalid("Invalid Google task date"));
        lines.push_back("DUE;VALUE=DATE:" + written.substr(0, 4) + written.substr(5, 2) +
                        written.substr(8, 2));
    }
    if (const json::Value* done = task.find("completed"); done != nullptr && done->as_string() != nullptr) {
        const auto instant = text::parse_rfc3339(*done->as_string());
        if (!instant) return std::unexpected(invalid("Invalid Google task completion date"));
        lines.push_back("COMPLETED:" + ical::format_local_date_time(instant->unix_seconds()) + "Z");
    }
    std::string vtodo = canonical(lines, "VTODO");
    auto readable = ical::task::parse_task(vtodo);
    if (!readable) return std::unexpected(std::move(readable.error()));
    return vtodo;
}

}  // namespace quorvane::google::tasks
