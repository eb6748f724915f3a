#pragma once
// The operating system's resolver (glibc), for the places that must behave like every other program
// on the machine: host look-ups through getaddrinfo (hosts file, nsswitch, resolv.conf) and SRV
// queries through libresolv. Both block; resolve_host runs on the runtime's blocking pool, while
// query_srv_blocking is meant to be called from a task already on that pool.

#include <quorvane/dns/error.hpp>
#include <quorvane/dns/records.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quorvane::dns {

// The addresses of `host` (IPv4 and IPv6, in the order getaddrinfo prefers), each with `port`. An IP
// address literal (an IPv6 one without brackets) answers at once without a look-up. A lost blocking
// task gives Code::failed "DNS worker stopped".
[[nodiscard]] asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, DnsError>> resolve_host(
    std::string host, std::uint16_t port);

struct SystemResolverOptions {
    // Replaces the nameservers of /etc/resolv.conf when not empty. libresolv keeps IPv4 servers only
    // in its public state, so only IPv4 endpoints are accepted (others give Code::bad_configuration).
    std::vector<asio::ip::udp::endpoint> servers;
    // Overrides of the resolv.conf "timeout" (whole seconds) and "attempts" options when above 0.
    int timeout_seconds = 0;
    int attempts = 0;

    friend bool operator==(const SystemResolverOptions&, const SystemResolverOptions&) = default;
};

// SRV records of `name` asked through libresolv (class IN, an answer of at most 4096 bytes), in the
// answer's order; sort them with records.hpp. Blocks for up to the resolver's time-outs. libresolv
// reports a time-out and a server failure alike; both give Code::server_failure.
[[nodiscard]] std::expected<std::vector<SrvRecord>, DnsError> query_srv_blocking(
    const std::string& name, const SystemResolverOptions& options = {});

}  // namespace quorvane::dns
