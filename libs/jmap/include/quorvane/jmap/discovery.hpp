#pragma once
// Finding the workspace server of an e-mail address: the discovery GET that follows redirects itself
// and checks every hop, the probe of a candidate JMAP session URL, the JSON reading of an answer, the
// mail domain of an address and the autoconfiguration document. The search that combines them (which
// URLs, in which order, under which time-outs) is the core's.

#include "quorvane/jmap/transport.hpp"

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/url/url.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::jmap::discovery {

// A redirect allowance of 5: at most 6 requests in all.
inline constexpr int max_redirects = 5;
inline constexpr std::string_view colour = "#2f6db5";

// One discovery GET with "Accept: application/json", following up to five redirects (any 3xx, 304
// included) to https URLs only. The first answer outside 3xx is given, whatever its status.
[[nodiscard]] asio::awaitable<std::expected<transport::Answer, ProviderError>> fetch(
    std::shared_ptr<transport::HttpsClient> client, url::Url url);

// The status check and the body (at most 4 MiB) as one JSON value.
[[nodiscard]] std::expected<json::Value, ProviderError> read_json(const transport::Answer& answer,
                                                                  text::Instant now);

struct ProbeResult {
    contracts::AccountSettings settings;
    std::vector<std::string> methods;  // "oauth" or "password"
    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// Whether `url` serves JMAP mail and which sign-in it asks for; nothing (never an error) otherwise.
[[nodiscard]] asio::awaitable<std::optional<ProbeResult>> probe(
    url::Url url, std::string email, std::shared_ptr<transport::HttpsClient> client);

// The normalised mail domain of an address (lower case, international names as "xn--").
[[nodiscard]] std::expected<std::string, ProviderError> email_domain(std::string_view email);

struct AutoconfigResult {
    contracts::AccountSettings settings;
    std::vector<std::string> methods;
    friend bool operator==(const AutoconfigResult&, const AutoconfigResult&) = default;
};
[[nodiscard]] std::expected<AutoconfigResult, ProviderError> parse_autoconfig(const json::Value& document,
                                                                              std::string_view email);

[[nodiscard]] contracts::AccountSettings settings(std::string_view email,
                                                  std::map<std::string, std::string> endpoints);

}  // namespace quorvane::jmap::discovery
