/*
 * Plays scripted conversations of a line-based protocol to clients on the loopback interface, in
 * plain text or TLS. A thread of its own runs an accept loop that serves one connection at a time,
 * choosing a script by connection number and playing its steps until one of them ends the
 * connection. What happens goes into a transcript that the test reads from its own thread, so
 * transcript and connection count are kept under a mutex. A test normally waits for its
 * connections to end before it reads the transcript.
 */
#include "quorvane/testing/fake_line_server.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace quorvane::testing {

namespace {

// Makes an awaited operation return its error code as part of a tuple instead of throwing, which
// is why the coroutines below test ec after each step.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

}  // namespace

struct FakeLineServer::Impl {
    // Declared first so that it goes last: the coroutine frames it destroys hold sockets of it.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    FakeLineServerOptions options;

    // Guards transcript and finished, which the server thread writes and the test's thread reads.
    // The options need no lock: they are set before the thread starts.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> transcript;
    std::size_t finished = 0;

    void log(std::string entry) {
        std::lock_guard lock(mutex);
        transcript.push_back(std::move(entry));
    }
    // Logs each line of `bytes` with `prefix`; a tail without line end is logged as it is.
    void log_lines(std::string_view prefix, std::string_view bytes) {
        // With the prefix "S: ", "a\r\nb" is logged as "S: a" and "S: b". Empty bytes log nothing,
        // so a StartTls step with nothing to inject leaves no injected entry.
        while (!bytes.empty()) {
            const auto lf = bytes.find('\n');
            std::string_view line = bytes.substr(0, lf);
            if (line.ends_with('\r')) line.remove_suffix(1);
            log(std::string(prefix) + std::string(line));
            if (lf == std::string_view::npos) break;
            bytes.remove_prefix(lf + 1);
        }
    }
    void connection_ended() {
        {
            std::lock_guard lock(mutex);
            ++finished;
        }
        // Notifies after the lock is released, so that the woken waiter does not run straight into
        // it.
        changed.notify_all();
    }
};

namespace {

using Impl = FakeLineServer::Impl;

// The coroutines below take the server and the session by pointer: the io_context inside Impl owns
// every frame, and each session outlives the steps it awaits, so neither can go first.

// One client connection: the socket, TLS once started, and what was read but not yet consumed.
struct Session {
    explicit Session(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    // Holds a reference to the socket above, so it must be declared after it and thereby be
    // destroyed first.
    std::unique_ptr<TlsStream> tls;
    // May hold more than one line, since a read can bring in bytes past the line end; read_line
    // takes them off one at a time.
    std::string input;
};

// Takes the bytes by value: the buffer given to the write only points at them, and the coroutine's
// frame keeps them alive until the write is over.
asio::awaitable<bool> write(Session* s, std::string bytes) {
    asio::error_code ec;
    if (s->tls) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*s->tls, asio::buffer(bytes), as_tuple);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(s->socket, asio::buffer(bytes), as_tuple);
    }
    co_return !ec;
}

// The next line without its line end, or nothing once the client is gone.
asio::awaitable<std::optional<std::string>> read_line(Session* s) {
    asio::error_code ec;
    std::size_t n = 0;
    auto buffer = asio::dynamic_buffer(s->input);
    if (s->tls) {
        std::tie(ec, n) = co_await asio::async_read_until(*s->tls, buffer, '\n', as_tuple);
    } else {
        std::tie(ec, n) = co_await asio::async_read_until(s->socket, buffer, '\n', as_tuple);
    }
    // A tail without a line end is not returned when the client closes; it counts as the client
    // being gone.
    if (ec) co_return std::nullopt;
    // n counts up to and including the '\n'. For "a\r\nb\r\n" it is 3: the line is "a\r", the
    // erase leaves "b\r\n" for the next call, and the '\r' is dropped below.
    std::string line = s->input.substr(0, n - 1);
    s->input.erase(0, n);
    if (line.ends_with('\r')) line.pop_back();
    co_return line;
}

asio::awaitable<bool> handshake(Impl* impl, Session* s) {
    // Drops plain text that was read ahead, so it cannot be taken for a line received under TLS.
    s->input.clear();
    // From here on write and read_line use TLS, as they choose by whether this pointer is set.
    s->tls = std::make_unique<TlsStream>(s->socket, impl->tls);
    auto [ec] = co_await s->tls->async_handshake(asio::ssl::stream_base::server, as_tuple);
    if (ec) {
        impl->log("-- tls failed: " + ec.message());
        co_return false;
    }
    impl->log("-- tls");
    co_return true;
}

// Plays one step; false ends the connection.
asio::awaitable<bool> play(Impl* impl, Session* s, LineStep step) {
    if (const auto* send = std::get_if<line_step::Send>(&step)) {
        // Logged before the write, so the entry stands ahead of whatever the client sends in
        // response.
        impl->log_lines("S: ", send->bytes);
        co_return co_await write(s, send->bytes);
    }
    if (const auto* expect = std::get_if<line_step::Expect>(&step)) {
        auto line = co_await read_line(s);
        if (!line) {
            impl->log("-- closed by client");
            co_return false;
        }
        impl->log("C: " + *line);
        // The received line is already in the transcript by now, so a mismatch shows both what
        // came and what was expected.
        if (!expect->any && *line != expect->line) {
            impl->log("-- expected " + expect->line);
            co_return false;
        }
        co_return true;
    }
    if (const auto* start = std::get_if<line_step::StartTls>(&step)) {
        impl->log_lines("S: ", start->reply);
        impl->log_lines("S: <injected> ", start->inject);
        // One write carries both parts in plain text before the handshake starts, so the injected
        // bytes follow directly on the reply.
        const bool written = co_await write(s, start->reply + start->inject);
        if (!written) co_return false;
        co_return co_await handshake(impl, s);
    }
    // Reads and logs lines without answering until the client goes away. It ends the connection in
    // any case, so steps after it are not played.
    if (std::holds_alternative<line_step::Silence>(step)) {
        for (;;) {
            auto line = co_await read_line(s);
            if (!line) break;
            impl->log("C: " + *line);
        }
        impl->log("-- closed by client");
        co_return false;
    }
    if (const auto* flood = std::get_if<line_step::Flood>(&step)) {
        impl->log("S: <flood " + std::to_string(flood->bytes) + " bytes>");
        // Sends one run of bytes without a line end; the log names only the size.
        const bool written = co_await write(s, std::string(flood->bytes, 'x'));
        if (written) co_return true;
        impl->log("-- closed by client");
        co_return false;
    }
    if (const auto* repeat = std::get_if<line_step::Repeat>(&step)) {
        impl->log_lines("S: <" + std::to_string(repeat->times) + " times> ", repeat->bytes);
        constexpr std::size_t batch_bytes = 64 * 1024;
        // A piece of 10 bytes gives 65536 / 10 = 6553 copies per batch. The inner max avoids a
        // division by zero for an empty piece, the outer one still gives one copy when a piece is
        // larger than a batch.
        const std::size_t per_batch =
            std::max<std::size_t>(1, batch_bytes / std::max<std::size_t>(1, repeat->bytes.size()));
        std::string batch;
        for (std::size_t i = 0; i < per_batch; ++i)
            batch += repeat->bytes;
        for (std::size_t left = repeat->times; left > 0;) {
            const std::size_t now = std::min(left, per_batch);
            // Only the last round can be short, so cutting the batch is harmless: 10000 repeats at
            // 6553 per batch leave 3447 copies for the second write.
            if (now < per_batch) batch.resize(now * repeat->bytes.size());
            const bool written = co_await write(s, batch);
            if (!written) {
                impl->log("-- closed by client");
                co_return false;
            }
            left -= now;
        }
        co_return true;
    }
    if (const auto* call = std::get_if<line_step::Call>(&step)) {
        // Runs on the server's thread, so a callback that blocks holds up the whole server until
        // it returns.
        call->run();
        co_return true;
    }
    // Reached by the step kind not handled above; returning false makes serve close the socket.
    impl->log("-- closed");
    co_return false;
}

asio::awaitable<void> serve(Impl* impl, asio::ip::tcp::socket socket, std::size_t number) {
    Session session(std::move(socket));
    Session* s = &session;
    const auto& firsts = impl->options.first_scripts;
    // With two first scripts, connections 0 and 1 get those and connection 2 onwards gets the
    // general script.
    const auto& script = number < firsts.size() ? firsts[number] : impl->options.script;
    // Without implicit TLS this is true at once; otherwise a failed handshake means that no step
    // is played.
    bool completed = !impl->options.implicit_tls || co_await handshake(impl, s);
    for (const auto& step : script) {
        if (!completed) break;
        completed = co_await play(impl, s, step);
    }
    asio::error_code ignored;
    if (!completed) {
        s->socket.close(ignored);
        impl->connection_ended();
        co_return;
    }
    impl->log("-- end");
    // Counted when the script is through, before the client has closed, so a waiting test need not
    // close its connection first.
    impl->connection_ended();
    // Half-close, then read until the client goes: closing with unread input would send a reset,
    // which can destroy the last reply before the client has read it.
    s->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink{};
    for (;;) {
        // Reads from the bare socket even under TLS, because the content is thrown away and only
        // the end matters.
        auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(sink), as_tuple);
        if (ec) break;
    }
    s->socket.close(ignored);
}

asio::awaitable<void> accept_loop(Impl* impl) {
    for (std::size_t number = 0;; ++number) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(as_tuple);
        if (ec) co_return;
        // Awaited rather than spawned, so the next connection is accepted only after this one is
        // over. Numbers therefore follow the order of acceptance and transcripts of two
        // connections never mix.
        co_await serve(impl, std::move(socket), number);
    }
}

}  // namespace

// Builds steps that wait for the client, advance the clock by the gap, then send a piece. Two
// pieces with wait_between give wait, advance, send, wait, advance, send; without it the second
// wait is left out. No pieces give a lone wait. The steps share ownership of the clock.
std::vector<LineStep> paced(std::shared_ptr<rt::ManualClock> clock, std::vector<std::string> pieces,
                            std::chrono::nanoseconds gap, ClientWaiting waiting, bool wait_between) {
    const line_step::Call wait{
        [clock, waiting] { clock->wait_for_sleepers_beyond(waiting.beyond, waiting.count); }};
    const line_step::Call move_on{[clock, gap] { clock->advance(gap); }};
    std::vector<LineStep> steps{wait};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && wait_between) steps.push_back(wait);
        steps.push_back(move_on);
        steps.push_back(line_step::Send{std::move(pieces[i])});
    }
    return steps;
}

FakeLineServer::FakeLineServer(FakeLineServerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    // Setup failures are failures of the test itself, reported by GoogleTest through the exception.
    asio::error_code ec;
    const auto& cert = impl_->options.certificate;
    impl_->tls.use_certificate_chain(asio::buffer(cert.certificate_pem), ec);
    if (!ec) impl_->tls.use_private_key(asio::buffer(cert.private_key_pem), asio::ssl::context::pem, ec);
    // Thrown before the thread is started, so no running thread is left behind by a failed
    // constructor.
    if (ec) throw std::runtime_error("fake line server: certificate: " + ec.message());
    // Port 0 lets the system choose a free port; the real number can be read back only after the
    // bind.
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Only queues the loop, which begins when the thread calls run(). It must be queued first, as
    // run() returns at once when there is no work.
    asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
    // The thread holds its own reference to Impl, which keeps it alive while run() is using it.
    thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

FakeLineServer::~FakeLineServer() {
    // Makes run() return without waiting for open connections, though a step that is running a
    // callback has to finish before the join succeeds.
    impl_->io.stop();
    thread_.join();
}

bool FakeLineServer::wait_for_connections(std::size_t count) const {
    // Far beyond the moment a client's last close takes to arrive, even on a loaded machine: the tests
    // wait once the client's work is over.
    constexpr std::chrono::seconds bound{30};
    std::unique_lock lock(impl_->mutex);
    // The count is the total since the server started, not the number of new connections, and a
    // total already reached returns at once.
    if (impl_->changed.wait_for(lock, bound, [&] { return impl_->finished >= count; })) return true;
    // Beside the test's own failure, which may name only the wait.
    std::fprintf(stderr,
                 "scripted line server: %zu of %zu connections ended within %lld s; the client left a "
                 "script unplayed or holds its connection open\n",
                 impl_->finished, count, static_cast<long long>(bound.count()));
    std::fflush(stderr);
    return false;
}

std::vector<std::string> FakeLineServer::transcript() const {
    // The copy is made under the lock, so the caller gets a fixed snapshot while the server may go
    // on logging.
    std::lock_guard lock(impl_->mutex);
    return impl_->transcript;
}

}  // namespace quorvane::testing
