#pragma once
// The content cache's recovery at store opening, in its least form: nothing in the store stages cache
// content yet, so an interrupted run cannot have left staged references behind. The staging, budget
// and eviction of the content cache come with the blob files.

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>

namespace quorvane::store::content_cache {

// The number of staged cache references released (0 when there was nothing to recover).
[[nodiscard]] std::expected<std::uint64_t, StoreError> recover_staging(
    sqlite::Connection& connection, const std::filesystem::path& profile_dir);

}  // namespace quorvane::store::content_cache
