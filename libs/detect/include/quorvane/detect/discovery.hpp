#pragma once
// Server detection for IMAP and POP3 accounts: the mail domain's published autoconfiguration
// documents (config-v1.1 XML), and `discover`, which combines them with the DNS route and the
// protocol probes and trusts no proposal until its servers have answered. Nothing here reports an
// error: whatever fails contributes nothing, and the caller decides what the user is told. Only
// encrypted endpoints are ever proposed.

#include <quorvane/contracts/account.hpp>
#include <quorvane/detect/discovery_dns.hpp>
#include <quorvane/http/client.hpp>
#include <quorvane/tls/reach.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::detect::discovery {

inline constexpr std::size_t max_document_bytes = 1048576;
inline constexpr std::chrono::seconds request_limit{5};
inline constexpr std::chrono::seconds discover_limit{22};

// Where detection looks. The product takes the defaults; tests point names and ports at loopback
// servers and trust their own CA.
struct Options {
    // DNS servers for the SRV and MX lookups; empty: the system's configuration.
    std::vector<asio::ip::udp::endpoint> dns_servers;
    // Its trust anchors are the roots of the HTTPS autoconfiguration documents; its host overrides
    // (tests only) and its clock serve the documents and the probes alike. Its time-outs are not read.
    tls::Reach reach;
    // Roots for the mail servers the probes reach.
    tls::TrustAnchors mail_trust_anchors = tls::TrustAnchors::system();
};

// One server of a document, as read.
struct Server {
    std::string type;
    std::string hostname;
    std::uint16_t port = 0;
    std::string socket_type;
    std::string username;
    friend bool operator==(const Server&, const Server&) = default;
};

// The three places of a domain's document, in this order.
[[nodiscard]] std::array<std::string, 3> autoconfig_urls(std::string_view domain);

// The endpoint URL of a server: "{type}s" for SSL, "{type}+starttls" for STARTTLS; nothing for any
// other socket type, port 0 or a host that is not a plain DNS name.
[[nodiscard]] std::optional<std::string> server_url(std::string_view type, const Server& server);

// Reads one document and chooses the incoming server the kind admits (nothing: IMAP or POP3), the
// outgoing server and the user name. Nothing for an unusable document.
[[nodiscard]] std::optional<AccountProposal> parse_kind(std::string_view email, std::string_view document,
                                                        std::optional<contracts::AccountKind> kind);

// Fetches one document (5 seconds, no redirects, at most 1 MiB) and reads it.
[[nodiscard]] asio::awaitable<std::optional<AccountProposal>> fetch_config(
    http::Client client, std::string url, std::string email, std::optional<contracts::AccountKind> kind,
    Options options);

// The three documents at once; the first usable one wins and the others are dropped.
[[nodiscard]] asio::awaitable<std::optional<AccountProposal>> find_autoconfig(
    std::string email, std::string domain, std::optional<contracts::AccountKind> kind, Options options);

// Settings for an `Imap` or `Pop3` account whose servers answered, or nothing; within 22 seconds.
[[nodiscard]] asio::awaitable<std::optional<AccountProposal>> discover(std::string email,
                                                                       contracts::AccountKind kind,
                                                                       Options options = {});

}  // namespace quorvane::detect::discovery
