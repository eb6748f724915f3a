#pragma once
// SRV and MX queries over c-ares, driven by the asio runtime: each query owns a c-ares channel whose
// sockets are watched with asio waits and whose time-outs run on an asio timer, so a query costs no
// thread. The server list is a value the caller passes in; tests point it at a DNS server on loopback.
//
// Outcomes, told apart on purpose:
//   - records:            the name has records of the type (ordered, see records.hpp);
//   - an empty list:      the name exists but has no records of that type (NOERROR with no answer);
//   - Code::no_such_name: the name does not exist (NXDOMAIN);
//   - any other DnsError: no usable answer (time-out, server failure, ...).

#include <quorvane/dns/error.hpp>
#include <quorvane/dns/records.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace quorvane::dns {

struct ResolverOptions {
    // Servers asked in turn; empty: the system's configuration (/etc/resolv.conf, with c-ares's
    // default of 127.0.0.1:53 when that file is missing). The next server is asked only when one
    // does not answer or cannot be reached; a server's SERVFAIL or REFUSED ends the query with
    // Code::server_failure.
    std::vector<asio::ip::udp::endpoint> servers;
    // How long one attempt waits for one server. c-ares doubles it for each further round over the
    // server list, so with one attempt the whole query waits at most this long per server. At least
    // 1 ms.
    std::chrono::milliseconds timeout{2000};
    // Rounds over the server list before the query gives up with Code::timed_out (at least 1).
    int attempts = 1;

    friend bool operator==(const ResolverOptions&, const ResolverOptions&) = default;
};

// SRV records of `name` (for example "_imaps._tcp.example.com"), lowest priority first, answer order
// kept among equal priorities (sort_srv_by_priority). The "service not available" record is returned
// as it is.
[[nodiscard]] asio::awaitable<std::expected<std::vector<SrvRecord>, DnsError>> query_srv(
    std::string name, ResolverOptions options = {});

// MX records of `name`, lowest preference first, answer order kept among equals. A null MX is
// returned as it is.
[[nodiscard]] asio::awaitable<std::expected<std::vector<MxRecord>, DnsError>> query_mx(
    std::string name, ResolverOptions options = {});

}  // namespace quorvane::dns
