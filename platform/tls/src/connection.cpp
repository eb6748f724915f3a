#include "quorvane/tls/connection.hpp"

#include <quorvane/dns/system_resolver.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/tls/line_buffer.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvane::tls {

namespace {

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

}  // namespace

// Every operation on the socket and the TLS stream runs on `strand`, the watchdog of its time-out
// included: a read and a write may be in flight at once, and both drive the one TLS session (its
// records, its buffers, a renegotiation or a key update), which must never be touched from two
// threads at the same time.
struct Connection::State {
    State(ConnectOptions o, const asio::any_io_executor& executor, std::shared_ptr<asio::ssl::context> c)
        : options(std::move(o)),
          strand(asio::make_strand(executor)),
          socket(strand),
          context(std::move(c)),
          buffer(options.max_line) {}

    ConnectOptions options;
    asio::strand<asio::any_io_executor> strand;
    asio::ip::tcp::socket socket;
    std::shared_ptr<asio::ssl::context> context;  // shared with every connection of the same trust anchors
    std::unique_ptr<TlsStream> tls;  // set once the connection is secured; reads and writes go through it
    LineBuffer buffer;
    std::array<char, 16 * 1024> chunk{};
};

namespace {

using State = Connection::State;

// Reads the CA certificates of `pem` into the context's store. An unreadable block is an error rather
// than skipped: a test CA that silently failed to load would show up as a confusing "untrusted" later.
std::expected<void, TlsError> add_pem_anchors(SSL_CTX* ctx, const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    ERR_clear_error();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        const int ok = X509_STORE_add_cert(store, cert);
        X509_free(cert);
        if (ok != 1) {
            ERR_clear_error();
            return std::unexpected(TlsError::trust_anchors("a certificate could not be added"));
        }
        ++added;
    }
    // The loop ends with "no start line" at the end of the text; anything else is a damaged block.
    const unsigned long last = ERR_peek_last_error();
    const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (added == 0) return std::unexpected(TlsError::trust_anchors("no certificate in the PEM text"));
    if (!clean_end) return std::unexpected(TlsError::trust_anchors("a PEM block is damaged"));
    return {};
}

std::expected<std::unique_ptr<asio::ssl::context>, TlsError> make_context(const TrustAnchors& anchors) {
    std::unique_ptr<asio::ssl::context> context;
    try {
        context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const std::system_error& e) {
        return std::unexpected(TlsError::trust_anchors(e.what()));
    }
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (anchors.system_store && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ERR_clear_error();
        return std::unexpected(TlsError::trust_anchors("the system store is unavailable"));
    }
    if (!anchors.extra_pem.empty()) {
        if (auto added = add_pem_anchors(ctx, anchors.extra_pem); !added)
            return std::unexpected(added.error());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return context;
}

// One client context per set of trust anchors, shared by every connection made with them. Building
// one reads the whole system store (every CA certificate in it, tens of milliseconds), and a mail
// migration opens a connection per operation. A context is never changed once built, and OpenSSL
// makes connections from one context on many threads at once. A store that fails to load is not
// remembered, so the next connection tries again; a store changed on disk is seen after a restart.
// The product uses one set of anchors; tests use a few, so the oldest beyond a handful is dropped
// (connections still using it keep it alive).
std::expected<std::shared_ptr<asio::ssl::context>, TlsError> shared_context(const TrustAnchors& anchors) {
    using Entry = std::pair<TrustAnchors, std::shared_ptr<asio::ssl::context>>;
    constexpr std::size_t kept = 8;
    // Never destroyed: connections may still be closing while the program exits.
    static auto* mutex = new std::mutex;
    static auto* cache = new std::vector<Entry>;
    const auto find = [&]() -> std::shared_ptr<asio::ssl::context> {
        for (const auto& [key, context] : *cache)
            if (key == anchors) return context;
        return nullptr;
    };
    {
        std::lock_guard lock(*mutex);
        if (auto found = find()) return found;
    }
    // Built outside the lock: two connections racing for a new set both build, one context is kept.
    auto made = make_context(anchors);
    if (!made) return std::unexpected(made.error());
    std::shared_ptr<asio::ssl::context> context = std::move(*made);
    std::lock_guard lock(*mutex);
    if (auto found = find()) return found;
    if (cache->size() >= kept) cache->erase(cache->begin());
    cache->emplace_back(anchors, context);
    return context;
}

bool is_closed(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated;
}

TlsError io_error(const State& s, const std::error_code& ec) {
    if (is_closed(ec)) return TlsError::closed(s.options.host);
    return TlsError::io(s.options.host, ec.message());
}

// What the failed handshake says, certificate verdicts first: OpenSSL keeps the verification result
// even though the handshake error itself only says "certificate verify failed".
TlsError handshake_error(const State& s, const std::error_code& ec) {
    const std::string& host = s.options.host;
    const long verdict = SSL_get_verify_result(s.tls->native_handle());
    switch (verdict) {
        case X509_V_OK:
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return TlsError::expired_certificate(host);
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return TlsError::wrong_host(host);
        default:
            return TlsError::untrusted_certificate(host, X509_verify_cert_error_string(verdict));
    }
    if (is_closed(ec)) return TlsError::handshake(host, "the server closed the connection");
    return TlsError::handshake(host, ec.message());
}

// Why a name did not resolve, in the words of a TlsError (which names the host itself).
std::string lookup_failure(const dns::DnsError& error) {
    switch (error.code) {
        case dns::DnsError::Code::no_such_name:
            return "the name does not exist";
        case dns::DnsError::Code::server_failure:
        case dns::DnsError::Code::timed_out:
            return "the DNS server failed or did not answer";
        default:
            return error.message;
    }
}

// Wraps the socket in TLS and shakes hands. The host check is OpenSSL's own (part of chain
// verification), so a mismatch fails the handshake exactly like an untrusted chain.
asio::awaitable<std::expected<void, TlsError>> secure(std::shared_ptr<State> s) {
    const std::string& host = s->options.host;
    s->tls = std::make_unique<TlsStream>(s->socket, *s->context);
    SSL* ssl = s->tls->native_handle();
    asio::error_code not_ip;
    asio::ip::make_address(host, not_ip);
    bool configured = false;
    if (!not_ip) {
        // RFC 6066 section 3 forbids IP literals in SNI; the address is checked against iPAddress SANs.
        configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        configured =
            SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!configured) {
        ERR_clear_error();
        co_return std::unexpected(TlsError::handshake(host, "the host name cannot be checked"));
    }
    auto [ec] = co_await s->tls->async_handshake(asio::ssl::stream_base::client, as_tuple);
    if (ec) {
        auto error = handshake_error(*s, ec);
        s->tls.reset();  // is_tls() answers for a secured connection only
        co_return std::unexpected(std::move(error));
    }
    co_return std::expected<void, TlsError>{};
}

asio::awaitable<std::expected<void, TlsError>> open(std::shared_ptr<State> s) {
    const ConnectOptions& o = s->options;
    const std::string& target = o.connect_address.empty() ? o.host : o.connect_address;
    asio::error_code not_ip;
    const auto address = asio::ip::make_address(target, not_ip);
    asio::error_code ec;
    if (!not_ip) {
        std::tie(ec) = co_await s->socket.async_connect(asio::ip::tcp::endpoint(address, o.port), as_tuple);
    } else {
        // The system resolver (getaddrinfo) on the runtime's blocking pool, not asio's resolver: that
        // one runs every look-up of the io_context in turn on a single thread of its own and cannot
        // abandon one, so a name server that never answers would hold this connect past its time-out
        // and every other connect behind it. On the pool look-ups run side by side, and a time-out or a
        // cancellation resumes this coroutine at once; the abandoned getaddrinfo ends within the
        // resolver's own time-outs (resolv.conf) and its answer is dropped.
        auto endpoints = co_await dns::resolve_host(target, o.port);
        if (!endpoints) {
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                co_return std::unexpected(TlsError::resolve(o.host, "the look-up was cancelled"));
            co_return std::unexpected(TlsError::resolve(o.host, lookup_failure(endpoints.error())));
        }
        if (endpoints->empty())
            co_return std::unexpected(TlsError::resolve(o.host, "the name has no address"));
        std::tie(ec, std::ignore) = co_await asio::async_connect(s->socket, *endpoints, as_tuple);
    }
    if (ec) co_return std::unexpected(TlsError::connect(o.host, o.port, ec.message()));
    // Commands are short and each waits for its reply; Nagle would hold them back for nothing.
    s->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (o.security == Security::implicit_tls) co_return co_await secure(s);
    co_return std::expected<void, TlsError>{};
}

// One read from the socket (or TLS) into the line buffer; the number of bytes added.
asio::awaitable<std::expected<std::size_t, TlsError>> fill(std::shared_ptr<State> s) {
    asio::error_code ec;
    std::size_t n = 0;
    if (s->tls) {
        std::tie(ec, n) = co_await s->tls->async_read_some(asio::buffer(s->chunk), as_tuple);
    } else {
        std::tie(ec, n) = co_await s->socket.async_read_some(asio::buffer(s->chunk), as_tuple);
    }
    if (ec) co_return std::unexpected(io_error(*s, ec));
    s->buffer.append(std::string_view(s->chunk.data(), n));
    co_return n;
}

asio::awaitable<std::expected<void, TlsError>> write(std::shared_ptr<State> s, std::string bytes) {
    asio::error_code ec;
    if (s->tls) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*s->tls, asio::buffer(bytes), as_tuple);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(s->socket, asio::buffer(bytes), as_tuple);
    }
    if (ec) co_return std::unexpected(io_error(*s, ec));
    co_return std::expected<void, TlsError>{};
}

// Runs `work` on the connection's strand under a time-out.
template <class T>
asio::awaitable<std::expected<T, TlsError>> timed(std::shared_ptr<State> s, std::chrono::nanoseconds limit,
                                                  asio::awaitable<std::expected<T, TlsError>> work) {
    auto outcome = co_await rt::with_timeout(s->strand, limit, std::move(work), s->options.clock);
    if (!outcome) co_return std::unexpected(TlsError::timed_out(s->options.host));
    co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Connection>, TlsError>> Connection::connect(
    ConnectOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto context = shared_context(options.trust_anchors);
    if (!context) co_return std::unexpected(context.error());
    const auto limit = options.connect_timeout;
    auto state = std::make_shared<State>(std::move(options), executor, std::move(*context));
    std::shared_ptr<Connection> connection(new Connection(state));
    auto opened = co_await timed(state, limit, open(state));
    if (!opened) {
        connection->close();
        co_return std::unexpected(opened.error());
    }
    co_return connection;
}

// The socket closes with the state, once no operation holds it any more: a close() still queued on the
// strand holds it too, so the socket is never closed from two threads.
Connection::~Connection() = default;

asio::awaitable<std::expected<std::string, TlsError>> Connection::read_line() {
    auto self = shared_from_this();
    std::string line;
    for (;;) {
        switch (state_->buffer.next_line(line)) {
            case LineBuffer::Step::line:
                co_return line;
            case LineBuffer::Step::too_long:
                co_return std::unexpected(
                    TlsError::line_too_long(state_->options.host, state_->options.max_line));
            case LineBuffer::Step::need_more:
                break;
        }
        auto read = co_await timed(state_, state_->options.io_timeout, fill(state_));
        if (!read) co_return std::unexpected(read.error());
    }
}

asio::awaitable<std::expected<std::string, TlsError>> Connection::read_exact(std::size_t count) {
    auto self = shared_from_this();
    std::string out = state_->buffer.take(count);
    while (out.size() < count) {
        auto read = co_await timed(state_, state_->options.io_timeout, fill(state_));
        if (!read) co_return std::unexpected(read.error());
        out += state_->buffer.take(count - out.size());
    }
    co_return out;
}

asio::awaitable<std::expected<std::string, TlsError>> Connection::read_some(std::size_t max) {
    auto self = shared_from_this();
    if (max == 0) max = 1;
    if (state_->buffer.size() == 0) {
        auto read = co_await timed(state_, state_->options.io_timeout, fill(state_));
        if (!read) co_return std::unexpected(read.error());
    }
    co_return state_->buffer.take(max);
}

asio::awaitable<std::expected<void, TlsError>> Connection::write_all(std::string bytes) {
    auto self = shared_from_this();
    co_return co_await timed(state_, state_->options.io_timeout, write(state_, std::move(bytes)));
}

asio::awaitable<std::expected<void, TlsError>> Connection::start_tls() {
    auto self = shared_from_this();
    if (state_->tls)
        co_return std::unexpected(TlsError::handshake(host(), "the connection is already secure"));
    // Plaintext that arrived after the go-ahead came before any protection: a man in the middle can
    // append forged replies there (the STARTTLS injection of CVE-2011-0411 and its client-side kin).
    state_->buffer.discard();
    co_return co_await timed(state_, state_->options.io_timeout, secure(state_));
}

bool Connection::is_tls() const {
    return state_->tls != nullptr;
}

const std::string& Connection::host() const {
    return state_->options.host;
}

void Connection::close() {
    asio::dispatch(state_->strand, [s = state_] {
        asio::error_code ignored;
        s->socket.close(ignored);
    });
}

}  // namespace quorvane::tls
