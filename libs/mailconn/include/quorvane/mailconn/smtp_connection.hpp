#pragma once
// Signed-in SMTP sessions to an account's outgoing server, and the check of that server when
// settings are verified. The protocol layer underneath (connect, greeting, EHLO, STARTTLS, AUTH
// PLAIN and LOGIN) reports its own failures, and smtp_error is the one mapping from them to
// ProviderError.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/mailconn/connection.hpp>
#include <quorvane/mailconn/endpoint.hpp>
#include <quorvane/mailconn/smtp_reply.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace quorvane::mailconn::connection {

inline constexpr std::chrono::seconds smtp_sign_in_limit{8};
inline constexpr std::chrono::seconds smtp_command_limit{30};
inline constexpr std::chrono::seconds smtp_check_limit{8};
inline constexpr std::chrono::seconds smtp_quit_limit{2};

// The configuration of one SMTP connection; not kept once the connection is open.
struct SmtpConfig {
    std::string address;          // "host:port", an IPv6 host in brackets
    std::string tls_server_name;  // the host, never bracketed
    std::uint16_t port = 0;
    bool implicit_tls = false;             // false: STARTTLS, or no TLS at all for a plain endpoint
    bool plain = false;                    // no TLS at all
    std::string local_host = "localhost";  // EHLO argument
    std::chrono::seconds timeout = smtp_sign_in_limit;
    tls::Reach reach;
};

// How the protocol layer failed.
enum class SmtpFailure {
    certificate,   // the server's certificate was refused
    rejected,      // 535 to AUTH, or every mechanism answered otherwise
    no_mechanism,  // neither PLAIN nor LOGIN offered
    timed_out,     // the layer's own time limit
    no_starttls,   // STARTTLS needed but not announced
    reply,         // an unexpected reply code
    unreadable,    // a reply the reader refused
    io,            // connection, resolution, TLS (other than the certificate), read or write
    bad_prompt,    // a LOGIN prompt that is not Base64 or asks for neither name nor password
    unwritable,    // an argument that cannot be sent (NUL in a credential, CR or LF in an address)
};

class SmtpSession {
  public:
    SmtpSession(MailStream stream, tls::Reach reach, smtp::Extensions extensions)
        : stream_(std::move(stream)), reach_(std::move(reach)), extensions_(std::move(extensions)) {}

    // Sends `line` (CRLF included) and reads the reply, within the session's 30 s.
    [[nodiscard]] asio::awaitable<std::expected<smtp::Reply, SmtpFailure>> command(std::string line);
    // QUIT; the reply is read but not judged.
    [[nodiscard]] asio::awaitable<std::expected<smtp::Reply, SmtpFailure>> quit();

    [[nodiscard]] const smtp::Extensions& extensions() const { return extensions_; }
    [[nodiscard]] const MailStream& stream() const { return stream_; }

  private:
    MailStream stream_;
    tls::Reach reach_;
    smtp::Extensions extensions_;
};

// Only fails as tls_config does.
[[nodiscard]] std::expected<SmtpConfig, contracts::ProviderError> smtp_builder(Endpoint endpoint,
                                                                               tls::Reach reach);

// Connects, secures, greets, EHLOs and signs in (PLAIN, then LOGIN). Auth(SignInRequired) at once,
// before any connection, for credentials that are not a password. A plain endpoint that does not
// finish within 8 s gives Network "SMTP sign-in timed out"; everything else goes through smtp_error.
[[nodiscard]] asio::awaitable<std::expected<SmtpSession, contracts::ProviderError>> smtp_connect(
    Endpoint endpoint, contracts::Credentials credentials, tls::Reach reach);

[[nodiscard]] contracts::ProviderError smtp_error(SmtpFailure failure);

// The first of the account's SMTP endpoints that accepts the credentials. Auth, Tls and Unsupported
// end the check at once; a plain endpoint where unencrypted connections are not allowed gives
// InsecureConnection "SMTP" at once; otherwise the last failure is the answer.
[[nodiscard]] asio::awaitable<std::expected<Endpoint, contracts::ProviderError>> verify_smtp(
    contracts::AccountSettings settings, contracts::Credentials credentials, tls::Reach reach);

}  // namespace quorvane::mailconn::connection
