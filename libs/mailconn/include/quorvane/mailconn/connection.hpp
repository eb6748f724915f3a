#pragma once
// TCP and TLS for every mail connection: a TCP connection under one deadline over resolution and
// connecting, and a TLS handshake under its own. Low-level failures become a few fixed
// ProviderError texts; a certificate problem never leads to a plaintext retry, and choosing a
// plain endpoint is always the caller's decision.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/mailconn/endpoint.hpp>
#include <quorvane/tls/connection.hpp>
#include <quorvane/tls/reach.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace quorvane::mailconn::connection {

// Every connection of one provider is made as its tls::Reach says: certificates must chain to its
// trust anchors (the system store in the product), waits are measured on its clock, and a host
// override for an endpoint's host and port (tests only) sends the connection to another address while
// the certificate is still checked against the host (a loopback server posing as "imap.test"). The
// time limits are the mail connections' own, below; the reach's time-outs are not read.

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
    Endpoint endpoint, tls::Reach reach);

// What a connection to `host`:`port` is made with under `reach`: its trust anchors and clock, and the
// address and port of a host override for them.
[[nodiscard]] tls::ConnectOptions reached(std::string host, std::uint16_t port, const tls::Reach& reach);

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
                                                                                         tls::Reach reach);

}  // namespace quorvane::mailconn::connection
