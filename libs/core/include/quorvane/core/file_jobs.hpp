#pragma once
// The two file jobs: importing message files (".eml", one Internet message each) into a folder of
// Local Folders, and exporting stored messages as one file each into a folder of the file system. Each
// keeps its progress in its own options (job_options.hpp), so that a run that stops part way continues
// where it stopped. The job runner calls the bodies while it holds the core's file-job permit.
//
// Files named by the user are opened without following a final link and without waiting on a FIFO or
// device, and are checked on the open descriptor: a path swapped for a link, a FIFO or a directory
// between the checks is refused, never read or waited on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/bytes.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/store/jobs.hpp"
#include "quorvane/store/store.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::core::jobs {

// The largest message file an import reads.
inline constexpr std::uint64_t max_import_bytes = 104'857'600;

inline constexpr std::string_view only_eml_files = "Only .eml files can be imported in Phase 0";
inline constexpr std::string_view file_unavailable = "Selected file is unavailable";
inline constexpr std::string_view not_regular_path = "Select a regular file, not a link or directory";
inline constexpr std::string_view file_not_opened = "Selected file could not be opened";
inline constexpr std::string_view file_metadata_unavailable = "Selected file metadata is unavailable";
inline constexpr std::string_view not_regular_file = "Select a regular file";
inline constexpr std::string_view file_not_read = "Selected file could not be read";
inline constexpr std::string_view import_worker_stopped = "Import worker stopped";
inline constexpr std::string_view import_not_staged = "Import was not staged";
inline constexpr std::string_view import_has_no_date = "Import has no date";
inline constexpr std::string_view no_target_folder = "Import job has no target folder";
inline constexpr std::string_view local_worker_stopped = "Local worker stopped";

inline constexpr std::string_view choose_export_folder = "Choose an existing export folder";
inline constexpr std::string_view cannot_read_existing_export = "Cannot read existing export";
inline constexpr std::string_view export_differs = "Export file already exists with different content";
inline constexpr std::string_view cannot_create_export = "Cannot create export file";
inline constexpr std::string_view cannot_write_export = "Cannot write export file";
inline constexpr std::string_view export_would_overwrite =
    "Could not finish export without overwriting a file";
inline constexpr std::string_view export_worker_stopped = "Export worker stopped";

struct Staged {
    contracts::Fingerprint blob;  // the file's bytes in the blob store, with one reference taken
    text::Instant received_at;    // the file's modification time
};

// Blocking. Checks one selected file, reads it whole (at most max_import_bytes) and stores its bytes as
// a blob. Refusals: only_eml_files (by the name alone), file_unavailable, not_regular_path (a link, a
// directory, a FIFO, a device), file_not_opened, file_metadata_unavailable, not_regular_file (the path
// changed after it was checked), TooLarge "Message exceeds the limit of 104857600 bytes" (from the size,
// before anything is read, and again when the file grew), file_not_read; the blob store's errors
// converted. The received time is the modification time, or now when that cannot be represented.
[[nodiscard]] std::expected<Staged, CoreError> stage(const store::Store& store, const std::string& path);

// The file import: stages, imports and records the job's files one after another, each failure
// stored with its file; ends done with the first file's error, or fails the job for the options, the
// target folder or a store write of its own.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> import_files(Core core,
                                                                           store::records::Job job);

// Blocking. Writes `bytes` as "<id>.eml" in `dir` with permission bits 0600, complete or not at all,
// never replacing an existing file; an existing regular file of the same content counts as written.
// An existing name is read only when it is a regular file no larger than `bytes` (a link, a directory
// or a FIFO there: cannot_read_existing_export). Refusals: choose_export_folder,
// cannot_read_existing_export, export_differs, cannot_create_export, cannot_write_export,
// export_would_overwrite; no temporary file is left behind.
[[nodiscard]] std::expected<void, CoreError> export_file(const std::filesystem::path& dir,
                                                         contracts::LocalId id,
                                                         const contracts::Bytes& bytes);

// The file export: writes the job's messages from the first not yet completed one; the first failure
// ends the job, and the stored `completed` says how far it got.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> export_messages(Core core,
                                                                              store::records::Job job);

}  // namespace quorvane::core::jobs
