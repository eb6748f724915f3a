#pragma once
// Mail server addresses as account settings give them, and the ordered endpoints to try for one
// protocol. Pure: no network traffic, only validation and normalisation. Every error text here is
// what the user sees when a typed server address is wrong.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/provider_error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::mailconn::connection {

enum class Security {
    ImplicitTls,  // TLS from the first byte: "imaps", "pop3s", "smtps"
    StartTls,     // upgraded by the protocol's own STARTTLS first: "imap+starttls", ...
    Plain,        // no encryption: "imap", "pop3", "smtp"
};

struct Endpoint {
    // URL form: as written in the URL; host form: normalised (lower case, xn-- labels, dotted IPv4).
    // An IPv6 address is held without brackets. Never empty.
    std::string host;
    std::uint16_t port = 0;
    Security security = Security::ImplicitTls;

    // Scheme, "://", host (bracketed when it holds a colon), ":" and the port, always written.
    [[nodiscard]] std::string url(std::string_view protocol) const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct ConnectionPlans {
    std::vector<Endpoint> endpoints;  // in the order to try; never empty
    bool allow_unencrypted = false;
    friend bool operator==(const ConnectionPlans&, const ConnectionPlans&) = default;
};

// One server URL for `protocol` ("imap", "pop3" or "smtp").
[[nodiscard]] std::expected<Endpoint, contracts::ProviderError> endpoint(std::string_view url,
                                                                         std::string_view protocol);

// The endpoints to try for `protocol`, from "{protocol}_host" (host form, wins) or "{protocol}_url".
// Plain candidates of the host form are included whatever the switch says: every caller refuses a
// plain endpoint itself when unencrypted connections are not allowed.
[[nodiscard]] std::expected<ConnectionPlans, contracts::ProviderError> plans(
    const contracts::AccountSettings& settings, std::string_view protocol);

}  // namespace quorvane::mailconn::connection

namespace quorvane::mailconn {

// True only for the exact text "true": a typo or a missing key keeps the safe default.
[[nodiscard]] bool setting_enabled(const std::optional<std::string>& value);

}  // namespace quorvane::mailconn
