#pragma once
// TCP and TLS for every mail connection: a TCP connection under one deadline over resolution and
// connecting, and a TLS handshake under its own. Low-level failures become a few fixed
// ProviderError texts; a certificate problem never leads to a plaintext retry, and choosing a
// plain endpoint is always the caller's decision.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/mailconn/endpoint.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/tls/connection.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace quorvane::mailconn::connection {

// What every connection of one provider shares.
struct Transport {
    // The roots every server certificate must chain to; the system store in the product.
    tls::TrustAnchors trust_anchors = tls::TrustAnchors::system();
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
    // Tests only: an address to connect to in place of resolving the endpoint's host, so that a
    // certificate is still checked against the host (a loopback server posing as "imap.test").
    std::string connect_address;
};

// One mail connection: TLS over TCP, or plain TCP. Closed when the last owner drops it.
using MailStream = std::shared_ptr<tls::Connection>;

inline constexpr std::chrono::seconds tcp_connect_limit{15};
inline constexpr std::chrono::seconds tls_handshake_limit{15};

// A line above this is refused by the connection before the protocol reader sees it; it is the
// response reader's own line bound with room for the line end.
inline constexpr std::size_t max_stream_line = 24 * 1024 * 1024 + 2;

// Network "Mail server could not be reached. Check the hostname and your network connection." for
// every resolution or connection failure; "Mail server connection timed out" after 15 s.
[[nodiscard]] asio::awaitable<std::expected<MailStream, contracts::ProviderError>> tcp_connect(
    Endpoint endpoint, Transport transport);

// Checks that the trust anchors can be used: Invalid "Mail TLS configuration is unavailable".
[[nodiscard]] std::expected<void, contracts::ProviderError> tls_config(const tls::TrustAnchors& anchors);

// True for a DNS name or an IP address literal (IPv6 without brackets): what a TLS server name is.
[[nodiscard]] bool is_server_name(std::string_view host);

// Secures `stream` (connected to `host` by tcp_connect) within 15 s. Invalid "Invalid mail TLS
// hostname" before any byte when the host is no server name; Tls "Check the server hostname and
// certificate. Encryption was not disabled." for every certificate problem; Network "Mail TLS
// negotiation failed" or "Mail TLS negotiation timed out" otherwise.
[[nodiscard]] asio::awaitable<std::expected<void, contracts::ProviderError>> tls_connect(MailStream stream,
                                                                                         std::string host,
                                                                                         Transport transport);

}  // namespace quorvane::mailconn::connection
