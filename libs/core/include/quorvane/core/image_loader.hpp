#pragma once
// Remote image loading. The core keeps one loader for its whole life. A load takes an https URL and
// answers the image, or the one image download error, by this policy:
//   - only https URLs without user name or password, on every hop;
//   - every address the host resolves to must be public (public_address.hpp), checked before anything
//     is contacted, and the download connects to those addresses only;
//   - redirects are followed here, not by the HTTP client, at most `max_redirects`, each hop resolved
//     and checked again as if it were the first;
//   - only a 200 answer of one of the accepted image types (image_network.hpp), not empty and at most
//     `max_image_bytes`;
//   - `download_permits` downloads at a time; the rest wait their turn.
// Loaded images are kept in a small table by URL, so that the same picture shown twice is fetched once.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quorvane/core/core_error.hpp"
#include "quorvane/core/image_network.hpp"
#include "quorvane/core/public_address.hpp"
#include "quorvane/runtime/semaphore.hpp"

namespace quorvane::core::images {

struct Image {
    std::string content_type;  // one of the accepted types, in lower case
    std::string bytes;
    friend bool operator==(const Image&, const Image&) = default;
};

// Decides which resolved addresses may be contacted.
using AddressFilter = std::function<bool(const asio::ip::address&)>;

class ImageLoader : public std::enable_shared_from_this<ImageLoader> {
  public:
    // Downloads running at once.
    static constexpr std::size_t download_permits = 2;
    // Redirects followed for one image; real image hosts need one or two.
    static constexpr int max_redirects = 5;
    // The table of loaded images holds at most this many bytes of images, and this many images;
    // the oldest go first.
    static constexpr std::uint64_t max_cached_bytes = 16ull * 1024 * 1024;
    static constexpr std::size_t max_cached_images = 32;

    // `accepts` is is_public_address in the product; tests of the whole path over loopback replace it.
    explicit ImageLoader(std::shared_ptr<ImageNetwork> network, AddressFilter accepts = &is_public_address);

    // The loader every core starts with: the public network and the public-address filter.
    [[nodiscard]] static std::shared_ptr<ImageLoader> make_default();

    // The image at `url`, from the table or downloaded.
    [[nodiscard]] asio::awaitable<std::expected<std::shared_ptr<const Image>, CoreError>> load(
        std::string url);

    [[nodiscard]] rt::Semaphore& permits() { return permits_; }
    [[nodiscard]] std::size_t entry_count() const;

  private:
    struct Entry {
        std::shared_ptr<const Image> image;
        std::uint64_t sequence = 0;  // insertion order, for evicting the oldest
    };

    [[nodiscard]] asio::awaitable<std::expected<std::shared_ptr<const Image>, CoreError>> download(
        url::Url url);
    [[nodiscard]] std::shared_ptr<const Image> cached(const std::string& url) const;
    void remember(const std::string& url, std::shared_ptr<const Image> image);

    std::shared_ptr<ImageNetwork> network_;
    AddressFilter accepts_;
    rt::Semaphore permits_{download_permits};
    mutable std::mutex entries_mutex_;
    std::map<std::string, Entry> entries_;
    std::uint64_t cached_bytes_ = 0;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace quorvane::core::images
