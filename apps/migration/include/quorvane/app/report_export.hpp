#pragma once
// Saving a run's report where the user chooses. The whole text is built before the dialog opens;
// the file is replaced atomically (a temporary file in the same folder, synced, then renamed), so
// an interrupted save never leaves a half-written report behind.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/app/save_dialog.hpp"

namespace quorvane::app {

namespace texts {
inline constexpr std::string_view report_file_name = "vantrel-migration-report.json";
inline constexpr std::string_view report_filter = "Migration report";
inline constexpr std::string_view dialog_closed = "Save dialog closed";
inline constexpr std::string_view local_report_file = "Choose a local report file";
inline constexpr std::string_view report_worker_stopped = "Report worker stopped";
inline constexpr std::string_view report_not_saved = "Report could not be saved";
}  // namespace texts

// The dialog of the export: the proposed name and the one filter, no title, no folder.
[[nodiscard]] SaveDialogRequest report_dialog_request();

// The local file path of a chosen location: a plain path as it is; a "file" URL whose host is
// empty or "localhost" and whose path is not empty, percent-decoded. Anything else: nullopt.
[[nodiscard]] std::optional<std::filesystem::path> local_path_of(const SaveLocation& location);

// Replaces `path` with `text` atomically. Blocking; false on any failure (the temporary file is
// removed again).
[[nodiscard]] bool write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace quorvane::app
