#pragma once
// The steps the Google Tasks operations share (the operations themselves are members of
// GoogleProvider, in tasks.cpp); the VTODO conversion is task_convert.hpp.

#include "quorvane/google/provider.hpp"
#include "quorvane/google/task_convert.hpp"

#include <quorvane/json/value.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::google::tasks {

// The VCALENDAR with one VTODO of a task resource of `list_id`. Failures: Invalid "Incomplete Google
// response", "Invalid Google task date", "Invalid Google task completion date", the state store's,
// and the task reader's when the text would not read back.
[[nodiscard]] contracts::Async<std::string> task_vtodo(std::shared_ptr<GoogleProvider> provider,
                                                       std::string list_id, json::Value task);

// Every task of a list, completed and hidden ones included, deleted ones not.
[[nodiscard]] contracts::Async<std::vector<json::Value>> list_tasks(std::shared_ptr<GoogleProvider> provider,
                                                                    std::string list_id);

}  // namespace quorvane::google::tasks
