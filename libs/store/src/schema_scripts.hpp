#pragma once
// The fixed SQL of the database's version-1 script and of every upgrade step (private to the schema
// runner). Texts are exact: the schema a database ends with is compared across upgrade paths.

#include <array>
#include <string_view>

#include "quorvane/store/schema.hpp"

namespace quorvane::store::detail {

extern const std::string_view version_1_script;

// Index N holds the statements of step N (2 to the latest); 0 and 1 are empty. Steps 9 and 24 hold the
// rebuild script of `accounts`, which the runner executes with foreign keys switched off.
extern const std::array<std::string_view, schema::latest_version + 1> step_scripts;

// Step 3's recount of every folder of one account (?1) with a virtual Outbox.
extern const std::string_view outbox_recount;

}  // namespace quorvane::store::detail
