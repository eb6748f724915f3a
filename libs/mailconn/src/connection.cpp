#include "quorvane/mailconn/connection.hpp"

#include <quorvane/runtime/timeout.hpp>

#include <asio/ip/address.hpp>

#include <algorithm>

namespace quorvane::mailconn::connection {
namespace {

using contracts::ProviderError;

constexpr std::string_view text_unreachable =
    "Mail server could not be reached. Check the hostname and your network connection.";

}  // namespace

std::expected<void, ProviderError> tls_config(const tls::TrustAnchors& anchors) {
    // A configuration that trusts nothing cannot verify any server.
    if (!anchors.system_store && anchors.extra_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return std::unexpected(ProviderError::invalid("Mail TLS configuration is unavailable"));
    return {};
}

bool is_server_name(std::string_view host) {
    if (host.empty()) return false;
    asio::error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    if (!ec) return true;
    // A DNS name (RFC 1123): labels of letters, digits and hyphens (underscores, which real names
    // carry in practice, too), each 1 to 63 bytes, not starting or ending with a hyphen.
    if (host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        const auto label =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            // One trailing dot (a fully qualified name) is allowed.
            return label.empty() && dot == std::string_view::npos && start == host.size() && start > 0;
        }
        if (!std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
            }))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

tls::ConnectOptions reached(std::string host, std::uint16_t port, const tls::Reach& reach) {
    tls::ConnectOptions options{
        .host = std::move(host), .port = port, .trust_anchors = reach.trust_anchors, .clock = reach.clock};
    if (const auto* o = reach.override_for(options.host, port)) {
        options.connect_address = o->address;
        options.port = o->to_port;
    }
    return options;
}

asio::awaitable<std::expected<MailStream, ProviderError>> tcp_connect(Endpoint endpoint, tls::Reach reach) {
    if (auto config = tls_config(reach.trust_anchors); !config) co_return std::unexpected(config.error());
    tls::ConnectOptions options = reached(endpoint.host, endpoint.port, reach);
    options.security = tls::Security::plain;
    options.connect_timeout = tcp_connect_limit;
    options.max_line = max_stream_line;
    auto connected = co_await tls::Connection::connect(std::move(options));
    if (connected) co_return std::move(*connected);
    switch (connected.error().kind) {
        case tls::TlsErrorKind::timed_out:
            co_return std::unexpected(ProviderError::network("Mail server connection timed out"));
        case tls::TlsErrorKind::trust_anchors:
            co_return std::unexpected(ProviderError::invalid("Mail TLS configuration is unavailable"));
        default:
            co_return std::unexpected(ProviderError::network(std::string(text_unreachable)));
    }
}

asio::awaitable<std::expected<void, ProviderError>> tls_connect(MailStream stream, std::string host,
                                                                tls::Reach reach) {
    if (auto config = tls_config(reach.trust_anchors); !config) co_return std::unexpected(config.error());
    if (!is_server_name(host) || host != stream->host())
        co_return std::unexpected(ProviderError::invalid("Invalid mail TLS hostname"));
    auto handshake = co_await rt::with_timeout(tls_handshake_limit, stream->start_tls(), reach.clock);
    if (!handshake) {
        stream->close();
        co_return std::unexpected(ProviderError::network("Mail TLS negotiation timed out"));
    }
    if (*handshake) co_return std::expected<void, ProviderError>{};
    stream->close();
    const auto& error = handshake->error();
    if (error.is_certificate())
        co_return std::unexpected(
            ProviderError::tls("Check the server hostname and certificate. Encryption was not disabled."));
    if (error.kind == tls::TlsErrorKind::timed_out)
        co_return std::unexpected(ProviderError::network("Mail TLS negotiation timed out"));
    co_return std::unexpected(ProviderError::network("Mail TLS negotiation failed"));
}

}  // namespace quorvane::mailconn::connection
