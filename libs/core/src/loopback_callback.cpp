#include "quorvane/core/loopback_callback.hpp"

#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quorvane/runtime/notify.hpp"
#include "quorvane/runtime/strand_cancellation.hpp"
#include "quorvane/runtime/timeout.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::core::loopback {

namespace {

using asio::ip::tcp;
using Kind = CallbackResponse::Kind;

CallbackResponse invalid_callback() {
    return CallbackResponse{.kind = Kind::Invalid, .code = {}};
}

asio::awaitable<bool> write_answer(std::shared_ptr<tcp::socket> socket, std::string bytes) {
    auto [error, written] = co_await asio::async_write(*socket, asio::buffer(bytes),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
    co_return !error && written == bytes.size();
}

// Reads, judges and answers one accepted connection.
asio::awaitable<CallbackResponse> serve_connection(std::shared_ptr<tcp::socket> socket, Receiver receiver) {
    auto read = co_await rt::with_timeout(read_deadline, read_request(socket), receiver.clock);
    CallbackResponse verdict = invalid_callback();
    if (read && *read) verdict = judge_request(**read, receiver);
    const bool accepted = verdict.kind != Kind::Invalid;
    auto answer = write_answer(socket, answer_bytes(accepted, receiver.code_page));
    // Whether the answer arrived does not change the verdict.
    (void)co_await rt::with_timeout(write_deadline, std::move(answer), receiver.clock);
    std::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    co_return verdict;
}

// The connections one receiver reads side by side. Touched only on the receiver's strand.
struct Connections {
    explicit Connections(tcp::acceptor acceptor) : listener(std::move(acceptor)) {}

    tcp::acceptor listener;
    std::set<std::shared_ptr<tcp::socket>> open;  // accepted and not yet answered and closed
    std::optional<CallbackResponse> outcome;      // the first Code or Denied, already answered
    rt::Notify ended;                             // a connection was answered and closed
    // The caller's cancellation, carried onto the strand; finished once the receiver has returned.
    rt::StrandCancellation stop;
};

// accept(2) found too few descriptors or too little memory for one more connection: the next accept
// may well succeed once a connection has been closed, here or elsewhere in the program.
bool is_transient(const std::error_code& error) {
    if (error.category() != asio::error::get_system_category()) return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

// Serves one connection beside the others; the first that carries an outcome ends the accepting.
asio::awaitable<void> serve_beside(std::shared_ptr<Connections> connections,
                                   std::shared_ptr<tcp::socket> socket, Receiver receiver) {
    auto verdict = co_await serve_connection(socket, receiver);
    connections->open.erase(socket);
    if (verdict.kind != Kind::Invalid && !connections->outcome) {
        connections->outcome = std::move(verdict);
        std::error_code ignored;
        connections->listener.cancel(ignored);
    }
    connections->ended.notify_one();
}

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Accepts on the receiver's strand until a connection carries an outcome, an accept fails for good,
// or the caller gives up. However it ends, the port is closed and every connection still open with it.
asio::awaitable<std::expected<CallbackResponse, AcceptFailed>> accept_connections(
    std::shared_ptr<Connections> connections, Receiver receiver) {
    // Every wait below is checked for the caller's cancellation by hand, so that nothing is thrown
    // through the sign-in that awaits this.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    auto strand = co_await asio::this_coro::executor;
    struct CloseAll {
        ~CloseAll() {
            // On the strand, before the caller learns the result: a cancellation still on its way
            // finds nothing to stop.
            connections->stop.finished = true;
            std::error_code ignored;
            connections->listener.close(ignored);
            for (const auto& socket : std::exchange(connections->open, {}))
                socket->close(ignored);
        }
        std::shared_ptr<Connections> connections;
    } close_all{connections};

    for (;;) {
        if (connections->outcome) co_return *connections->outcome;
        if (connections->open.size() >= max_connections) {
            // The next connection waits in the listen queue until one of these has been answered.
            auto ended = co_await connections->ended.notified();
            if (!ended || cancelled(cancellation)) co_return std::unexpected(AcceptFailed{});
            continue;
        }
        auto socket = std::make_shared<tcp::socket>(strand);
        auto [error] = co_await connections->listener.async_accept(
            *socket, asio::experimental::as_tuple(asio::use_awaitable));
        if (connections->outcome) co_return *connections->outcome;
        if (cancelled(cancellation)) co_return std::unexpected(AcceptFailed{});
        if (error) {
            if (!is_transient(error)) co_return std::unexpected(AcceptFailed{});
            (void)co_await receiver.clock->sleep(accept_retry_pause);
            if (cancelled(cancellation)) co_return std::unexpected(AcceptFailed{});
            continue;
        }
        std::error_code peer_error;
        const auto peer = socket->remote_endpoint(peer_error);
        if (peer_error || !is_loopback_peer(peer.address())) {
            socket->close(peer_error);
            continue;
        }
        connections->open.insert(socket);
        asio::co_spawn(strand, serve_beside(connections, socket, receiver), asio::detached);
    }
}

}  // namespace

std::expected<tcp::acceptor, std::error_code> bind_listener(const asio::any_io_executor& executor) {
    tcp::acceptor listener(executor);
    std::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(endpoint.protocol(), error);
    if (!error) listener.bind(endpoint, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(error);
    return listener;
}

std::expected<Listener, ListenFailure> listen(const asio::any_io_executor& executor,
                                              RedirectFor redirect_for) {
    auto acceptor = bind_listener(executor);
    if (!acceptor) return std::unexpected(ListenFailure::not_bound);
    std::error_code error;
    const auto local = acceptor->local_endpoint(error);
    if (error) return std::unexpected(ListenFailure::no_redirect);
    auto redirect = url::Url::parse(redirect_for(local.port()));
    if (!redirect) return std::unexpected(ListenFailure::no_redirect);
    return Listener{.acceptor = std::move(*acceptor), .redirect = std::move(*redirect)};
}

bool is_loopback_peer(const asio::ip::address& peer) {
    if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
    return peer.is_v6() && peer.to_v6() == asio::ip::address_v6::loopback();
}

CallbackResponse judge_request(std::string_view request, const Receiver& receiver) {
    if (!text::is_valid_utf8(request)) return invalid_callback();
    const auto end = request.find(end_of_head);
    // Nothing may follow the head: no body, no second request in the same read.
    if (end == std::string_view::npos || end + end_of_head.size() != request.size())
        return invalid_callback();
    const auto head = read_head(request.substr(0, end));
    if (!head || !head->host) return invalid_callback();

    const url::Url& redirect = receiver.redirect;
    if (!redirect.port()) return invalid_callback();
    if (*head->host != redirect.host().text + ":" + std::to_string(*redirect.port()))
        return invalid_callback();

    const auto resolved = url::Url::parse(head->target, redirect);
    if (!resolved || !url::same_origin(*resolved, redirect) || resolved->path() != redirect.path() ||
        resolved->fragment()) {
        return invalid_callback();
    }
    return parse_response(*resolved, receiver.expected_state, receiver.is_code);
}

std::string answer_bytes(bool accepted, std::string_view code_page) {
    const std::string_view status = accepted ? "200 OK" : "400 Bad Request";
    const std::string_view body = accepted ? code_page : invalid_page;
    std::string bytes = "HTTP/1.1 " + std::string(status) + "\r\n";
    bytes += "Content-Type: text/plain; charset=utf-8\r\n";
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "Cache-Control: no-store\r\n";
    bytes += "Referrer-Policy: no-referrer\r\n";
    bytes += "Content-Security-Policy: default-src 'none'\r\n";
    bytes += "Connection: close\r\n\r\n";
    bytes += body;
    return bytes;
}

asio::awaitable<std::optional<std::string>> read_request(std::shared_ptr<tcp::socket> socket) {
    HeadGatherer head;
    std::array<char, read_chunk_size> chunk{};
    for (;;) {
        auto [error, read] = co_await socket->async_read_some(
            asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        if (error || read == 0) co_return std::nullopt;
        switch (head.feed(std::string_view(chunk.data(), read))) {
            case HeadGatherer::Step::need_more:
                continue;
            case HeadGatherer::Step::complete:
                co_return head.take();
            case HeadGatherer::Step::too_large:
                co_return std::nullopt;
        }
    }
}

asio::awaitable<std::expected<CallbackResponse, AcceptFailed>> receive(
    tcp::acceptor listener, url::Url redirect, std::string expected_state, std::string_view code_page,
    CodeRule is_code, std::shared_ptr<rt::Clock> clock) {
    Receiver receiver{.redirect = std::move(redirect),
                      .expected_state = std::move(expected_state),
                      .code_page = code_page,
                      .is_code = is_code,
                      .clock = std::move(clock)};
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);  // named apart from the co_await (GCC 12.2)
    auto connections = std::make_shared<Connections>(std::move(listener));
    auto cancellation = co_await asio::this_coro::cancellation_state;
    // Cleared by asio when the accepting below completes and this coroutine resumes.
    if (cancellation.slot().is_connected())
        cancellation.slot().template emplace<rt::ForwardCancellation>(
            std::shared_ptr<rt::StrandCancellation>(connections, &connections->stop), strand);
    auto accepting =
        asio::co_spawn(strand, accept_connections(connections, std::move(receiver)),
                       asio::bind_cancellation_slot(connections->stop.signal.slot(), asio::use_awaitable));
    co_return co_await std::move(accepting);
}

}  // namespace quorvane::core::loopback
