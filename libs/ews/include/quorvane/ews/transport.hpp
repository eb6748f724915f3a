#pragma once
// The SOAP transport of an Exchange account: one HTTPS POST per EWS request, on the blocking HTTP
// client of platform/http (libcurl's easy interface, whose NTLM handshake needs one connection kept
// for the whole exchange) run on the runtime's blocking pool. Every HTTP or library failure becomes a
// ProviderError with a text for the user; read-only requests are sent again after a network
// failure, writes never. Throttling is reported with the server's wait, never waited out here.

#include <quorvane/contracts/async.hpp>
#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/http/error.hpp>
#include <quorvane/httpkit/transport.hpp>
#include <quorvane/tls/reach.hpp>
#include <quorvane/url/url.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::ews::transport {

using contracts::ProviderError;

inline constexpr std::chrono::seconds connect_timeout{15};
// Requests whose answers are small; message bodies are bounded by speed instead (httpkit::Transfer).
inline constexpr std::chrono::seconds total_timeout{45};
// The largest answer read: a message of some 90 MiB travels Base64-encoded in its GetItem answer.
inline constexpr std::uint64_t max_body_bytes = 134'217'728;
// Pauses before the second and third attempt of a read-only request.
inline constexpr std::chrono::milliseconds first_pause{250};
inline constexpr std::chrono::milliseconds second_pause{500};
inline constexpr std::chrono::milliseconds default_throttle_delay{30'000};

// The endpoint path every Exchange server serves EWS at.
inline constexpr std::string_view endpoint_path = "/EWS/Exchange.asmx";

class EwsTransport {
  public:
    // Checks the address and the sign-in name and password, without any network access. `reach`
    // gives the trust anchors and host overrides (the system's trust store by default); `max_body`
    // the largest answer read (tests set it small).
    [[nodiscard]] static std::expected<EwsTransport, ProviderError> create(
        std::string url, std::string username, std::string password, tls::Reach reach = {},
        std::uint64_t max_body = max_body_bytes);

    // One POST of `body` on the calling thread (a blocking-pool thread), the answer's body or the
    // error it stands for. Requests of one transport never overlap.
    [[nodiscard]] std::expected<std::string, ProviderError> request_blocking(
        std::string body, bool read_only, httpkit::Transfer transfer = httpkit::Transfer::bounded) const;

    // request_blocking() on the blocking pool; a read-only request that failed with Network is sent
    // again after 250 ms and after 500 ms (three attempts at most). A body that holds a character
    // XML 1.0 forbids is refused (soap::storable) and never sent.
    [[nodiscard]] contracts::Async<std::string> request(
        std::string body, httpkit::Transfer transfer = httpkit::Transfer::bounded) const;

    [[nodiscard]] const url::Url& url() const { return url_; }
    // Bytes of answer bodies delivered over the transport's life, refused and failed ones included.
    [[nodiscard]] std::uint64_t received() const;

    struct Shared;

  private:
    EwsTransport(url::Url url, std::shared_ptr<const httpkit::Settings> settings,
                 std::shared_ptr<Shared> shared, std::uint64_t max_body)
        : url_(std::move(url)),
          settings_(std::move(settings)),
          shared_(std::move(shared)),
          max_body_(max_body) {}
    url::Url url_;
    std::shared_ptr<const httpkit::Settings> settings_;
    std::shared_ptr<Shared> shared_;  // the client behind its lock, the credentials, the counter
    std::uint64_t max_body_ = max_body_bytes;
};

// Whether the SOAP request may be sent twice: its operation (the first element in the messages
// namespace) only reads.
[[nodiscard]] bool read_only_request(std::string_view body);

// The provider error of a failure to get any answer, by the HTTP library's code.
[[nodiscard]] ProviderError curl_error(const http::HttpError& failure);

}  // namespace quorvane::ews::transport
