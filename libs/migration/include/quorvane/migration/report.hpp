#pragma once
// A run's report: how the run stands or ended, every failed item with its reason, and the fixed
// note on what a migration covers. Sent to the front end compact, saved to a file indented.

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/migration/error.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/migration/model.hpp"

namespace quorvane::migration {

inline constexpr std::string_view report_scope =
    "Selected collections as enumerated during this run. Source data is retained. Later source changes "
    "require a new migration. Email attachments are included in MIME; standalone Drive files are not "
    "included.";

// The run's view, then its failed items by item key. The two are separate journal reads, so for a
// run that is still active the list and the counters may disagree by the items that changed in
// between. A failing view ends the report before the items are read.
[[nodiscard]] asio::awaitable<std::expected<model::Report, Error>> report_builder(
    journal::JournalHandle journal, std::string run_id);

// The report as the saved file holds it: the members of the compact form in the same order,
// indented by two spaces, one member or element per line.
[[nodiscard]] std::string to_indented_text(const model::Report& report);

// Re-indents a compact JSON text written by this program's JSON writer.
[[nodiscard]] std::string indent_json(std::string_view compact);

}  // namespace quorvane::migration
