#pragma once
// The transport of the CalDAV provider: one request with Basic authentication whose redirects are
// followed here, one hop at a time and never off the configured origin; the reading of an answer
// into its body or a provider error; and the download of one resource with its strong ETag.
// Nothing here keeps state between calls: a Session is read-only once built.

#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/http/client.hpp>
#include <quorvane/http/error.hpp>
#include <quorvane/http/message.hpp>
#include <quorvane/tls/trust_anchors.hpp>
#include <quorvane/url/url.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::webdav {

// Answer bodies are held whole; this bounds each one (inclusive).
inline constexpr std::uint64_t max_response_bytes = 4'194'304;
// Redirects followed for one request; at most max_redirects + 1 requests are sent.
inline constexpr int max_redirects = 3;

// How requests reach the network. The defaults are the product's; tests trust their own CA and
// point host names at loopback servers.
struct ConnectionOptions {
    tls::TrustAnchors trust_anchors = tls::TrustAnchors::system();
    std::vector<http::HostOverride> host_overrides;
    // A stalled server must end in a failure the caller can retry, not a hung migration.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds total_timeout{std::chrono::minutes(5)};
};

// The connected state of a provider: the configured URL (https, a host, no credentials, query or
// fragment) and the account's password credentials.
struct Session {
    url::Url base;
    std::string username;
    contracts::SecretString password;
    http::Client client;
    ConnectionOptions options;
};

using Headers = std::vector<http::Header>;

// A failure of the HTTP client as the provider reports it: Network "CalDAV request timed out" for
// a time-out, "CalDAV connection failed" otherwise; a body over the bound is TooLarge(4194304).
[[nodiscard]] contracts::ProviderError network(const http::HttpError& error);

// Sends `method` to `target` with the Basic credentials of the session, then `headers` in order,
// then `body` when given, and follows redirects (every status 300-399) itself: the same method,
// headers and body again, to the Location resolved against the URL that was redirected, which must
// pass trusted(). Answers the first response that is not a redirect, whatever its status.
// Failures (Invalid): "CalDAV request left configured origin" (nothing is sent), "Too many CalDAV
// redirects", "CalDAV redirect lacks location", "Invalid CalDAV redirect", trusted()'s texts; and
// network() failures.
[[nodiscard]] asio::awaitable<std::expected<http::Response, contracts::ProviderError>> request(
    std::shared_ptr<const Session> session, std::string method, url::Url target, Headers headers,
    std::optional<std::string> body);

// The error a status outside 200-299 stands for: 401 Auth(SignInRequired), 403
// Auth(PermissionDenied), 404 NotFound, 412 Conflict, any other Invalid "CalDAV server rejected the
// request". nullopt for 200-299.
[[nodiscard]] std::optional<contracts::ProviderError> status_error(int status);

// The body of a 2xx answer, or the error its status stands for; over max_response_bytes TooLarge.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> read_body(http::Response response);

// Redirects followed by hand, shared by both DAV clients of the program: each hop is sent by the
// caller's `send` (which sets method, headers, body and credentials), and each Location is
// resolved against the URL that was redirected and must pass the caller's `trust`. The first
// answer outside 300-399 is given, whatever its status, with the URL it answers. More than
// `limit` redirects in a row fail with `too_many`; a missing Location or one that is not visible
// ASCII with `no_location`; one that does not parse with `invalid`. The defaults are the CalDAV
// provider's.
struct RedirectTexts {
    std::string_view too_many = "Too many CalDAV redirects";
    std::string_view no_location = "CalDAV redirect lacks location";
    std::string_view invalid = "Invalid CalDAV redirect";
};
struct Redirected {
    http::Response response;
    url::Url url;
};
using SendHop =
    std::function<asio::awaitable<std::expected<http::Response, contracts::ProviderError>>(url::Url)>;
using TrustHop = std::function<std::expected<url::Url, contracts::ProviderError>(std::string_view href)>;
[[nodiscard]] asio::awaitable<std::expected<Redirected, contracts::ProviderError>> follow_redirects(
    url::Url target, SendHop send, TrustHop trust, RedirectTexts texts = {}, int limit = max_redirects);

// True when the header value holds only visible ASCII and tabs.
[[nodiscard]] bool is_header_text(std::string_view value);

struct Resource {
    std::string text;  // UTF-8
    std::string etag;  // strong, quotes included, exactly as received
    friend bool operator==(const Resource&, const Resource&) = default;
};

// GET of one resource, with If-Match when `expected_etag` is given. Besides status_error(): Invalid
// "CalDAV resource lacks a strong ETag", Conflict when the answer's ETag differs from the expected
// one, Invalid "Calendar resource is not UTF-8".
[[nodiscard]] asio::awaitable<std::expected<Resource, contracts::ProviderError>> fetch(
    std::shared_ptr<const Session> session, url::Url target, std::optional<std::string> expected_etag);

}  // namespace quorvane::webdav
