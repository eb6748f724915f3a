#include <quorvane/store/content_cache.hpp>

namespace quorvane::store::content_cache {

std::expected<std::uint64_t, StoreError> recover_staging(sqlite::Connection&, const std::filesystem::path&) {
    return 0;
}

}  // namespace quorvane::store::content_cache
