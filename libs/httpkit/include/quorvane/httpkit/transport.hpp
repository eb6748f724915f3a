#pragma once
// The transport base of the HTTP providers. A provider configures it with its own fixed values (its
// user agent and default time-outs: a Profile) and with the caller's Reach (trust anchors, host
// overrides, clock, time-outs that override the provider's); the base makes every request of the
// provider from them, so that no provider sets time-outs, trust anchors or overrides by hand.
//
// Settings make requests for either client: the asynchronous Transport below sends them, and a
// transport on the blocking pool (http::BlockingClient) can take the same requests.

#include <quorvane/contracts/credentials.hpp>
#include <quorvane/http/client.hpp>
#include <quorvane/http/error.hpp>
#include <quorvane/http/message.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/tls/reach.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::httpkit {

// What a provider fixes in its own code.
struct Profile {
    // Sent as User-Agent on every request; none when empty.
    std::string user_agent;
    // The provider's limits, taken when the Reach sets none.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds total_timeout{std::chrono::minutes(5)};
};

// How long one request may take.
enum class Transfer {
    // The connect time-out and the whole-request time-out: for answers that are small.
    bounded,
    // The connect time-out and, instead of a total, a low-speed abort: for a message body or an
    // attachment, which on a slow link takes as long as it takes while it keeps moving.
    large,
};

// A large transfer that moves less than this, on average over the window, ends with a time-out.
inline constexpr std::uint32_t large_transfer_bytes_per_second = 1024;
inline constexpr std::chrono::seconds large_transfer_window{60};

// A provider's request settings: immutable, cheap to copy.
class Settings {
  public:
    Settings(tls::Reach reach, Profile profile);

    // A request to `url` with the provider's user agent, the reach's trust anchors and overrides,
    // the time-outs of `transfer`, its answer's body bounded by `max_body`, redirects not followed.
    [[nodiscard]] http::Request request(std::string method, std::string url, std::uint64_t max_body,
                                        Transfer transfer = Transfer::bounded) const;

    [[nodiscard]] const tls::Reach& reach() const { return reach_; }
    // The reach's clock; the system clock when the reach holds none.
    [[nodiscard]] rt::Clock& clock() const { return *clock_; }
    [[nodiscard]] std::chrono::milliseconds connect_timeout() const;
    [[nodiscard]] std::chrono::milliseconds total_timeout() const;

  private:
    tls::Reach reach_;
    Profile profile_;
    std::shared_ptr<rt::Clock> clock_;
};

// The asynchronous transport: the settings and the client their requests go through. Safe to share
// between the tasks of an account; copies share one connection pool.
class Transport : public Settings {
  public:
    Transport(asio::any_io_executor executor, tls::Reach reach, Profile profile);

    [[nodiscard]] asio::awaitable<std::expected<http::Response, http::HttpError>> send(
        http::Request request) const;
    [[nodiscard]] asio::awaitable<std::expected<http::Response, http::HttpError>> stream_lines(
        http::Request request, http::LineHandler on_line, http::HeadHandler on_head = {}) const;

  private:
    http::Client client_;
};

// The Authorization value of a user name and password (Basic, RFC 7617).
[[nodiscard]] std::string basic_authorization(std::string_view user, std::string_view password);
// Adds Authorization for `credentials`: Basic for a password, Bearer (RFC 6750) for a token; None
// leaves the request as it is.
void authorize(http::Request& request, const contracts::Credentials& credentials);

// Whether a failure to get any answer may pass when the request is sent again: the connection
// failed, timed out or broke, or the answer was garbled. Never a TLS or certificate failure, a
// refused request, a size bound or an unknown outcome.
[[nodiscard]] bool worth_resending(const http::HttpError& failure);

// Sends `request`; while no answer came for a reason worth resending, sends it again after each of
// `waits` in turn (so at most waits.size() + 1 times). A request that is not repeatable
// (http::Request::repeatable) is sent once. Any answer is given as it is, whatever its status.
[[nodiscard]] asio::awaitable<std::expected<http::Response, http::HttpError>> send_resending(
    std::shared_ptr<const Transport> transport, http::Request request,
    std::vector<std::chrono::milliseconds> waits);

}  // namespace quorvane::httpkit
