#pragma once
// Server detection: an e-mail address and an account kind become proposed account settings before
// the user enters a password. Detection only reads DNS, public configuration documents and
// unauthenticated server answers; it never uses a credential and stores nothing. Dropping a call
// abandons every lookup, request and probe it has in flight.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/probe_result.hpp>
#include <quorvane/tls/reach.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::detect {

using contracts::ProbeResult;

// Detection's one error, which the program answers as its command error field for field: a short
// code naming the kind of failure ("DiscoveryNotFound", or "Unsupported" for a refusal worded as a
// provider's not-supported error), the complete sentence for the user, and whether trying again later
// may help.
struct DetectionError {
    std::string code;
    std::string message;
    bool retryable = false;
    friend bool operator==(const DetectionError&, const DetectionError&) = default;
};

template <class T>
using Result = std::expected<T, DetectionError>;

inline constexpr std::chrono::seconds probe_limit{12};
inline constexpr std::chrono::seconds workspace_limit{12};
inline constexpr std::chrono::seconds workspace_document_limit{2};

inline constexpr std::string_view not_found_text =
    "Account settings could not be detected. Enter the incoming and outgoing server hostnames below.";
inline constexpr std::string_view workspace_not_found_text =
    "Het Daderized JMAP-adres is niet automatisch gevonden. Controleer je e-mailadres, probeer opnieuw of "
    "stel "
    "de server handmatig in.";
inline constexpr std::string_view workspace_oauth_text =
    "Deze Daderized-server vereist OAuth-aanmelding. De migrator ondersteunt hier alleen een wachtwoord of "
    "app-wachtwoord.";
inline constexpr std::string_view manual_source_text = "Enter this source server manually";

// The product's base URL of the maker's autoconfiguration service (a build setting; empty when the
// build has none).
[[nodiscard]] std::string_view product_autoconfig_service();

// Where detection looks. The product takes the defaults; tests point every name at loopback.
struct Options {
    // Base URL of the maker's autoconfiguration service ("/v1/autoconfig" is appended); empty: not asked.
    std::string autoconfig_service = std::string(product_autoconfig_service());
    // DNS servers for SRV and MX lookups; empty: the system's configuration.
    std::vector<asio::ip::udp::endpoint> dns_servers;
    // How every server is reached: its trust anchors are the roots of the HTTPS documents and session
    // endpoints; its host overrides (tests only) and its clock serve every step, the mail probes
    // included. Its time-outs are not read: each step has its own limit.
    tls::Reach reach;
    // Roots for the mail servers the probes reach.
    tls::TrustAnchors mail_trust_anchors = tls::TrustAnchors::system();
};

// The one error of a detection that found nothing: "DiscoveryNotFound", retryable.
[[nodiscard]] DetectionError discovery_not_found();

// What a workspace source yields: the settings and the sign-in methods ("password", "oauth").
struct DaderizedDiscovery {
    contracts::AccountSettings settings;
    std::vector<std::string> auth;
};

// Accepted only when password sign-in is possible.
[[nodiscard]] Result<ProbeResult> migration_destination_probe(DaderizedDiscovery discovery);

// The workspace's JMAP session for an address, within 12 seconds: the domain's document, its SRV
// records, its well-known URL, then the maker's service.
[[nodiscard]] asio::awaitable<Result<ProbeResult>> discover_daderized_settings(std::string email,
                                                                               Options options = {});

// The detection method of `kind` for an already trimmed address.
[[nodiscard]] asio::awaitable<Result<ProbeResult>> discover_servers(contracts::AccountKind kind,
                                                                    std::string email, Options options = {});

// The source probe: trims the address, bounds detection by 12 seconds and adds the host entries.
[[nodiscard]] asio::awaitable<Result<ProbeResult>> account_probe_view(contracts::AccountKind kind,
                                                                      std::string email,
                                                                      Options options = {});

// The "{name}_host" entries derived from the "{name}_url" entries; DiscoveryNotFound when one does
// not parse or has no host.
[[nodiscard]] Result<ProbeResult> with_host_entries(ProbeResult result);

}  // namespace quorvane::detect
