#pragma once
// The workspace server from DNS: the SRV records of "_jmap._tcp" of a mail domain, in RFC 2782
// selection order, as candidate session URLs. Nothing here fails: a failed lookup, a resolver that
// cannot be made or the time limit give an empty list.

#include <quorvane/dns/records.hpp>
#include <quorvane/runtime/clock.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::jmap::discovery_dns {

inline constexpr std::chrono::seconds lookup_limit{4};
inline constexpr std::chrono::seconds query_timeout{2};
inline constexpr std::size_t max_records = 64;

struct LookupOptions {
    // DNS servers; empty: the system's configuration.
    std::vector<asio::ip::udp::endpoint> servers;
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
};

// "https://{target}:{port}/.well-known/jmap" for each usable record of "_jmap._tcp.{domain}.", in
// selection order, without repeats; within 4 seconds.
[[nodiscard]] asio::awaitable<std::vector<std::string>> session_urls(std::string domain,
                                                                     LookupOptions options = {});

// The candidate URLs of an answer's records; more than 64 records give none.
[[nodiscard]] std::vector<std::string> ordered_urls(std::vector<dns::SrvRecord> records);

}  // namespace quorvane::jmap::discovery_dns
