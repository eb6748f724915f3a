#include "quorvane/core/image_loader.hpp"

namespace quorvane::core::images {

std::shared_ptr<ImageLoader> ImageLoader::make_default() {
    return std::make_shared<ImageLoader>();
}

std::size_t ImageLoader::entry_count() const {
    std::lock_guard lock(entries_mutex_);
    return entries_.size();
}

}  // namespace quorvane::core::images
