#pragma once
// The loopback receiver of a browser sign-in's redirect (RFC 8252 section 7.3): a very small
// HTTP/1.1 server on the listener the sign-in bound on 127.0.0.1, which takes exactly the expected
// redirect, answers it with a fixed plain-text page and hands the authorization code (or the refusal)
// to the sign-in. Google's and Microsoft's receivers (google_oauth_callback.hpp,
// microsoft_callback.hpp) are this one with their own redirect, page and code rule.
//
// Everything else that reaches the port (a favicon request, a reload, a scanner, a forged callback
// with another state) is answered "400 Bad Request" and the receiver goes on waiting, so it can
// neither end nor hijack the sign-in. Connections are read side by side, each within its own
// deadlines, so idle ones (another local process, a browser's preconnects) cannot hold the redirect
// back; none is kept alive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quorvane/core/loopback_request.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core::loopback {

// What one sign-in's receiver expects and answers.
struct Receiver {
    url::Url redirect;           // the loopback redirect URI, with its port written out
    std::string expected_state;  // the `state` the authorization request carried
    std::string_view code_page;  // the body of the 200 answer to a code or a refusal
    CodeRule is_code = nullptr;
    std::shared_ptr<rt::Clock> clock = rt::default_clock();  // measures the per-connection deadlines
};

// A request is read in pieces of at most this many bytes, up to max_request_size in all.
inline constexpr std::size_t read_chunk_size = 1024;
// A client that connects and sends nothing holds its own connection for at most these two.
inline constexpr std::chrono::seconds read_deadline{2};
inline constexpr std::chrono::seconds write_deadline{1};
// Connections read at once. A browser opens a handful at most (the redirect, a favicon, preconnects);
// the bound keeps a local process that opens many from taking the program's descriptors, and a
// connection beyond it waits in the listen queue until one of these has been answered, at most the
// two deadlines above.
inline constexpr std::size_t max_connections = 64;
// A failed accept for want of descriptors or memory is tried again after this pause.
inline constexpr std::chrono::milliseconds accept_retry_pause{100};

inline constexpr std::string_view invalid_page = "Invalid sign-in callback.";

// Binds a listener on 127.0.0.1 on a port the system chooses.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, std::error_code> bind_listener(
    const asio::any_io_executor& executor);

// A bound listener and the redirect URI that names its port.
struct Listener {
    asio::ip::tcp::acceptor acceptor;
    url::Url redirect;
};

// The redirect URI text of a sign-in for the listener's port.
using RedirectFor = std::string (*)(std::uint16_t port);

enum class ListenFailure : std::uint8_t {
    not_bound,    // bind_listener failed
    no_redirect,  // the port could not be read or the redirect text is not a URL
};

// bind_listener, then `redirect_for` its port.
[[nodiscard]] std::expected<Listener, ListenFailure> listen(const asio::any_io_executor& executor,
                                                            RedirectFor redirect_for);

// IPv4 127.0.0.0/8, or exactly ::1 (an IPv4 address mapped into IPv6 does not count).
[[nodiscard]] bool is_loopback_peer(const asio::ip::address& peer);

// Judges a whole request as read: valid UTF-8; one head ending exactly at the end of the bytes;
// read_head() accepts it, with exactly one Host naming the redirect's host and port; the target
// resolved against the redirect has its origin and path and no fragment; then parse_response.
[[nodiscard]] CallbackResponse judge_request(std::string_view request, const Receiver& receiver);

// The answer's bytes: 200 with `code_page` when accepted, else 400 with invalid_page, as plain text
// that no cache keeps, no referrer leaves and no script runs in.
[[nodiscard]] std::string answer_bytes(bool accepted, std::string_view code_page);

// Reads one request head, chunk by chunk, until the bytes hold an empty line; nullopt when the peer
// closed first, a read failed, or more than max_request_size bytes arrived.
[[nodiscard]] asio::awaitable<std::optional<std::string>> read_request(
    std::shared_ptr<asio::ip::tcp::socket> socket);

struct AcceptFailed {
    friend bool operator==(AcceptFailed, AcceptFailed) = default;
};

// Serves connections on `listener`, up to max_connections side by side, until one carries a Code or
// a Denied verdict, and answers that one before returning it. A foreign peer is closed without a
// byte; every other connection gets its answer within the deadlines. An accept that fails for want of
// descriptors or memory is tried again after accept_retry_pause; any other failed accept ends this
// with AcceptFailed. The listener, and every connection still open, is closed when this returns or is
// cancelled.
[[nodiscard]] asio::awaitable<std::expected<CallbackResponse, AcceptFailed>> receive(
    asio::ip::tcp::acceptor listener, url::Url redirect, std::string expected_state,
    std::string_view code_page, CodeRule is_code, std::shared_ptr<rt::Clock> clock);

}  // namespace quorvane::core::loopback
