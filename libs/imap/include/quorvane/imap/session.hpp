#pragma once
// Signed-in IMAP sessions. Every IMAP operation runs on a freshly opened session: connect, secure
// the connection as the endpoint says (implicit TLS, STARTTLS, or plain where the account allows
// it), and sign in with LOGIN. No session outlives the operation that opened it.

#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/imap/client.hpp>
#include <quorvane/mailconn/connection.hpp>
#include <quorvane/mailconn/endpoint.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <vector>

namespace quorvane::imap {

// What a successful connect stores and every later operation clones. Holds the password: it has no
// printing and goes into no error text.
struct ConnectionSettings {
    contracts::SecretString username;
    contracts::SecretString password;
    mailconn::connection::Endpoint incoming;  // IMAP
    mailconn::connection::Endpoint outgoing;  // SMTP
    friend bool operator==(const ConnectionSettings&, const ConnectionSettings&) = default;
};

inline constexpr std::chrono::seconds starttls_limit{15};
inline constexpr std::chrono::seconds login_limit{20};

// An authenticated session. Dropping it closes the connection (no LOGOUT).
class ImapSession {
  public:
    explicit ImapSession(std::unique_ptr<protocol::Client> client) : client_(std::move(client)) {}

    // Runs one command; every failure (send, read, NO, BAD, BYE, time-out) is Network "IMAP
    // operation failed; check the account connection and retry": the server's text is never passed
    // on. Callers that must tell a NO apart use client() directly.
    [[nodiscard]] asio::awaitable<std::expected<protocol::RunResult, contracts::ProviderError>> run(
        protocol::Command command, std::chrono::nanoseconds limit);
    // The same within `bounds`.
    [[nodiscard]] asio::awaitable<std::expected<protocol::RunResult, contracts::ProviderError>> run(
        protocol::Command command, protocol::RunBounds bounds);

    [[nodiscard]] protocol::Client& client() { return *client_; }

  private:
    std::unique_ptr<protocol::Client> client_;
};

// Network "IMAP operation failed; check the account connection and retry".
[[nodiscard]] contracts::ProviderError operation_failed();

// Connects to `settings.incoming`, secures the connection and signs in. Failures: those of
// tcp_connect and tls_connect; Network "IMAP STARTTLS timed out" / "IMAP STARTTLS is unavailable"
// (never a plaintext fallback); after LOGIN: Auth(SignInRequired) for a NO, Network "IMAP sign-in
// timed out" after 20 s, Network "IMAP sign-in could not be completed. Check server and network
// settings." for anything else, a user name or password with CR or LF included (never sent).
//
// `ahead` are commands of the signed-in state that the caller runs next, in this order: they are
// written together with the sign-in, without waiting for its answer (RFC 3501 section 5.5), so that
// a session with its mailbox open and its FETCH answered costs one round trip instead of three. The
// sign-in's answer is judged as ever: a NO fails the session with Auth(SignInRequired), whatever the
// server answers to the commands behind it (it refuses them, not signed in). Commands that cannot
// be written ahead (a literal) are written one by one as usual.
[[nodiscard]] asio::awaitable<std::expected<ImapSession, contracts::ProviderError>> open_session(
    ConnectionSettings settings, tls::Reach reach, std::vector<protocol::Command> ahead = {});

}  // namespace quorvane::imap
