#pragma once
// Exchange Task items and VTODO text. Exchange holds a task's summary, description, importance,
// status, percent complete, start, due and completion dates; everything else a written VTODO holds
// (recurrence rules, alarms, categories) travels in the program's "Canonical" property and is taken
// back from there when the task is read. Recurrence is not converted in either direction. Pure
// functions, no requests.

#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/ical/task.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::ews::tasks {

using contracts::ProviderError;

// A FieldURI and its element; none where the task has no value (no start, no due).
using TaskFields = std::vector<std::pair<std::string_view, std::optional<std::string>>>;

// A task date as Exchange is sent it: a date as midnight UTC ("2024-01-15T00:00:00Z"), an instant
// as RFC 3339 with "+00:00". Invalid "Invalid task date" for a date text that is not YYYY-MM-DD.
[[nodiscard]] std::expected<std::string, ProviderError> exchange_date(const ical::task::TaskDate& date);

// The seven Exchange fields of a VTODO text in the order of Exchange's task schema: Subject, Body,
// Importance, DueDate, PercentComplete, StartDate, Status. Fails as parse_task fails.
[[nodiscard]] std::expected<TaskFields, ProviderError> task_fields(std::string_view text);

// The content of a new Task item: the first three fields, the "Uid" and "Canonical" properties,
// then the other fields that have a value.
[[nodiscard]] std::expected<std::string, ProviderError> create_content(std::string_view text);

// The VTODO text of a Task item read with the program's properties: the lines generated from
// Exchange's fields, then the stored text's other lines.
//   Invalid "Expected an Exchange task"       the element is not a Task
//   Invalid "Invalid Exchange task date"      a date that is not RFC 3339
//   parse_task's refusal of the generated text
[[nodiscard]] std::expected<std::string, ProviderError> vtodo_from_item(const xml::Node& item);

// The lines of a stored VTODO text that Exchange does not hold, as written (folded lines stay
// folded), each ending with CR LF: the lines of the calendar's VTODO up to the END that closes it,
// its sub-components whole (whatever they nest, another VTODO included), without the properties
// generated from Exchange's fields. BEGIN and END count in any letter case, as the reader takes them.
[[nodiscard]] std::string kept_lines(std::string_view stored);

}  // namespace quorvane::ews::tasks
