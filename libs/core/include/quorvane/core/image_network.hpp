#pragma once
// The network side of remote image loading, kept behind an interface so that name resolution and HTTP
// can be replaced: `resolve` turns a host name into addresses, and `get` fetches a URL connecting only
// to the addresses its caller passes in, so the caller can judge every address before anything is
// contacted. Which addresses, schemes, types and sizes are acceptable is the loader's business
// (image_loader.hpp); every failure here is the one image download error, the cause is not passed on.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/core/core_error.hpp"
#include "quorvane/dns/error.hpp"
#include "quorvane/http/message.hpp"
#include "quorvane/tls/trust_anchors.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core::images {

inline constexpr std::string_view image_download_code = "ImageDownload";
inline constexpr std::string_view image_download_message =
    "Some images could not be downloaded. Check your connection and try again. Only supported public HTTPS "
    "images within the size limits can be loaded.";

// Code "ImageDownload", not retryable: the one failure of loading an image, whatever went wrong.
[[nodiscard]] CoreError image_download_error();

// Remote images are shown in messages, not archived: 10 MiB holds any reasonable picture at screen
// size, and with two downloads at a time bounds what a hostile server can make us hold.
inline constexpr std::uint64_t max_image_bytes = 10ull * 1024 * 1024;

// A host needs no more addresses than this to be reachable; a longer answer is cut, not refused.
inline constexpr std::size_t max_resolved_addresses = 17;

// The image types the loader accepts, sent as the Accept header.
inline constexpr std::string_view image_accept = "image/png,image/jpeg,image/gif,image/webp";

using Addresses = std::vector<asio::ip::tcp::endpoint>;

class ImageNetwork {
  public:
    virtual ~ImageNetwork() = default;

    // The addresses of `host` (an IP address literal stands for itself), each with `port`.
    [[nodiscard]] virtual asio::awaitable<std::expected<Addresses, CoreError>> resolve(
        std::string host, std::uint16_t port) = 0;

    // One GET of `url` that connects only to `addresses` (their IPs, with the URL's port). A redirect
    // is an answer like any other. The body comes read, up to the implementation's bound.
    [[nodiscard]] virtual asio::awaitable<std::expected<http::Response, CoreError>> get(
        url::Url url, Addresses addresses) = 0;
};

using Lookup = std::function<asio::awaitable<std::expected<Addresses, dns::DnsError>>(std::string host,
                                                                                      std::uint16_t port)>;

struct PublicNetworkOptions {
    std::chrono::nanoseconds resolve_timeout = std::chrono::seconds(4);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
    // Nothing received for this long ends the download.
    std::chrono::seconds read_timeout = std::chrono::seconds(5);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(20);
    // A larger body fails the request instead of being read on.
    std::uint64_t max_body_bytes = max_image_bytes;
    // The system store; tests trust their own CA instead.
    tls::TrustAnchors trust_anchors = tls::TrustAnchors::system();
    // The system resolver (dns::resolve_host) when empty; tests script their own look-up here.
    Lookup lookup;
};

// Resolution by the system resolver and HTTPS by the platform client: no proxy, no redirects
// followed, no retries, the URL's host pinned to the given addresses; plain http is refused.
class PublicNetwork final : public ImageNetwork {
  public:
    explicit PublicNetwork(PublicNetworkOptions options = {});

    [[nodiscard]] asio::awaitable<std::expected<Addresses, CoreError>> resolve(std::string host,
                                                                               std::uint16_t port) override;
    [[nodiscard]] asio::awaitable<std::expected<http::Response, CoreError>> get(url::Url url,
                                                                                Addresses addresses) override;

  private:
    PublicNetworkOptions options_;
};

}  // namespace quorvane::core::images
