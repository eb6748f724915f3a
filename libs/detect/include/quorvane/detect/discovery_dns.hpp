#pragma once
// The DNS route of server detection: the SRV records of the seven mail services of a domain and its
// MX hosts, turned into seven groups of endpoint URLs and a list of fallback host names. Nothing here
// reports an error: a failed lookup, a resolver that cannot be made or the time limit only leave
// groups empty, and the fallback hosts are always made from the domain.

#include <quorvane/contracts/account.hpp>
#include <quorvane/dns/records.hpp>
#include <quorvane/runtime/clock.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::detect::discovery {

// Settings proposed for an account, with the user name it is expected to sign in with.
struct AccountProposal {
    contracts::AccountSettings settings;
    std::string username;
    friend bool operator==(const AccountProposal&, const AccountProposal&) = default;
};

}  // namespace quorvane::detect::discovery

namespace quorvane::detect::discovery_dns {

inline constexpr std::string_view colour = "#0078d4";
inline constexpr std::chrono::seconds lookup_limit{4};
inline constexpr std::chrono::seconds query_timeout{2};
inline constexpr std::size_t max_records = 64;
inline constexpr std::size_t max_group_urls = 4;
inline constexpr std::size_t max_mx_entries = 65;
inline constexpr std::size_t max_mx_hosts = 2;
inline constexpr std::size_t group_count = 7;

// One service of the table: its SRV label and the scheme of the URLs it gives. The position in
// `services` is the position of the group in every list of seven groups: 0 to 3 incoming (implicit
// TLS before STARTTLS, IMAP before POP3), 4 to 6 outgoing.
struct Service {
    std::string_view label;
    std::string_view scheme;
};
inline constexpr std::array<Service, group_count> services{{{"_imaps", "imaps"},
                                                            {"_imap", "imap+starttls"},
                                                            {"_pop3s", "pop3s"},
                                                            {"_pop3", "pop3+starttls"},
                                                            {"_submissions", "smtps"},
                                                            {"_smtps", "smtps"},
                                                            {"_submission", "smtp+starttls"}}};

using Groups = std::array<std::vector<std::string>, group_count>;

struct Candidates {
    Groups groups;
    std::vector<std::string> fallback_hosts;
    friend bool operator==(const Candidates&, const Candidates&) = default;
};

// Where the lookups go. Empty servers: the system's configuration.
struct LookupOptions {
    std::vector<asio::ip::udp::endpoint> servers;
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
};

// The seven service lookups and the MX lookup of `domain`, all at once, within 4 seconds. Past the
// limit every group is empty, even those that had answered. Never fails.
[[nodiscard]] asio::awaitable<Candidates> candidates(std::string domain, LookupOptions options = {});

// One service: its SRV records as at most 4 URLs of the service's scheme, in selection order.
[[nodiscard]] asio::awaitable<std::vector<std::string>> service_urls(LookupOptions options, Service service,
                                                                     std::string domain);

// The URLs of one service from its records (already fetched): what service_urls does after the query.
[[nodiscard]] std::vector<std::string> urls_from_records(std::vector<dns::SrvRecord> records,
                                                         std::string_view scheme);

// At most two MX hosts (lowest preference first, lower-cased), then mail., imap. and smtp. of the
// domain and the domain itself; at most 6 names, no duplicates.
[[nodiscard]] std::vector<std::string> fallback_hosts(std::string_view domain, std::vector<dns::MxRecord> mx);

// Settings from the first URL of the first non-empty incoming group the kind admits and of the first
// non-empty outgoing group; nothing when either is missing. `kind` nothing admits IMAP and POP3.
[[nodiscard]] std::optional<discovery::AccountProposal> account_kind(
    std::string_view email, const Groups& groups, std::optional<contracts::AccountKind> kind);

}  // namespace quorvane::detect::discovery_dns
