/*
 * Runs an HTTP/1.1 server, plain or over TLS, on a thread of its own and answers from tables that
 * a test can change while it runs. listen opens the socket and starts the thread; accept_loop
 * spawns one conversation per connection; serve reads a request, hands it to answer_for and writes
 * the reply as its flags ask. The tables, the log and the connection count are shared between the
 * server thread and the callers under State::mutex. State's destructor joins the thread before it
 * takes the sockets and the TLS context down.
 */
#include "quorvane/testing/fake_http_server.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <quorvane/text/base64.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quorvane::testing {

namespace {

using asio::ip::tcp;
// With this token an awaited operation yields its error code as the first element of a tuple
// instead of throwing, so a conversation ends with a plain co_return when its client goes away.
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// A request head larger than this is not one the clients under test send; the connection is closed.
constexpr std::size_t max_head_bytes = 64 * 1024;

// How often an answer waiting for its gate looks whether it is open.
constexpr std::chrono::milliseconds gate_poll{5};

// Texts of different length compare unequal in std::ranges::equal. The casts matter: std::tolower
// is undefined for a negative char, which a byte above 0x7f may be.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

struct Route {
    FakeHttpServer::Handler handler;
};

// Whether `scope` names `path`: the path itself, a prefix ending in '*', or "*" for every path.
bool in_scope(std::string_view scope, std::string_view path) {
    if (scope.ends_with('*')) return path.starts_with(scope.substr(0, scope.size() - 1));
    return scope == path;
}

// The entry of `scopes` that decides for `path` among those `usable` accepts: the one naming the path
// itself, else the longest prefix; end() when none names it.
template <class Scopes, class Usable>
auto deciding_scope(Scopes& scopes, std::string_view path, Usable usable) {
    auto best = scopes.end();
    for (auto it = scopes.begin(); it != scopes.end(); ++it) {
        if (!in_scope(it->first, path) || !usable(it->second)) continue;
        if (it->first == path) return it;
        if (best == scopes.end() || it->first.size() > best->first.size()) best = it;
    }
    return best;
}

// Ends the connection with RST: a zero linger time makes close() abort it.
template <class Stream>
void reset_connection(Stream& stream) {
    // lowest_layer() reaches the TCP socket of a plain socket and of a TLS stream alike, so TLS is
    // cut off without its closing message. Errors are dropped, since the connection is being given
    // up anyway.
    asio::error_code ec;
    auto& socket = stream.lowest_layer();
    (void)socket.set_option(asio::socket_base::linger(true, 0), ec);
    (void)socket.close(ec);
}

// The request head: request line and header fields (RFC 9112 section 3 and 5).
bool parse_head(std::string_view head, ReceivedRequest& request) {
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at 3
    // and 6, so it is the 2 characters from 4. With a single space the two coincide and the head
    // is refused.
    const auto first = request_line.find(' ');
    const auto second = request_line.rfind(' ');
    if (first == std::string_view::npos || second == first) return false;
    request.method = std::string(request_line.substr(0, first));
    request.target = std::string(request_line.substr(first + 1, second - first - 1));
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        request.headers.push_back(
            FakeHeader{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
    return true;
}

// A request head is text: visible ASCII, spaces, tabs and line ends (RFC 9112 section 2.2).
bool looks_like_http(std::string_view bytes) {
    // A TLS hello begins with the byte 0x16, which is below 0x20 and none of the three control
    // characters let through, so a client speaking TLS to a plain server is noticed at once.
    return std::ranges::all_of(bytes, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u < 0x7f) || u == '\t' || u == '\r' || u == '\n' || u >= 0x80;
    });
}

// The whole text must be a number in `base`: "1a" is 26 in base 16 but gives nothing in base 10.
// Empty text and values too large for std::size_t give nothing as well, through `ec`.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Of several fields with the same name, the first one received is returned.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (same_ignoring_case(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// Either credential is enough when both are set, and a sign-in with neither refuses everyone. The
// value is compared exactly, so the scheme must be spelled "Bearer" or "Basic" with one space
// after it.
bool FakeSignIn::accepts(const ReceivedRequest& request) const {
    const auto header = request.header("authorization");
    if (!header) return false;
    if (bearer && *header == "Bearer " + *bearer) return true;
    if (basic) {
        const std::string pair = basic->first + ":" + basic->second;
        if (*header ==
            "Basic " + text::base64_encode(pair, text::Base64Alphabet::standard, text::Base64Padding::with))
            return true;
    }
    return false;
}

// Everything the running server holds. The members from `routes` to `connections` are shared with
// callers under `mutex`, while `tls` and `port` are set before the thread starts and can be read
// without it.
struct FakeHttpServer::State {
    // Declared before the io_context: the TLS streams of suspended conversations refer to it until
    // the io_context has destroyed them.
    std::optional<asio::ssl::context> tls;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::pair<std::string, std::string>, Route> routes;
    Route fallback;
    // By scope; an empty requirement lets anyone in.
    std::map<std::string, std::optional<FakeSignIn>> sign_ins;
    std::map<std::string, std::deque<FakeFault>> faults;
    // A deque: appending leaves the entries already logged where they are, so a request is moved into
    // the log and answered from there, never copied with its body.
    std::deque<ReceivedRequest> log;
    std::size_t connections = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // stop() lets run() return once the handler under way has finished; after the join nothing
    // else uses the members. The thread is not joinable if listen threw before starting it, for
    // example because the port was taken.
    ~State() {
        io->stop();
        if (thread.joinable()) thread.join();
        acceptor.reset();
        // Destroys the suspended conversations (their sockets close) while the TLS context still exists.
        io.reset();
    }

    // A queued fault first, then the sign-in, then the route.
    FakeReply answer_for(ReceivedRequest received) {
        // Copied out under the lock so that the handler below runs without it. A handler may thus
        // call back into the server, and a route replaced meanwhile does not pull the handler away
        // while it runs.
        Route route;
        std::optional<FakeFault> fault;
        std::optional<FakeSignIn> sign_in;
        const ReceivedRequest* logged = nullptr;
        {
            std::lock_guard lock(mutex);
            logged = &log.emplace_back(std::move(received));
            const ReceivedRequest& request = *logged;
            // Routes and scopes are matched without the query: "/a?b=1" has its '?' at 2 and
            // becomes "/a". Without a '?' the whole target is kept.
            const std::string path = request.target.substr(0, request.target.find('?'));
            auto it = routes.find({request.method, path});
            if (it != routes.end())
                route = it->second;
            else
                route = fallback;
            // The fault leaves its queue here, under the lock, so it serves a single request.
            if (auto queued = deciding_scope(faults, path, [](const auto& q) { return !q.empty(); });
                queued != faults.end()) {
                fault = std::move(queued->second.front());
                queued->second.pop_front();
            }
            if (auto required = deciding_scope(sign_ins, path, [](const auto&) { return true; });
                required != sign_ins.end())
                sign_in = required->second;
        }
        arrived.notify_all();
        // Entries of the log are only ever read once logged, so it is read here without the lock.
        const ReceivedRequest& request = *logged;
        // A fault without a reply of its own just slows the normal answer down: its delay is added
        // to that of whichever reply is chosen.
        const std::chrono::milliseconds delay = fault ? fault->delay : std::chrono::milliseconds(0);
        FakeReply reply;
        if (fault && fault->reply)
            reply = std::move(*fault->reply);
        else if (sign_in && !sign_in->accepts(request))
            reply = sign_in->refusal;
        else if (route.handler)
            reply = route.handler(request);
        else
            reply = FakeReply{.status = 404};
        reply.delay += delay;
        return reply;
    }

    // Accepts until the first error and then ends for good. Conversations are spawned detached, so
    // a delayed or held reply does not keep the next client waiting.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(no_throw);
            if (ec) co_return;
            std::size_t number = 0;
            {
                // Counted before the TLS handshake, so a client that turns the certificate down is
                // a connection too.
                std::lock_guard lock(mutex);
                number = ++connections;
            }
            (void)socket.set_option(tcp::no_delay(true), ec);
            if (tls) {
                asio::co_spawn(*io, serve_tls(std::move(socket), number), asio::detached);
            } else {
                asio::co_spawn(*io, serve_plain(std::move(socket), number), asio::detached);
            }
        }
    }

    // The conversations use the state by pointer: the state outlives them, since its destructor
    // destroys the io_context that holds them.
    asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t number) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw);
        if (ec) co_return;  // the client refused our certificate, or spoke plain HTTP
        co_await serve(stream, number);
    }

    // The socket is a parameter by value, so it lives in this coroutine's frame while serve works
    // on a reference to it. When serve returns the frame goes and the socket closes, which is how
    // a co_return in serve ends the connection.
    asio::awaitable<void> serve_plain(tcp::socket socket, std::size_t number) {
        co_await serve(socket, number);
    }

    // Pauses the conversation; false once the server is stopping.
    asio::awaitable<bool> pause(std::chrono::milliseconds duration) {
        if (duration.count() == 0) co_return true;
        asio::steady_timer timer(*io, duration);
        auto [ec] = co_await timer.async_wait(no_throw);
        co_return !ec;
    }

    // `bytes` is taken by value because the write may be suspended several times: the buffer
    // points into this coroutine's own copy, which lives until the write is done.
    template <class Stream>
    asio::awaitable<bool> send(Stream& stream, std::string bytes) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), no_throw);
        co_return !ec;
    }

    // Carries the whole conversation of one connection: head, body, answer, then round again with
    // whatever is left in `buffer`.
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, std::size_t number) {
        std::string buffer;
        char chunk[16 * 1024];
        const auto fill = [&]() -> asio::awaitable<bool> {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), no_throw);
            if (ec) co_return false;
            buffer.append(chunk, n);
            co_return true;
        };
        for (;;) {
            std::size_t head_end = 0;
            // The buffer is searched before it is read into, because the read for the previous
            // request may already have brought this one.
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (buffer.size() > max_head_bytes) co_return;
                const bool filled = co_await fill();
                if (!filled) co_return;
                // Only the head is looked at: a body (an uploaded message, say) may hold any byte.
                if (!looks_like_http(std::string_view(buffer).substr(0, buffer.find("\r\n\r\n")))) {
                    // What an HTTP server answers to a TLS hello or other binary input.
                    (void)co_await send(
                        stream, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    co_return;
                }
            }
            ReceivedRequest request;
            request.connection = number;
            if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) co_return;
            buffer.erase(0, head_end + 4);

            // A client that sends this header may hold its body back until it hears 100, so
            // waiting for the body without answering would stall both sides.
            if (auto expect = request.header("Expect");
                expect && same_ignoring_case(*expect, "100-continue")) {
                const bool continued = co_await send(stream, "HTTP/1.1 100 Continue\r\n\r\n");
                if (!continued) co_return;
            }
            if (auto length = request.header("Content-Length")) {
                auto size = parse_size(*length, 10);
                if (!size) co_return;
                while (buffer.size() < *size) {
                    const bool filled = co_await fill();
                    if (!filled) co_return;
                }
                // Cut to the stated size: bytes beyond it belong to the next request and stay in
                // the buffer.
                request.body = buffer.substr(0, *size);
                buffer.erase(0, *size);
            } else if (auto coding = request.header("Transfer-Encoding");
                       coding && same_ignoring_case(*coding, "chunked")) {
                // RFC 9112 section 7.1, without extensions or trailers.
                for (;;) {
                    std::size_t line_end = 0;
                    while ((line_end = buffer.find("\r\n")) == std::string::npos) {
                        const bool filled = co_await fill();
                        if (!filled) co_return;
                    }
                    // The size line is hexadecimal. For "5\r\nhello\r\n" line_end is 1, so the
                    // chunk takes 1 + 2 + 5 + 2 = 10 bytes and its data starts at 3.
                    auto size = parse_size(std::string_view(buffer).substr(0, line_end), 16);
                    if (!size) co_return;
                    while (buffer.size() < line_end + 2 + *size + 2) {
                        const bool filled = co_await fill();
                        if (!filled) co_return;
                    }
                    request.body += buffer.substr(line_end + 2, *size);
                    // Size line, data and line end go together, so the next size line is at the
                    // front. The final "0\r\n\r\n" is removed too before the loop stops, which
                    // leaves the buffer at the next request.
                    buffer.erase(0, line_end + 2 + *size + 2);
                    if (*size == 0) break;
                }
            }
            // Has to be read before the request is moved into the log. Without the header the
            // connection stays open, as HTTP/1.1 has it.
            const bool client_closes =
                request.header("Connection")
                    .transform([](const std::string& v) { return same_ignoring_case(v, "close"); })
                    .value_or(false);

            FakeReply reply = answer_for(std::move(request));
            const bool delayed = co_await pause(reply.delay);
            if (!delayed) co_return;
            // Looks again at intervals instead of blocking, since one thread carries all the
            // conversations and a blocked one would stop the rest.
            while (reply.gate && !reply.gate->is_open()) {
                const bool waited = co_await pause(gate_poll);
                if (!waited) co_return;
            }
            if (reply.drop) co_return;
            // Raw bytes stand in for the whole reply, so status, headers and body are not used.
            // The connection ends afterwards, by RST if `reset` is set and the bytes were written.
            if (!reply.raw.empty()) {
                const bool sent = co_await send(stream, reply.raw);
                if (sent && reply.reset) reset_connection(stream);
                co_return;
            }
            if (reply.reset) {
                reset_connection(stream);
                co_return;
            }
            // A body framed by the end of the connection is complete only with the close, so
            // until_close forces it whatever `close` says.
            const bool closing =
                reply.close || client_closes || reply.framing == FakeReply::Framing::until_close;
            std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
            for (const auto& h : reply.headers)
                head += fmt::format("{}: {}\r\n", h.name, h.value);
            // The length covers the fragments sent later too: 3 bytes of body with fragments of 4
            // and 5 are announced as 12.
            std::size_t total = reply.body.size();
            for (const auto& fragment : reply.fragments)
                total += fragment.size();
            if (reply.framing == FakeReply::Framing::length)
                head += fmt::format("Content-Length: {}\r\n", total);
            if (reply.framing == FakeReply::Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
            if (closing) head += "Connection: close\r\n";
            head += "\r\n";

            // A chunk's size is written in hexadecimal, so 26 bytes go out under "1a". With the
            // other framings the fragment is sent unchanged.
            const auto frame = [&reply](const std::string& fragment) {
                if (reply.framing != FakeReply::Framing::chunked) return fragment;
                return fmt::format("{:x}\r\n{}\r\n", fragment.size(), fragment);
            };
            if (!reply.body.empty()) head += frame(reply.body);
            const bool head_sent = co_await send(stream, std::move(head));
            if (!head_sent) co_return;
            for (const auto& fragment : reply.fragments) {
                // The pause comes before an empty fragment too, so such a fragment serves as a
                // longer gap.
                const bool paused = co_await pause(reply.fragment_delay);
                if (!paused) co_return;
                if (fragment.empty()) continue;  // an empty chunk would end a chunked body
                const bool fragment_sent = co_await send(stream, frame(fragment));
                if (!fragment_sent) co_return;
            }
            // Leaves the answer unfinished with the connection open: the closing chunk below is
            // not sent. The wait lasts a day, or until the server is destroyed.
            if (reply.hold) {
                (void)co_await pause(std::chrono::hours(24));
                co_return;
            }
            if (reply.framing == FakeReply::Framing::chunked) {
                const bool ended = co_await send(stream, "0\r\n\r\n");
                if (!ended) co_return;
            }
            if (closing) co_return;
        }
    }
};

namespace {

// The acceptor calls throw on failure, which passes to the caller of start_plain or start_tls
// before any thread exists.
void listen(FakeHttpServer::State& state, std::uint16_t port = 0, const std::string& address = "127.0.0.1") {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    state.acceptor->open(endpoint.protocol());
    state.acceptor->set_option(tcp::acceptor::reuse_address(true));
    state.acceptor->bind(endpoint);
    state.acceptor->listen();
    // Port 0 lets the system choose, so the real number can be read only after bind.
    state.port = state.acceptor->local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the io_context has no
    // work.
    asio::co_spawn(*state.io, state.accept_loop(), asio::detached);
    state.thread = std::thread([io = state.io.get()] { io->run(); });
}

}  // namespace

std::unique_ptr<FakeHttpServer> FakeHttpServer::start_plain() {
    auto state = std::make_unique<State>();
    listen(*state);
    return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(std::move(state)));
}

std::unique_ptr<FakeHttpServer> FakeHttpServer::start_tls(TestCertificate certificate, std::uint16_t port,
                                                          const std::string& address) {
    auto state = std::make_unique<State>();
    // The context must be complete before listen starts the thread, as accept_loop looks at `tls`
    // to choose between TLS and plain conversations.
    state->tls.emplace(asio::ssl::context::tls_server);
    state->tls->use_certificate_chain(asio::buffer(certificate.certificate_pem));
    state->tls->use_private_key(asio::buffer(certificate.private_key_pem), asio::ssl::context::pem);
    listen(*state, port, address);
    return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(std::move(state)));
}

std::unique_ptr<FakeHttpServer> FakeHttpServer::start_tls(const FakeListen& listen) {
    std::vector<std::string> names{"localhost"};
    names.insert(names.end(), listen.names.begin(), listen.names.end());
    std::vector<std::string> addresses{"127.0.0.1"};
    if (listen.address != addresses.front()) addresses.push_back(listen.address);
    return start_tls(TestCa::instance().issue(names, addresses), listen.port, listen.address);
}

FakeHttpServer::FakeHttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeHttpServer::~FakeHttpServer() = default;

std::uint16_t FakeHttpServer::port() const {
    return state_->port;
}

std::string FakeHttpServer::base_url() const {
    return state_->tls ? fmt::format("https://localhost:{}", port())
                       : fmt::format("http://127.0.0.1:{}", port());
}

void FakeHttpServer::route(std::string method, std::string path, FakeReply reply) {
    route(std::move(method), std::move(path),
          [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

// A second call for the same method and path replaces the first. The path must be given without a
// query, since answer_for cuts that off before looking.
void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes[{std::move(method), std::move(path)}] = Route{std::move(handler)};
}

void FakeHttpServer::fallback(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = Route{std::move(handler)};
}

// Replaces the scope's sign-in whole, whereas require_basic and require_bearer add their
// credential to what is there, so calling both of those lets a client use either.
void FakeHttpServer::require(FakeSignIn sign_in, std::string scope) {
    std::lock_guard lock(state_->mutex);
    state_->sign_ins[std::move(scope)] = std::move(sign_in);
}

void FakeHttpServer::require_basic(std::string user, std::string password, std::string scope) {
    std::lock_guard lock(state_->mutex);
    auto& required = state_->sign_ins[std::move(scope)];
    if (!required) required.emplace();
    required->basic = std::pair{std::move(user), std::move(password)};
}

void FakeHttpServer::require_bearer(std::string token, std::string scope) {
    std::lock_guard lock(state_->mutex);
    auto& required = state_->sign_ins[std::move(scope)];
    if (!required) required.emplace();
    required->bearer = std::move(token);
}

// Keeps the entry with an empty requirement, so that it can still win in deciding_scope: with "*"
// protected and "/open" made anonymous, anyone gets into "/open". Were the entry erased, "*" would
// decide there.
void FakeHttpServer::allow_anonymous(std::string scope) {
    std::lock_guard lock(state_->mutex);
    state_->sign_ins[std::move(scope)].reset();
}

// Looks the scope up as written, without matching prefixes. An unset scope and an anonymous one
// both give nothing.
std::optional<FakeSignIn> FakeHttpServer::sign_in(std::string_view scope) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->sign_ins.find(std::string(scope));
    if (found == state_->sign_ins.end()) return std::nullopt;
    return found->second;
}

void FakeHttpServer::queue_fault(std::string scope, FakeFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults[std::move(scope)].push_back(std::move(fault));
}

void FakeHttpServer::clear_faults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

std::vector<ReceivedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return {state_->log.begin(), state_->log.end()};
}

std::size_t FakeHttpServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->log.size();
}

// Counts from the start of the log, not from the call, so earlier requests can satisfy it at once.
// False after 30 seconds without enough of them.
bool FakeHttpServer::wait_for_requests(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    return state_->arrived.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return state_->log.size() >= count; });
}

}  // namespace quorvane::testing
