#pragma once
// Google Tasks and VTODO text. Google keeps a title, notes, a due date without time of day and
// completion; a VTODO that carries more is refused rather than cut down. A task read from Google takes
// the UID written with it through this provider (kept in the state store), else one derived from its
// ids, so that reading it twice, or after a round trip, gives the same UID.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::google::tasks {

using contracts::ProviderError;

// State-store key prefixes of the task service.
inline constexpr std::string_view import_prefix = "task-import:";
inline constexpr std::string_view canonical_prefix = "task-canonical:";
inline constexpr std::string_view checkpoint_prefix = "tasks:";
// The UID of a task never written through this provider: the SHA-256 of its compound id and this.
inline constexpr std::string_view derived_uid_suffix = "@google-tasks";

// That UID: the lower-case hexadecimal SHA-256 of the compound id, then the suffix.
[[nodiscard]] std::string derived_uid(std::string_view compound_id);

// The body of a create or update: exactly title, notes, status, due and completed. Failures: those
// of the task reader; Unsupported "Google Tasks supports title, notes, date-only due dates and
// completion", "This task property cannot be represented by Google safely", "Google Tasks due dates
// have no time of day".
[[nodiscard]] std::expected<json::Value, ProviderError> task_body(std::string_view text);

// The VCALENDAR with one VTODO of a task resource, under `uid`: title, notes, status, percent
// complete, the due date as written in its own offset and the completion time in UTC. Failures:
// Invalid "Invalid Google task date", "Invalid Google task completion date", and the task reader's
// when the text would not read back.
[[nodiscard]] std::expected<std::string, ProviderError> task_text(const json::Value& task,
                                                                  std::string_view uid);

}  // namespace quorvane::google::tasks
