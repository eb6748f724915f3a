#pragma once
// Google Tasks and VTODO text. Google keeps a title, notes, a due date without time of day and
// completion; a VTODO that carries more is refused rather than cut down. A task read from Google takes
// the UID written with it through this provider (kept in the state store), else one derived from its
// ids, so that reading it twice, or after a round trip, gives the same UID.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>

#include <expected>
#include <string_view>

namespace quorvane::google::tasks {

using contracts::ProviderError;

// State-store key prefixes of the task service.
inline constexpr std::string_view import_prefix = "task-import:";
inline constexpr std::string_view canonical_prefix = "task-canonical:";
inline constexpr std::string_view checkpoint_prefix = "tasks:";
// The UID of a task never written through this provider: the SHA-256 of its compound id and this.
inline constexpr std::string_view derived_uid_suffix = "@google-tasks";

// The body of a create or update: exactly title, notes, status, due and completed. Failures: those
// of the task reader; Unsupported "Google Tasks supports title, notes, date-only due dates and
// completion", "This task property cannot be represented by Google safely", "Google Tasks due dates
// have no time of day".
[[nodiscard]] std::expected<json::Value, ProviderError> task_body(std::string_view text);

}  // namespace quorvane::google::tasks
