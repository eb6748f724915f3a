#pragma once
// The options of the two file jobs, kept in the store's `jobs.options_json` column: a file import
// (ImportOptions, one ImportFile per message file) and a file export (ExportOptions). The runner
// decodes them when it resumes a job and encodes them again after every step, so that a job
// interrupted anywhere resumes where it stopped. The runner's steps are not here.
//
// Encoded options are a json::Value: its objects keep their members in ascending byte order, which
// is the order the stored text must have whatever the field order below.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::core::jobs {

// One message file of an import. While the file is staged but not imported, `blob` and
// `received_at` are set and `done` is false; once imported `done` is true and `blob` is absent
// again. The runner works on the first file that is neither done nor failed.
struct ImportFile {
    std::string path;                            // a single Internet message to import
    std::optional<contracts::Fingerprint> blob;  // content digest while staged in the blob store
    std::optional<text::Instant> received_at;    // received time fixed when the file was staged
    bool done = false;                           // its message has been imported
    std::optional<std::string> error;            // the failure that stopped this file
    friend bool operator==(const ImportFile&, const ImportFile&) = default;
};

struct ImportOptions {
    std::vector<ImportFile> files;  // in import order
    friend bool operator==(const ImportOptions&, const ImportOptions&) = default;
};

struct ExportOptions {
    std::vector<contracts::LocalId> ids;  // messages to export, in export order
    std::string dir;                      // directory receiving the exported files
    std::uint64_t completed = 0;          // how many of `ids`, from the first, are exported
    friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
};

// Decoding from the column's parsed value or from its text. The text form also refuses a member
// given twice, which a parsed value can no longer show. Any refusal is "Invalid import job" or
// "Invalid export job" (code "Protocol"): the runner stops before doing anything.
[[nodiscard]] std::expected<ImportOptions, CoreError> decode_import_options(const json::Value& options);
[[nodiscard]] std::expected<ImportOptions, CoreError> decode_import_options_text(
    std::string_view options_json);
[[nodiscard]] std::expected<ExportOptions, CoreError> decode_export_options(const json::Value& options);
[[nodiscard]] std::expected<ExportOptions, CoreError> decode_export_options_text(
    std::string_view options_json);

// Encoding to the value the store writes. A text that is not valid UTF-8 (a path, the directory,
// an error text) has no faithful JSON form and fails with "Cannot encode job", so the stored
// options keep their previous value instead of turning into text no reader accepts.
[[nodiscard]] std::expected<json::Value, CoreError> encode_import_options(const ImportOptions& options);
[[nodiscard]] std::expected<json::Value, CoreError> encode_export_options(const ExportOptions& options);

// The fixed errors of the three failures.
[[nodiscard]] CoreError invalid_import_job();
[[nodiscard]] CoreError invalid_export_job();
[[nodiscard]] CoreError cannot_encode_job();

}  // namespace quorvane::core::jobs

template <>
struct quorvane::json::Codec<quorvane::core::jobs::ImportFile>
    : RecordCodec<quorvane::core::jobs::ImportFile> {
    using ImportFile = quorvane::core::jobs::ImportFile;
    static constexpr std::string_view name = "ImportFile";
    static constexpr auto fields =
        std::tuple{field("path", &ImportFile::path), field("blob", &ImportFile::blob),
                   field("received_at", &ImportFile::received_at), field("done", &ImportFile::done),
                   field("error", &ImportFile::error)};
};

template <>
struct quorvane::json::Codec<quorvane::core::jobs::ImportOptions>
    : RecordCodec<quorvane::core::jobs::ImportOptions> {
    static constexpr std::string_view name = "ImportOptions";
    static constexpr auto fields = std::tuple{field("files", &quorvane::core::jobs::ImportOptions::files)};
};

template <>
struct quorvane::json::Codec<quorvane::core::jobs::ExportOptions>
    : RecordCodec<quorvane::core::jobs::ExportOptions> {
    using ExportOptions = quorvane::core::jobs::ExportOptions;
    static constexpr std::string_view name = "ExportOptions";
    static constexpr auto fields =
        std::tuple{field("ids", &ExportOptions::ids), field("dir", &ExportOptions::dir),
                   field("completed", &ExportOptions::completed)};
};
