#pragma once
// The JMAP session resource (RFC 8620 section 2) of a workspace account as every request of the
// account uses it: the account id, the API URL, the three URL templates, the trusted origins, the
// server's limits and the capability objects. Also the endpoint URL check and the template expansion
// that every URL built from a session passes. Fetching the resource is the provider's connect.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/url/url.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::jmap {

using contracts::ProviderError;

namespace capability {
inline constexpr std::string_view core = "urn:ietf:params:jmap:core";
inline constexpr std::string_view mail = "urn:ietf:params:jmap:mail";
inline constexpr std::string_view submission = "urn:ietf:params:jmap:submission";
inline constexpr std::string_view contacts = "urn:ietf:params:jmap:contacts";
inline constexpr std::string_view calendars = "urn:ietf:params:jmap:calendars";
}  // namespace capability

namespace session {

// An invalid-data error carrying `text`: the fixed texts of this component.
[[nodiscard]] ProviderError protocol(std::string_view text);

// An absolute https URL with a host, without user name, password or fragment (a query is allowed).
[[nodiscard]] std::expected<url::Url, ProviderError> https_url(std::string_view text);

// Expands "{name}" parameters (no operators: RFC 6570 level 1 names matched literally), each value
// percent-encoded byte by byte except ASCII letters and digits, then checks the result as an
// https endpoint. Templates come from the server, so their length is bounded.
inline constexpr std::size_t max_template_bytes = 8192;
using Parameters = std::vector<std::pair<std::string_view, std::string_view>>;
[[nodiscard]] std::expected<url::Url, ProviderError> expand_template(std::string_view template_text,
                                                                     const Parameters& parameters);

// The URL's origin must be one of `trusted`: credentials go only where the account was configured.
[[nodiscard]] std::expected<void, ProviderError> check_origin(const std::vector<url::Origin>& trusted,
                                                              const url::Url& url);

// A positive integer member of the core capability object.
[[nodiscard]] std::expected<std::uint64_t, ProviderError> limit(const json::Value& core_capability,
                                                                std::string_view name);

}  // namespace session

// Endpoint keys of AccountSettings whose origins the session trusts besides the session URL's own.
namespace endpoint {
inline constexpr std::string_view jmap_api = "jmap_api";
inline constexpr std::string_view jmap_upload = "jmap_upload";
inline constexpr std::string_view jmap_download = "jmap_download";
inline constexpr std::string_view jmap_events = "jmap_events";
}  // namespace endpoint

// Built only by parse; immutable and shared by every request of one connection.
class Session {
  public:
    // Batches of records by id never exceed this, whatever the server allows.
    static constexpr std::uint64_t max_objects_cap = 200;

    [[nodiscard]] static std::expected<Session, ProviderError> parse(
        const json::Value& resource, const url::Url& session_url, const contracts::AccountSettings& settings);

    [[nodiscard]] bool supports(std::string_view capability) const;
    [[nodiscard]] bool supports_delivery_receipts() const;

    [[nodiscard]] std::expected<url::Url, ProviderError> upload_url() const;
    [[nodiscard]] std::expected<url::Url, ProviderError> download_url(std::string_view blob_id,
                                                                      std::string_view name,
                                                                      std::string_view type) const;
    [[nodiscard]] std::expected<url::Url, ProviderError> event_url() const;

    std::string account_id;  // 1 to 255 bytes
    std::string state;       // at most 4096 bytes
    url::Url api_url;
    std::string upload_template;
    std::string download_template;
    std::string event_template;
    std::vector<url::Origin> trusted_origins;
    std::uint64_t max_size_upload = 1;
    std::uint64_t max_size_request = 1;
    std::uint64_t max_objects_in_get = 1;
    std::uint64_t max_objects_in_set = 1;
    json::Value::Object capabilities;
    json::Value::Object account_capabilities;
    bool read_only = false;

  private:
    explicit Session(url::Url api) : api_url(std::move(api)) {}
};

}  // namespace quorvane::jmap
