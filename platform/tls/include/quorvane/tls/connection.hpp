#pragma once
// A client connection for line protocols (IMAP, POP3, SMTP): TCP, TLS from the first byte (implicit
// TLS) or upgraded in place (STARTTLS), with a line reader on top. The server's certificate is always
// checked against the trust anchors and the host name; there is no switch to turn that off.
// OpenSSL and asio::ssl stay inside the implementation, so the protocol code including this header
// does not see them.

#include <quorvane/runtime/clock.hpp>
#include <quorvane/tls/error.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quorvane::tls {

enum class Security {
    plain,         // TCP; call start_tls() after the protocol's STARTTLS command to upgrade
    implicit_tls,  // TLS handshake right after connecting (IMAPS 993, POP3S 995, SMTPS 465)
};

struct ConnectOptions {
    // DNS name or IP literal (IPv6 without brackets). The certificate must be valid for it: a DNS name
    // is also sent as SNI, an IP literal is matched against the certificate's IP addresses.
    std::string host;
    std::uint16_t port = 0;
    Security security = Security::plain;
    TrustAnchors trust_anchors = TrustAnchors::system();
    // Where to connect instead of resolving `host` (an IP literal or name); empty to resolve `host`.
    // The certificate is still checked against `host`: tests point a provider's host at loopback.
    std::string connect_address;
    // Resolving, connecting and, for implicit TLS, the handshake together.
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
    // Each read and write on its own (so a server that stays silent fails), and the STARTTLS handshake.
    std::chrono::nanoseconds io_timeout = std::chrono::seconds(120);
    // Longest line read_line() accepts, line end excluded. IMAP responses to SEARCH or FETCH of many
    // messages are single lines, so the default is generous.
    std::size_t max_line = 1024 * 1024;
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
};

// Shared because each operation keeps the connection alive until it completes. At most one read
// (read_line, read_exact) and one write may be in progress at once, from any threads, and start_tls()
// only while neither is. After any error other than line_too_long the connection is unusable and should be
// dropped; after line_too_long as well, since the line's end was never found.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    [[nodiscard]] static asio::awaitable<std::expected<std::shared_ptr<Connection>, TlsError>> connect(
        ConnectOptions options);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The next line without its CR LF (a bare LF also ends a line).
    [[nodiscard]] asio::awaitable<std::expected<std::string, TlsError>> read_line();
    // Exactly `count` bytes (an IMAP literal, a counted body); the caller bounds `count`.
    [[nodiscard]] asio::awaitable<std::expected<std::string, TlsError>> read_exact(std::size_t count);
    // Between 1 and `max` bytes: what is already buffered, else what one read brings. For protocols
    // that keep their own buffer and framing (POP3 keeps line ends byte for byte). `max` is at least 1.
    [[nodiscard]] asio::awaitable<std::expected<std::string, TlsError>> read_some(std::size_t max);
    // All of `bytes`, as given (the caller adds CR LF).
    [[nodiscard]] asio::awaitable<std::expected<void, TlsError>> write_all(std::string bytes);

    // Upgrades a plain connection after the server accepted STARTTLS: whatever the server sent after
    // its go-ahead and already arrived is discarded unread, then the handshake runs and the certificate
    // is checked as for implicit TLS. Calling it on a TLS connection fails with a handshake error.
    [[nodiscard]] asio::awaitable<std::expected<void, TlsError>> start_tls();

    [[nodiscard]] bool is_tls() const;
    [[nodiscard]] const std::string& host() const;

    // Closes the socket; operations in progress complete with an error. Safe from any thread: the close
    // itself runs on the connection's strand, at once when called from there, else just after.
    void close();

    struct State;  // defined with the implementation

  private:
    explicit Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace quorvane::tls
