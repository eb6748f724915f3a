#pragma once
// Protocol probes of server detection: a candidate server counts only once it has answered like a
// secure mail server. A probe connects, secures the connection (implicit TLS or STARTTLS) and runs one
// short exchange: IMAP CAPABILITY; POP3 greeting, STLS and QUIT; SMTP greeting, EHLO and a password
// mechanism. It never signs in and never sends a user name or password, and plaintext candidates are
// refused before any connection.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/detect/discovery_dns.hpp>
#include <quorvane/tls/reach.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvane::detect::discovery_probe {

inline constexpr std::size_t max_hosts = 6;
inline constexpr std::size_t max_candidates = 64;
inline constexpr std::size_t probes_in_flight = 16;
inline constexpr std::chrono::seconds probe_limit{3};
// Every byte an IMAP or SMTP probe reads counts against this; a server that talks on and on fails.
inline constexpr std::size_t read_budget = 131072;
inline constexpr std::size_t pop3_line_limit = 8192;

// Probes reach their servers as `reach` says: certificates must chain to its trust anchors, waits are
// measured on its clock, and a host override (tests only; the host compared without regard to ASCII
// case) sends a host and port elsewhere while the certificate is still checked against the host. Its
// time-outs are not read: the probe limit above applies.

// The standard ports of the first 6 hosts, in the seven groups of discovery_dns::services.
[[nodiscard]] discovery_dns::Groups standard_candidates(const std::vector<std::string>& hosts);

// The candidates whose probe succeeded within 3 seconds of its start; 16 probes at a time. More than
// 64 candidates: nothing is probed. Never fails.
[[nodiscard]] asio::awaitable<std::set<std::string>> usable(std::vector<std::string> urls, tls::Reach reach);

// One candidate, without a time limit of its own.
[[nodiscard]] asio::awaitable<std::expected<void, contracts::ProviderError>> probe(std::string url,
                                                                                   tls::Reach reach);

}  // namespace quorvane::detect::discovery_probe
