#include "quorvane/core/job_options.hpp"

#include "quorvane/json/codec.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::core::jobs {

namespace {

bool utf8(const std::optional<std::string>& text) {
    return !text || text::is_valid_utf8(*text);
}

template <class T>
std::expected<T, CoreError> decoded(std::expected<T, json::Error> result, CoreError (*refusal)()) {
    // The reader's detailed message is of no use to the user and is dropped.
    if (!result) return std::unexpected(refusal());
    return std::move(*result);
}

}  // namespace

CoreError invalid_import_job() {
    return CoreError::invalid("Invalid import job");
}
CoreError invalid_export_job() {
    return CoreError::invalid("Invalid export job");
}
CoreError cannot_encode_job() {
    return CoreError::invalid("Cannot encode job");
}

std::expected<ImportOptions, CoreError> decode_import_options(const json::Value& options) {
    return decoded(json::from_value<ImportOptions>(options), invalid_import_job);
}

std::expected<ImportOptions, CoreError> decode_import_options_text(std::string_view options_json) {
    return decoded(json::from_text<ImportOptions>(options_json), invalid_import_job);
}

std::expected<ExportOptions, CoreError> decode_export_options(const json::Value& options) {
    return decoded(json::from_value<ExportOptions>(options), invalid_export_job);
}

std::expected<ExportOptions, CoreError> decode_export_options_text(std::string_view options_json) {
    return decoded(json::from_text<ExportOptions>(options_json), invalid_export_job);
}

std::expected<json::Value, CoreError> encode_import_options(const ImportOptions& options) {
    for (const auto& file : options.files) {
        if (!text::is_valid_utf8(file.path) || !utf8(file.error)) return std::unexpected(cannot_encode_job());
    }
    return json::to_value(options);
}

std::expected<json::Value, CoreError> encode_export_options(const ExportOptions& options) {
    if (!text::is_valid_utf8(options.dir)) return std::unexpected(cannot_encode_job());
    return json::to_value(options);
}

}  // namespace quorvane::core::jobs
