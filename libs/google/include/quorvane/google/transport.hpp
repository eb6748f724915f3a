#pragma once
// The one way the Google provider reaches Google: four REST services (Gmail, Calendar, People, Tasks)
// over one HTTPS client of the HTTP provider kit. Every request is built and escaped here, carries a
// fresh bearer token from the account's token source, is paced by its Gmail quota cost, and has its
// status and Google's error body mapped to the provider error; lists are paged here with their
// bounds. No operation of the provider touches the HTTP client itself.
//
// Gmail's per-user quota is spent in units per request (mail_units); the transport keeps one
// provider at or below 40 units a second by starting each Gmail request no earlier than the previous
// one's start plus its units times the pacing unit, and holds back every later Gmail request after a
// throttling answer. Nothing is repeated on its own except a read refused once with 401, which goes
// again with a fresh token.

#include "quorvane/google/readers.hpp"

#include <quorvane/contracts/async.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/token_source.hpp>
#include <quorvane/http/message.hpp>
#include <quorvane/httpkit/transport.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/text/instant.hpp>
#include <quorvane/tls/reach.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::google::transport {

enum class ApiService { Gmail, Calendar, People, Tasks };

// Ordered (name, value) pairs of a query.
using Query = std::vector<std::pair<std::string, std::string>>;

// Base paths of the services below their origins; each ends in "/".
inline constexpr std::string_view gmail_base_path = "gmail/v1/users/me/";
inline constexpr std::string_view calendar_base_path = "calendar/v3/";
inline constexpr std::string_view people_base_path = "v1/";
inline constexpr std::string_view tasks_base_path = "tasks/v1/";

inline constexpr std::uint64_t gmail_body_limit = 67108864;
inline constexpr std::uint64_t service_body_limit = 8388608;  // Calendar, People, Tasks
// A 403 body is read only to tell a quota from a refusal; a longer one is a refusal. The bodies of
// other refusals are not read at all.
inline constexpr std::uint64_t error_body_limit = 16384;
inline constexpr std::size_t max_segment_bytes = 4096;
inline constexpr std::size_t max_listed_items = 50000;
inline constexpr std::size_t max_page_tokens = 1000;
// The answers one paged listing reads before it fails with TooLarge: its items stay in memory until
// the last page, and the item and page bounds alone would let 1,001 pages of 64 MiB through.
inline constexpr std::uint64_t max_listing_bytes = 268435456;
inline constexpr std::chrono::milliseconds pacing_unit{25};
inline constexpr std::chrono::seconds default_throttle_delay{30};
inline constexpr std::chrono::seconds min_throttle_delay{1};
inline constexpr std::chrono::seconds max_throttle_delay{3600};
inline constexpr std::chrono::seconds rate_limit_delay{60};
inline constexpr std::chrono::seconds connect_timeout{10};
inline constexpr std::chrono::seconds total_timeout{60};

// "https://host[:port]" of each service, without a path.
struct Origins {
    std::string gmail;
    std::string calendar;
    std::string people;
    std::string tasks;
};
// The hosts Google publishes, as this build was configured with them.
[[nodiscard]] Origins published_origins();

// How a test reaches a scripted server: its origin for every service, trust in the test CA (and a
// clock of its own, through the reach), and a pacing unit short enough that a test of many requests
// does not take minutes.
struct TestOptions {
    Origins origins;
    tls::Reach reach;
    std::chrono::milliseconds pacing_unit = transport::pacing_unit;
    std::uint64_t listing_bytes = max_listing_bytes;
};

// The Gmail quota units of a request (paths relative to the Gmail base path).
[[nodiscard]] std::uint32_t mail_units(std::string_view method, std::span<const std::string> segments);
// Whether any error entry of a 403 body names a quota or rate limit.
[[nodiscard]] bool rate_limited(std::span<const json::Value> errors);
// Whether any error entry of a 403 body says the service is not enabled for the client.
[[nodiscard]] bool access_not_configured(std::span<const json::Value> errors);
// The wait a throttling answer asks for: its first Retry-After in whole seconds (an optional "+"
// and digits), bounded to 1..3600; 30 seconds for any other form, an HTTP date included.
[[nodiscard]] std::chrono::seconds throttle_delay(const http::Response& response);

class Api : public std::enable_shared_from_this<Api> {
  public:
    struct Pages {
        std::vector<json::Value> items;
        std::optional<json::Value> context;  // the last value under the context key
    };

    // Google's published services; Invalid "Could not initialize Google HTTPS" without an executor.
    [[nodiscard]] static std::expected<std::shared_ptr<Api>, ProviderError> create(
        asio::any_io_executor executor, std::shared_ptr<contracts::GoogleTokenSource> tokens);
    // Tests only.
    [[nodiscard]] static std::expected<std::shared_ptr<Api>, ProviderError> create(
        asio::any_io_executor executor, std::shared_ptr<contracts::GoogleTokenSource> tokens,
        TestOptions options);

    // The absolute URL of a request: the service's base, each segment percent-encoded as one
    // segment, then "?" and the form-encoded pairs ("?" even without pairs).
    [[nodiscard]] std::expected<std::string, ProviderError> url(ApiService service,
                                                                std::span<const std::string> segments,
                                                                const Query& query) const;

    // One logical request: pacing, token, at most two attempts, status mapping; the body as JSON
    // (null for an empty body).
    [[nodiscard]] contracts::Async<json::Value> send(std::string method, ApiService service,
                                                     std::vector<std::string> segments, Query query,
                                                     std::optional<json::Value> body,
                                                     std::optional<std::string> if_match);
    [[nodiscard]] contracts::Async<json::Value> request_json(ApiService service,
                                                             std::vector<std::string> segments, Query query);
    [[nodiscard]] contracts::Async<json::Value> request_with_body(std::string method, ApiService service,
                                                                  std::vector<std::string> segments,
                                                                  Query query,
                                                                  std::optional<json::Value> body,
                                                                  std::optional<std::string> if_match);
    // Every page's items under `items_key`, following "nextPageToken"; with a context key, a page
    // whose value under it differs from an earlier page's fails. TooLarge once the pages read hold
    // more than max_listing_bytes.
    [[nodiscard]] contracts::Async<Pages> collect_pages(ApiService service, std::vector<std::string> segments,
                                                        Query query, std::string items_key,
                                                        std::optional<std::string> context_key);
    [[nodiscard]] contracts::Async<std::vector<json::Value>> list_all(ApiService service,
                                                                      std::vector<std::string> segments,
                                                                      Query query, std::string items_key);
    [[nodiscard]] contracts::Async<void> authorize_permanent_deletion();
    // Moves the start of the next Gmail request to at least now + delay.
    [[nodiscard]] asio::awaitable<void> delay_requests(std::chrono::nanoseconds delay);

    // The wall-clock time of the reach's clock (search windows are measured from it).
    [[nodiscard]] text::Instant now() const { return client_->clock().now(); }

    // Response-body bytes of successful requests so far.
    [[nodiscard]] std::uint64_t received() const noexcept { return received_.load(); }

    Api(std::shared_ptr<const httpkit::Transport> client,
        std::shared_ptr<contracts::GoogleTokenSource> tokens, Origins origins, std::chrono::milliseconds unit,
        std::uint64_t listing_bytes = max_listing_bytes);

  private:
    struct Attempt;
    // An answer's JSON and the size of the body it was read from.
    struct Read {
        json::Value value;
        std::uint64_t bytes = 0;
    };
    [[nodiscard]] contracts::Async<Read> exchange(std::string method, ApiService service,
                                                  std::vector<std::string> segments, Query query,
                                                  std::optional<json::Value> body,
                                                  std::optional<std::string> if_match);
    [[nodiscard]] asio::awaitable<void> pace(std::uint32_t units);
    [[nodiscard]] contracts::Async<Read> forbidden(ApiService service, http::Response response);
    [[nodiscard]] contracts::Async<Read> throttled(ApiService service, std::chrono::seconds delay);

    std::shared_ptr<const httpkit::Transport> client_;
    std::shared_ptr<contracts::GoogleTokenSource> tokens_;
    Origins origins_;
    std::chrono::milliseconds unit_;
    std::uint64_t listing_bytes_;
    rt::AsyncMutex pacing_lock_;
    std::chrono::steady_clock::time_point next_start_;  // under pacing_lock_
    std::atomic<std::uint64_t> received_{0};
};

}  // namespace quorvane::google::transport
