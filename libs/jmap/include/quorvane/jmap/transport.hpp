#pragma once
// The HTTPS layer between the workspace provider and its server, a configuration of the HTTP
// provider kit: the shared client, credentials, the status table, JMAP method errors and network
// failures as the provider reports them, safe resending, bounded body reading, and the two exchanges
// every JMAP operation is built from: one method call on the API URL and one blob download. No state
// of its own: what an account needs travels in its Connection.

#include "quorvane/jmap/session.hpp"

#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/http/client.hpp>
#include <quorvane/http/error.hpp>
#include <quorvane/http/message.hpp>
#include <quorvane/httpkit/transport.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/tls/reach.hpp>
#include <quorvane/xml/tree.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::jmap::transport {

inline constexpr std::string_view user_agent = "Quorvane/0.1";
// JSON answers (method calls, the session resource, upload answers, discovery documents).
inline constexpr std::uint64_t max_json_bytes = 4194304;
// Blob downloads and uploads; also the limit a 413 or a "tooLarge" error reports.
inline constexpr std::uint64_t max_blob_bytes = 104857600;
inline constexpr std::chrono::seconds default_retry_delay{60};
// The longest "ratelimit-policy" value looked into; longer ones are skipped unread.
inline constexpr std::size_t max_policy_bytes = 8192;

// The provider's limits where the reach sets none. The whole-request time-out bounds method calls
// and other small answers; a message or resource body (blob upload and download, DAV resources)
// has the kit's low-speed abort instead (httpkit::Transfer::large).
inline constexpr std::chrono::seconds default_connect_timeout{10};
inline constexpr std::chrono::seconds default_total_timeout{45};

// What the client is built with: how it reaches the server (the product takes the defaults; tests
// trust their own CA and point host names at loopback servers), and the waits between resends.
struct ClientOptions : tls::Reach {
    // The product's are 250 ms and 750 ms.
    std::chrono::milliseconds first_resend_wait{250};
    std::chrono::milliseconds second_resend_wait{750};
};

// The shared HTTPS client of an account (or of one discovery): the kit's transport with the
// provider's user agent and limits. Safe to use from several tasks.
class HttpsClient : public httpkit::Transport {
  public:
    HttpsClient(asio::any_io_executor executor, ClientOptions options);

    // The options as the client uses them: time-outs the caller left unset hold the provider's.
    [[nodiscard]] const ClientOptions& options() const { return options_; }

  private:
    ClientOptions options_;
};

// An answer together with the URL it answers (redirects are never followed, so the one requested).
struct Answer {
    http::Response response;
    std::string url;
};

[[nodiscard]] std::expected<std::shared_ptr<HttpsClient>, ProviderError> client(
    asio::any_io_executor executor, ClientOptions options = {});

[[nodiscard]] std::expected<void, ProviderError> validate_credentials(
    const contracts::Credentials& credentials);
// Sets "authorization" from the credentials (Basic per RFC 7617, Bearer per RFC 6750); None leaves
// the request as it is.
void authenticate(http::Request& request, const contracts::Credentials& credentials);

[[nodiscard]] std::expected<void, ProviderError> check_status(const Answer& answer, text::Instant now);
// A method-level error (RFC 8620 section 3.6.2): the whole call refused. "forbidden" is the account's
// permission for that call, and so the account's own access, as "accountReadOnly" is.
[[nodiscard]] ProviderError method_error(const json::Value& error);
// A SetError: the refusal of one record of a /set or an import (RFC 8620 section 5.3). The types that
// tell something of the record, the server or the account read as method_error reads them
// ("notFound", "tooLarge", "overQuota", "alreadyExists", "stateMismatch", "serverFail",
// "accountReadOnly", ...); any other, "forbidden" and "invalidProperties" among them, is that record's
// own failure and never a sign-in: Invalid "Server refused the <subject>: <type> (<properties>):
// <description>", each part as server_text bounds it and left out when the server gave none.
[[nodiscard]] ProviderError set_error(const json::Value& error, std::string_view subject = "item");
// Whether set_error reads the SetError as the record's own refusal (its Invalid text), not as one of
// the types that tell something else.
[[nodiscard]] bool refusal_of_record(const json::Value& error);
// A text of the server's as it may be shown in an error: valid UTF-8 without control characters, runs of
// white space as one space, at most `max_characters` characters and "..." when cut.
[[nodiscard]] std::string server_text(std::string_view text, std::size_t max_characters);
[[nodiscard]] bool read_only_method(std::string_view method);
[[nodiscard]] ProviderError network(const http::HttpError& failure);
// A failure of a send whose body was bounded by `limit`: the size bound, or network().
[[nodiscard]] ProviderError failure(const http::HttpError& failure, std::uint64_t limit);

// Sends a request: when it is safe to repeat (http::Request::repeatable), a failure to get any answer
// is resent twice, after the two waits, except a TLS failure (or one that resending cannot cure);
// otherwise it is sent once. Any answer is given as it is.
[[nodiscard]] asio::awaitable<std::expected<Answer, http::HttpError>> send_safe(
    std::shared_ptr<HttpsClient> client, http::Request request);
// Sends once.
[[nodiscard]] asio::awaitable<std::expected<Answer, http::HttpError>> send_once(
    std::shared_ptr<HttpsClient> client, http::Request request);

// The status check, then the body, which must not be longer than `limit`.
[[nodiscard]] std::expected<std::string, ProviderError> body(const Answer& answer, std::uint64_t limit,
                                                             text::Instant now);
// The same for an answer the caller is done with: the body is moved out rather than copied, so a
// downloaded message is held once, not twice.
[[nodiscard]] std::expected<std::string, ProviderError> body(Answer&& answer, std::uint64_t limit,
                                                             text::Instant now);
// body() with max_json_bytes, parsed as one JSON value.
[[nodiscard]] std::expected<json::Value, ProviderError> json(const Answer& answer, text::Instant now);

// One account's connection: immutable once built, shared by every request of the account.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Session session, contracts::Credentials credentials, std::shared_ptr<HttpsClient> client)
        : session(std::move(session)), credentials(std::move(credentials)), client(std::move(client)) {}

    // One method call; the arguments object of the server's answer to it.
    [[nodiscard]] asio::awaitable<std::expected<json::Value, ProviderError>> call(
        std::string method, json::Value arguments, std::vector<std::string> capabilities = {}) const;

    // Several method calls in one request, which the server processes one after the other (RFC 8620
    // section 3.6), so a later call sees what an earlier one did and may name a record it created by
    // "#" and its creation id. Each call gets the answer call() would give it alone, in the order
    // asked; the outer error is the request's own (status, transport, a body that is no answer).
    // Resent after a lost answer only when every call is read-only.
    struct Invocation {
        std::string method;
        json::Value arguments;
    };
    using CallResult = std::expected<json::Value, ProviderError>;
    [[nodiscard]] asio::awaitable<std::expected<std::vector<CallResult>, ProviderError>> calls(
        std::vector<Invocation> invocations) const;

    // The blob's bytes, requested as a message file.
    [[nodiscard]] asio::awaitable<std::expected<std::string, ProviderError>> download(
        std::string blob_id, std::optional<std::uint64_t> expected_size) const;

    // The request body of a call, as call() sends it (for tests and the request size check).
    [[nodiscard]] std::expected<std::string, ProviderError> envelope(
        std::string_view method, json::Value arguments, const std::vector<std::string>& capabilities) const;
    // The same for several calls, with the call ids "qv0", "qv1", ... in order.
    [[nodiscard]] std::expected<std::string, ProviderError> envelope(
        std::vector<Invocation> invocations, const std::vector<std::string>& capabilities) const;

    // Contacts and tasks over DAV: the one way an href becomes a URL this account will contact
    // (same origin as the API URL, https, no query, fragment or user information, no encoded
    // separator in the path), and the response pairs of a multistatus body (dav.cpp).
    [[nodiscard]] std::expected<url::Url, ProviderError> dav_url(std::string_view href) const;
    [[nodiscard]] std::expected<std::vector<std::pair<std::string, quorvane::xml::Element>>, ProviderError>
    dav_responses(std::string_view body) const;

    const Session session;
    const contracts::Credentials credentials;
    const std::shared_ptr<HttpsClient> client;
};

}  // namespace quorvane::jmap::transport
