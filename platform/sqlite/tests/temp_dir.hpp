#pragma once
// The sqlite tests' name for the shared temporary folder.

#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::sqlite::testing {

using quorvane::testing::TempDir;

}  // namespace quorvane::sqlite::testing
