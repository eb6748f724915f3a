#include "quorvane/core/image_network.hpp"

#include <asio/this_coro.hpp>

#include <utility>

#include "quorvane/dns/system_resolver.hpp"
#include "quorvane/http/client.hpp"
#include "quorvane/runtime/timeout.hpp"

namespace quorvane::core::images {

CoreError image_download_error() {
    return CoreError{.code = std::string(image_download_code),
                     .message = std::string(image_download_message),
                     .retryable = false};
}

PublicNetwork::PublicNetwork(PublicNetworkOptions options) : options_(std::move(options)) {}

asio::awaitable<std::expected<Addresses, CoreError>> PublicNetwork::resolve(std::string host,
                                                                            std::uint16_t port) {
    const Lookup lookup = options_.lookup ? options_.lookup : Lookup(&dns::resolve_host);
    auto work = lookup(std::move(host), port);
    auto found = co_await rt::with_timeout(options_.resolve_timeout, std::move(work));
    if (!found || !*found) co_return std::unexpected(image_download_error());
    Addresses addresses = std::move(**found);
    if (addresses.size() > max_resolved_addresses) addresses.resize(max_resolved_addresses);
    co_return addresses;
}

asio::awaitable<std::expected<http::Response, CoreError>> PublicNetwork::get(url::Url url,
                                                                             Addresses addresses) {
    // Without a pin the client would resolve the host itself: no addresses, no request. Images come
    // over HTTPS only, whoever calls.
    const url::HostKind kind = url.host().kind;
    const bool has_host =
        kind == url::HostKind::domain || kind == url::HostKind::ipv4 || kind == url::HostKind::ipv6;
    if (url.scheme() != "https" || !has_host || addresses.empty())
        co_return std::unexpected(image_download_error());

    http::Request request{
        .method = "GET",
        .url = url.href(),
        .headers = {{"Accept", std::string(image_accept)}},
        .connect_timeout = options_.connect_timeout,
        .total_timeout = options_.total_timeout,
        .stall_timeout = options_.read_timeout,
        .max_response_bytes = options_.max_body_bytes,
        .follow_redirects = false,
        .trust_anchors = options_.trust_anchors,
    };
    for (const asio::ip::tcp::endpoint& address : addresses)
        request.pinned_addresses.push_back(address.address().to_string());

    // A client of its own for this one request: no connection or name-cache entry of an earlier
    // download, pinned to other addresses, can serve it.
    auto executor = co_await asio::this_coro::executor;
    const http::Client client(executor);
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(image_download_error());
    co_return std::move(*response);
}

}  // namespace quorvane::core::images
