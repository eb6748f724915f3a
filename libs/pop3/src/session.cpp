#include "quorvane/pop3/session.hpp"

#include <quorvane/runtime/timeout.hpp>
#include <quorvane/text/utf8.hpp>

#include <utility>

namespace quorvane::pop3 {
namespace {

using contracts::ProviderError;
namespace connection = mailconn::connection;

// Non-empty, valid UTF-8, and no C0 or C1 control character (so no tab, CR or LF either): the text
// goes on a command line as it is.
bool usable_credential(std::string_view text) {
    if (text.empty()) return false;
    while (!text.empty()) {
        const auto c = text::decode_next(text);
        if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
    }
    return true;
}

}  // namespace

Result<std::string> tls_server_name(std::string_view host) {
    if (!connection::is_server_name(host)) return std::unexpected(protocol("Invalid POP3 TLS hostname"));
    return std::string(host);
}

asio::awaitable<Result<Pop3Stream>> sign_in(ConnectionSettings settings, tls::Reach reach) {
    auto tcp = co_await connection::tcp_connect(settings.incoming, reach);
    if (!tcp) co_return std::unexpected(tcp.error());
    if (settings.incoming.security == connection::Security::ImplicitTls) {
        auto secured = co_await connection::tls_connect(*tcp, settings.incoming.host, reach);
        if (!secured) co_return std::unexpected(secured.error());
    }
    Pop3Stream stream(std::move(*tcp), reach.clock);
    auto greeting = co_await stream.read_line(max_status_line);
    if (!greeting) co_return std::unexpected(greeting.error());
    if (!greeting->starts_with("+OK")) co_return std::unexpected(protocol("Invalid POP3 greeting"));

    if (settings.incoming.security == connection::Security::StartTls) {
        auto stls = co_await stream.command("STLS");
        if (!stls) co_return std::unexpected(stls.error());
        // Whatever came after the go-ahead was sent before any protection: refused, and never read
        // as part of the encrypted session (the connection drops its own buffer as well).
        if (stream.has_unread())
            co_return std::unexpected(protocol("Unexpected POP3 data before TLS upgrade"));
        if (auto config = connection::tls_config(reach.trust_anchors); !config)
            co_return std::unexpected(config.error());
        auto name = tls_server_name(settings.incoming.host);
        if (!name) co_return std::unexpected(name.error());
        auto raw = stream.release();
        auto handshake = co_await raw->start_tls();
        if (!handshake) {
            raw->close();
            if (handshake.error().is_certificate())
                co_return std::unexpected(ProviderError::tls(
                    "Check the POP3 hostname and certificate. Encryption was not disabled."));
            co_return std::unexpected(ProviderError::network("POP3 TLS negotiation failed"));
        }
        stream = Pop3Stream(std::move(raw), reach.clock);
    }

    const auto* password = std::get_if<contracts::Credentials::Password>(&settings.credentials.value());
    if (!password) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
    if (!usable_credential(password->username.reveal()) || !usable_credential(password->password.reveal()))
        co_return std::unexpected(protocol("Enter a valid POP3 username and password"));
    auto user = co_await stream.command("USER " + std::string(password->username.reveal()));
    if (!user) co_return std::unexpected(user.error());
    auto pass = co_await stream.command("PASS " + std::string(password->password.reveal()));
    if (!pass) co_return std::unexpected(pass.error());
    co_return std::move(stream);
}

asio::awaitable<Result<Pop3Stream>> sign_in_deadline(ConnectionSettings settings, tls::Reach reach) {
    auto clock = reach.clock;
    auto work = sign_in(std::move(settings), std::move(reach));
    auto outcome = co_await rt::with_timeout(sign_in_limit, std::move(work), clock);
    if (!outcome) co_return std::unexpected(ProviderError::network("POP3 sign-in timed out"));
    co_return std::move(*outcome);
}

}  // namespace quorvane::pop3
