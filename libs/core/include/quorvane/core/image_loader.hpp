#pragma once
// Remote image loading. The core keeps one loader for its whole life; the network side (resolving,
// the public-address checks, fetching) comes with the network work, so this is the loader's shared
// state only: the permits that bound concurrent downloads and its table of entries.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quorvane/runtime/semaphore.hpp"

namespace quorvane::core::images {

class ImageLoader {
  public:
    // Downloads running at once.
    static constexpr std::size_t download_permits = 2;

    // The loader every core starts with.
    [[nodiscard]] static std::shared_ptr<ImageLoader> make_default();

    [[nodiscard]] rt::Semaphore& permits() { return permits_; }
    [[nodiscard]] std::size_t entry_count() const;

  private:
    rt::Semaphore permits_{download_permits};
    mutable std::mutex entries_mutex_;
    std::map<std::string, std::string> entries_;
};

}  // namespace quorvane::core::images
