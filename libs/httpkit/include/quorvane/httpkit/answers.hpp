#pragma once
// Reading an answer as a provider reports it. Each provider fills a status table with its own kinds
// and texts (a status, or a range of them, to its ProviderError, or to Throttled with the wait the
// answer's Retry-After gives) and names its texts for failures to get any answer; the kit applies
// them the same way for all: the status first, then the body within its bound, then JSON through the
// JSON layer.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/http/error.hpp>
#include <quorvane/http/message.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/text/instant.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::httpkit {

// True when a header value holds only tabs and visible ASCII (0x20-0x7E): the only values read.
[[nodiscard]] bool is_field_text(std::string_view value);

// The delay an answer's Retry-After gives (RFC 9110 section 10.2.3: delay-seconds or an HTTP
// date, read by contracts::provider_retry_after), `fallback` when it gives none that is usable.
[[nodiscard]] contracts::RetryAfter retry_after(const http::Response& response, text::Instant now,
                                                std::chrono::milliseconds fallback);

// A status that means "too many requests, wait": Throttled with the answer's status and the server
// host of the URL it answers, its delay read from Retry-After.
struct Throttle {
    std::chrono::milliseconds fallback_delay{std::chrono::seconds(60)};
    // Tells from the answer whether an upload quota rather than a request rate was hit; never when
    // null.
    bool (*upload_quota)(const http::Response&) = nullptr;
    // A provider whose service documents its own reading of Retry-After (delay-seconds only, say)
    // reads the value with this instead of the shared reading; `value` is absent when the header is
    // missing or holds more than tabs and visible ASCII. Never when null.
    contracts::RetryAfter (*read_delay)(std::optional<std::string_view> value,
                                        std::chrono::milliseconds fallback) = nullptr;
};

// `first` to `last` (inclusive) stand for `error`.
struct StatusRule {
    int first = 0;
    int last = 0;
    std::variant<contracts::ProviderError, Throttle> error;
};
[[nodiscard]] StatusRule on_status(int status, std::variant<contracts::ProviderError, Throttle> error);
[[nodiscard]] StatusRule on_statuses(int first, int last,
                                     std::variant<contracts::ProviderError, Throttle> error);

class StatusTable {
  public:
    // The first rule whose range holds a status decides; a status that no rule holds is
    // `otherwise`. A status from 200 to 299 always passes.
    StatusTable(std::vector<StatusRule> rules, contracts::ProviderError otherwise);

    // Nothing for 2xx, else the error of the answer's status. `url` is the URL it answers (the host
    // of Throttled); `now` dates an HTTP-date Retry-After.
    [[nodiscard]] std::expected<void, contracts::ProviderError> check(const http::Response& response,
                                                                      std::string_view url,
                                                                      text::Instant now) const;

  private:
    std::vector<StatusRule> rules_;
    contracts::ProviderError otherwise_;
};

// The status check, then the body, which must not be longer than `limit` (TooLarge carrying
// `limit`). The client bounds the body while it arrives; this holds the bound for any answer.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> read_body(const StatusTable& statuses,
                                                                             const http::Response& response,
                                                                             std::string_view url,
                                                                             std::uint64_t limit,
                                                                             text::Instant now);
// The same for an answer the caller is done with: the body is moved out rather than copied.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> read_body(const StatusTable& statuses,
                                                                             http::Response&& response,
                                                                             std::string_view url,
                                                                             std::uint64_t limit,
                                                                             text::Instant now);
// read_body(), then the bytes as exactly one JSON value; Invalid `invalid_json` when they are not
// (the reader's own message is not passed on).
[[nodiscard]] std::expected<json::Value, contracts::ProviderError> read_json(
    const StatusTable& statuses, const http::Response& response, std::string_view url, std::uint64_t limit,
    text::Instant now, std::string_view invalid_json);

// The texts a provider reports a failure to get any answer with, as Network. An empty text falls
// back to `other`.
struct NetworkTexts {
    std::string_view other;
    std::string_view timeout;  // the connect or total time-out passed, or the transfer stalled
    std::string_view tls;      // a TLS or certificate failure
    std::string_view connect;  // the server could not be reached
};

// Whether the failure is one of TLS: the handshake, the TLS layer or the certificate.
[[nodiscard]] bool tls_failure(const http::HttpError& failure);
// Network with the text of the failure's kind.
[[nodiscard]] contracts::ProviderError network_error(const http::HttpError& failure,
                                                     const NetworkTexts& texts);
// A failure of a request whose body was bounded by `limit`: TooLarge carrying `limit` for an
// answer over the bound, else network_error().
[[nodiscard]] contracts::ProviderError send_failure(const http::HttpError& failure, const NetworkTexts& texts,
                                                    std::uint64_t limit);

}  // namespace quorvane::httpkit
