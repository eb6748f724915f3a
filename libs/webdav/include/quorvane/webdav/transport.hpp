#pragma once
// The transport of the CalDAV provider, a configuration of the HTTP provider kit: one request with
// Basic authentication whose redirects are followed by the kit's walker, one hop at a time and never
// off the configured origin; the reading of an answer into its body or a provider error; and the
// download of one resource with its strong ETag. Nothing here keeps state between calls: a Session
// is read-only once built.

#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/http/error.hpp>
#include <quorvane/http/message.hpp>
#include <quorvane/httpkit/redirects.hpp>
#include <quorvane/httpkit/transport.hpp>
#include <quorvane/tls/reach.hpp>
#include <quorvane/url/url.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::webdav {

// Answer bodies are held whole; this bounds each one (inclusive).
inline constexpr std::uint64_t max_response_bytes = 4'194'304;
// Redirects followed for one request; at most max_redirects + 1 requests are sent.
inline constexpr int max_redirects = 3;
// How both DAV clients of the program follow redirects: any 3xx is one, every hop stays https on the
// origin of the first URL (their URL rule, trusted(), words the refusal), and one redirect too many
// fails as soon as it arrives.
inline constexpr httpkit::RedirectRules redirect_rules{.statuses = httpkit::RedirectStatuses::any_3xx,
                                                       .max_redirects = max_redirects,
                                                       .limit_check = httpkit::LimitCheck::on_redirect,
                                                       .scheme = httpkit::SchemeRule::https_only,
                                                       .origin = httpkit::OriginRule::first_only};

// The provider's limits where the caller's tls::Reach sets none: a stalled server must end in a
// failure the caller can retry, not a hung migration.
inline constexpr std::chrono::seconds default_connect_timeout{30};
inline constexpr std::chrono::minutes default_total_timeout{5};

// The transport of one account: `reach` with the provider's limits, no user agent.
[[nodiscard]] httpkit::Transport make_transport(asio::any_io_executor executor, tls::Reach reach = {});

// The connected state of a provider: the configured URL (https, a host, no credentials, query or
// fragment) and the account's password credentials.
struct Session {
    url::Url base;
    std::string username;
    contracts::SecretString password;
    httpkit::Transport transport;
};

using Headers = std::vector<http::Header>;

// A failure of the HTTP client as the provider reports it: Network "CalDAV request timed out" for
// a time-out, "CalDAV connection failed" otherwise; a body over the bound is TooLarge(4194304).
[[nodiscard]] contracts::ProviderError network(const http::HttpError& error);

// Sends `method` to `target` with the Basic credentials of the session, then `headers` in order,
// then `body` when given, and follows redirects (every status 300-399) itself: the same method,
// headers and body again, to the Location resolved against the URL that was redirected, which must
// pass trusted(). At most max_redirects are followed. Answers the first response that is not a
// redirect, whatever its status. A resource's body goes as httpkit::Transfer::large: bounded by its
// speed rather than by the whole-request time-out.
// Failures (Invalid): "CalDAV request left configured origin" (nothing is sent), "Too many CalDAV
// redirects", "CalDAV redirect lacks location", "Invalid CalDAV redirect", trusted()'s texts; and
// network() failures.
[[nodiscard]] asio::awaitable<std::expected<http::Response, contracts::ProviderError>> request(
    std::shared_ptr<const Session> session, std::string method, url::Url target, Headers headers,
    std::optional<std::string> body, httpkit::Transfer transfer = httpkit::Transfer::bounded);

// The error a status outside 200-299 stands for: 401 Auth(SignInRequired), 403
// Auth(PermissionDenied), 404 NotFound, 412 Conflict, any other Invalid "CalDAV server rejected the
// request". nullopt for 200-299.
[[nodiscard]] std::optional<contracts::ProviderError> status_error(int status);

// The body of a 2xx answer, or the error its status stands for; over max_response_bytes TooLarge.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> read_body(http::Response response);

struct Resource {
    std::string text;  // UTF-8
    std::string etag;  // strong, quotes included, exactly as received
    friend bool operator==(const Resource&, const Resource&) = default;
};

// GET of one resource (a large transfer), with If-Match when `expected_etag` is given. Besides
// status_error(): Invalid "CalDAV resource lacks a strong ETag", Conflict when the answer's ETag differs from
// the expected one, Invalid "Calendar resource is not UTF-8".
[[nodiscard]] asio::awaitable<std::expected<Resource, contracts::ProviderError>> fetch(
    std::shared_ptr<const Session> session, url::Url target, std::optional<std::string> expected_etag);

}  // namespace quorvane::webdav
