#pragma once
// Finding the Exchange Web Services endpoint of an address without credentials: candidate URLs from
// the "_autodiscover._tcp" service records and the conventional autodiscover host, each sent one
// unauthenticated GET; the first that answers with an Exchange sign-in challenge (Negotiate, Basic
// or NTLM) is the endpoint. Nothing here fails with an error: unusable input gives nothing, false or
// an empty list.

#include <quorvane/contracts/account.hpp>
#include <quorvane/dns/records.hpp>
#include <quorvane/dns/system_resolver.hpp>
#include <quorvane/tls/reach.hpp>
#include <quorvane/url/url.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ews::discovery {

inline constexpr std::size_t max_dns_candidates = 4;
inline constexpr std::size_t max_records = 64;
inline constexpr std::chrono::seconds request_limit{5};
inline constexpr std::chrono::seconds lookup_limit{4};
inline constexpr std::chrono::seconds query_timeout{2};
inline constexpr std::string_view colour = "#0078d4";

struct Options {
    // DNS servers of both lookups; empty: the system's configuration. The system resolver takes IPv4
    // servers only.
    std::vector<asio::ip::udp::endpoint> dns_servers;
    // The candidates' roots, host overrides (tests only) and the clock of the lookup limit. Its
    // time-outs are not read: request_limit and lookup_limit apply.
    tls::Reach reach;
};

struct Found {
    contracts::AccountSettings settings;
    std::string username;
};

// "https://{host}:{port}/EWS/Exchange.asmx"; nothing for port 0 or a host that is no plain name.
[[nodiscard]] std::optional<url::Url> candidate(std::string_view host, std::uint16_t port);
// Candidates from SRV records: priority ascending, weight descending, answer order among equals; the
// root target and unusable hosts skipped; at most 4.
[[nodiscard]] std::vector<url::Url> candidates_from_records(std::vector<dns::SrvRecord> records);
// "_autodiscover._tcp.{domain}" through the system resolver. Blocks: call it on the blocking pool.
[[nodiscard]] std::vector<url::Url> system_srv_candidates(const std::string& domain,
                                                          const dns::SystemResolverOptions& options = {});
// The same through the asynchronous resolver (2 seconds per query, one attempt).
[[nodiscard]] asio::awaitable<std::vector<url::Url>> srv_candidates(std::string domain, Options options = {});
// Status 401 with a Negotiate, Basic or NTLM challenge among the comma-separated ones.
[[nodiscard]] bool exchange_challenge(std::uint16_t status, std::string_view www_authenticate);
// The endpoint of an address, or nothing.
[[nodiscard]] asio::awaitable<std::optional<Found>> discover(std::string email, Options options = {});

}  // namespace quorvane::ews::discovery
