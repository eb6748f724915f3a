#pragma once
// Opening a signed-in POP3 session: TCP, TLS from the first byte or the STLS upgrade after the
// greeting, then USER and PASS. Every POP3 operation opens its own session this way and ends it
// with QUIT; no session is pooled or shared.

#include <quorvane/contracts/credentials.hpp>
#include <quorvane/mailconn/connection.hpp>
#include <quorvane/mailconn/endpoint.hpp>
#include <quorvane/pop3/stream.hpp>

#include <asio/awaitable.hpp>

#include <chrono>

namespace quorvane::pop3 {

inline constexpr std::chrono::seconds sign_in_limit{20};

// What a successful connect stores and every later operation clones. Holds the password: it is
// never printed and goes into no error text.
struct ConnectionSettings {
    mailconn::connection::Endpoint incoming;  // POP3
    mailconn::connection::Endpoint outgoing;  // SMTP, for sending
    contracts::Credentials credentials;
    friend bool operator==(const ConnectionSettings&, const ConnectionSettings&) = default;
};

// Invalid "Invalid POP3 TLS hostname" when `host` cannot be a TLS server name.
[[nodiscard]] Result<std::string> tls_server_name(std::string_view host);

// Connects, secures and signs in. Callers run it under sign_in_deadline. Failures: those of
// tcp_connect and tls_connect; Invalid "Invalid POP3 greeting"; for STLS, the refusal of the command,
// Invalid "Unexpected POP3 data before TLS upgrade" when the server sent anything after its answer,
// Tls "Check the POP3 hostname and certificate. Encryption was not disabled." or Network "POP3 TLS
// negotiation failed"; Auth(SignInRequired) for credentials that are not a password or a refused
// USER or PASS; Invalid "Enter a valid POP3 username and password" (nothing sent) for an empty user
// name or password or one holding a control character.
[[nodiscard]] asio::awaitable<Result<Pop3Stream>> sign_in(ConnectionSettings settings, tls::Reach reach);

// sign_in within 20 s; Network "POP3 sign-in timed out" when it runs out.
[[nodiscard]] asio::awaitable<Result<Pop3Stream>> sign_in_deadline(ConnectionSettings settings,
                                                                   tls::Reach reach);

}  // namespace quorvane::pop3
