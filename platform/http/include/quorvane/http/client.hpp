#pragma once
// The asynchronous HTTP client: every request of a client runs on one libcurl multi handle driven by
// the asio runtime (curl's sockets are watched by the io_context, its timer is an asio timer), so any
// number of requests share a few threads and their connections are reused between requests.
//
// Copies of a Client share one connection pool; an operation keeps the pool alive until it ends.
// Cancelling the awaiting coroutine through asio (rt::with_timeout, a parallel group) removes the
// request from curl and completes it with ErrorKind::cancelled.

#include <quorvane/http/error.hpp>
#include <quorvane/http/message.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvane::http {

namespace detail {
class Engine;
}

// Receives the lines of a streamed 2xx body as they arrive, terminators removed. Runs on the client's
// own strand inside the transfer, so it must neither block nor throw. Returning false stops reading:
// the request then ends successfully with the response head.
using LineHandler = std::function<bool(std::string_view line)>;

// Receives the head of a streamed 2xx answer (status and headers, empty body) once it is complete,
// before any line and without waiting for the body. Same rules as LineHandler; returning false stops
// the request, which then ends successfully with the head.
using HeadHandler = std::function<bool(const Response& head)>;

class Client {
  public:
    explicit Client(asio::any_io_executor executor);

    // The whole response, its body bounded by Request::max_response_bytes.
    [[nodiscard]] asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

    // For event streams: a 2xx body goes line by line to `on_line` as it arrives (each line bounded by
    // max_response_bytes, the stream as a whole unbounded; an unterminated last line is delivered at
    // the end). The returned response then has an empty body. Any other status comes back whole, as
    // from send(), without calling `on_line`.
    [[nodiscard]] asio::awaitable<std::expected<Response, HttpError>> stream_lines(
        Request request, LineHandler on_line, HeadHandler on_head = {}) const;

  private:
    std::shared_ptr<detail::Engine> engine_;
};

// Refuses a request that must not reach the network: a method that is not a token, a URL that is not
// http(s) or contains control characters or spaces, a header name that is not a token, a header value
// with CR, LF or NUL. Both clients check every request with it before any I/O.
[[nodiscard]] std::expected<void, HttpError> check_request(const Request& request);

}  // namespace quorvane::http
