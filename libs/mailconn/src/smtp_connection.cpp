#include "quorvane/mailconn/smtp_connection.hpp"

#include <quorvane/mailconn/smtp_command.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/text/base64.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::mailconn::connection {
namespace {

using contracts::ProviderError;

// The longest reply line the layer reads; the reply reader's own bound decides what is accepted.
constexpr std::size_t smtp_stream_line = 4096 + 2;

// One reply, read line by line. Each reply gets a reader of its own, so nothing read ahead survives
// into the next exchange: after STARTTLS nothing of the plaintext is kept.
asio::awaitable<std::expected<smtp::Reply, SmtpFailure>> read_reply(MailStream stream) {
    smtp::ReplyReader reader;
    for (;;) {
        smtp::Reply reply;
        switch (reader.next(reply)) {
            case smtp::ReplyReader::Step::reply:
                co_return reply;
            case smtp::ReplyReader::Step::error:
                co_return std::unexpected(SmtpFailure::unreadable);
            case smtp::ReplyReader::Step::need_more:
                break;
        }
        auto line = co_await stream->read_line();
        if (!line) {
            co_return std::unexpected(line.error().kind == tls::TlsErrorKind::line_too_long
                                          ? SmtpFailure::unreadable
                                          : SmtpFailure::io);
        }
        line->append("\r\n");
        reader.feed(*line);
    }
}

asio::awaitable<std::expected<smtp::Reply, SmtpFailure>> exchange(MailStream stream, std::string line) {
    auto sent = co_await stream->write_all(std::move(line));
    if (!sent) co_return std::unexpected(SmtpFailure::io);
    co_return co_await read_reply(std::move(stream));
}

bool positive(const smtp::Reply& reply) {
    return reply.code >= 200 && reply.code < 300;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

asio::awaitable<std::expected<smtp::Extensions, SmtpFailure>> ehlo(MailStream stream,
                                                                   std::string local_host) {
    auto line = smtp::ehlo(local_host);
    if (!line) co_return std::unexpected(SmtpFailure::unwritable);
    auto reply = co_await exchange(stream, std::move(*line));
    if (!reply) co_return std::unexpected(reply.error());
    if (!positive(*reply)) co_return std::unexpected(SmtpFailure::reply);
    co_return smtp::parse_ehlo(*reply);
}

// PLAIN, then LOGIN, each only when announced. 235 signs in, 535 ends the sign-in as rejected, any
// other reply is remembered and the next mechanism tried.
asio::awaitable<std::expected<void, SmtpFailure>> sign_in(MailStream stream, smtp::Extensions extensions,
                                                          contracts::SecretString username,
                                                          contracts::SecretString password) {
    bool remembered = false;
    if (extensions.has_auth("PLAIN")) {
        auto line = smtp::auth_plain(username, password);
        if (!line) co_return std::unexpected(SmtpFailure::unwritable);
        auto reply = co_await exchange(stream, std::move(*line));
        if (!reply) co_return std::unexpected(reply.error());
        if (reply->code == 235) co_return std::expected<void, SmtpFailure>{};
        if (reply->code == 535) co_return std::unexpected(SmtpFailure::rejected);
        remembered = true;
    }
    if (extensions.has_auth("LOGIN")) {
        auto reply = co_await exchange(stream, smtp::auth_login());
        // At most three prompts: the user name, the password and one repeated question.
        for (int prompts = 0; reply && reply->code == 334; ++prompts) {
            if (prompts == 3) co_return std::unexpected(SmtpFailure::bad_prompt);
            const std::string& text = reply->lines.front();
            auto decoded =
                text::base64_decode(text, text::Base64Alphabet::standard, text::Base64Padding::with);
            if (!decoded)
                decoded =
                    text::base64_decode(text, text::Base64Alphabet::standard, text::Base64Padding::without);
            if (!decoded) co_return std::unexpected(SmtpFailure::bad_prompt);
            const std::string asked = lower(*decoded);
            std::string answer;
            if (asked.find("username") != std::string::npos || asked.find("user name") != std::string::npos) {
                answer = smtp::auth_answer(username.reveal());
            } else if (asked.find("password") != std::string::npos) {
                answer = smtp::auth_answer(password.reveal());
            } else {
                co_return std::unexpected(SmtpFailure::bad_prompt);
            }
            reply = co_await exchange(stream, std::move(answer));
        }
        if (!reply) co_return std::unexpected(reply.error());
        if (reply->code == 235) co_return std::expected<void, SmtpFailure>{};
        if (reply->code == 535) co_return std::unexpected(SmtpFailure::rejected);
        remembered = true;
    }
    co_return std::unexpected(remembered ? SmtpFailure::rejected : SmtpFailure::no_mechanism);
}

SmtpFailure from_tls(const tls::TlsError& error) {
    if (error.is_certificate()) return SmtpFailure::certificate;
    if (error.kind == tls::TlsErrorKind::timed_out) return SmtpFailure::timed_out;
    return SmtpFailure::io;
}

// The protocol layer's connect: TCP (and TLS from the first byte), greeting, EHLO, STARTTLS and
// EHLO again where the endpoint asks for it, sign-in.
asio::awaitable<std::expected<SmtpSession, SmtpFailure>> layer_connect(SmtpConfig config,
                                                                       contracts::SecretString username,
                                                                       contracts::SecretString password) {
    tls::ConnectOptions options = reached(config.tls_server_name, config.port, config.reach);
    options.security = config.implicit_tls ? tls::Security::implicit_tls : tls::Security::plain;
    options.connect_timeout = config.timeout;
    options.max_line = smtp_stream_line;
    auto connected = co_await tls::Connection::connect(std::move(options));
    if (!connected) co_return std::unexpected(from_tls(connected.error()));
    MailStream stream = *connected;
    auto greeting = co_await read_reply(stream);
    if (!greeting) co_return std::unexpected(greeting.error());
    if (!positive(*greeting)) co_return std::unexpected(SmtpFailure::reply);
    auto extensions = co_await ehlo(stream, config.local_host);
    if (!extensions) co_return std::unexpected(extensions.error());
    if (!config.implicit_tls && !config.plain) {
        // Without STARTTLS the conversation ends here: it never goes on in plaintext.
        if (!extensions->has("STARTTLS")) co_return std::unexpected(SmtpFailure::no_starttls);
        auto go_ahead = co_await exchange(stream, smtp::starttls());
        if (!go_ahead) co_return std::unexpected(go_ahead.error());
        if (!positive(*go_ahead)) co_return std::unexpected(SmtpFailure::reply);
        auto secured = co_await stream->start_tls();
        if (!secured) co_return std::unexpected(from_tls(secured.error()));
        extensions = co_await ehlo(stream, config.local_host);
        if (!extensions) co_return std::unexpected(extensions.error());
    }
    auto signed_in = co_await sign_in(stream, *extensions, std::move(username), std::move(password));
    if (!signed_in) co_return std::unexpected(signed_in.error());
    co_return SmtpSession(std::move(stream), config.reach, std::move(*extensions));
}

}  // namespace

asio::awaitable<std::expected<smtp::Reply, SmtpFailure>> SmtpSession::command(std::string line) {
    auto work = exchange(stream_, std::move(line));
    auto outcome = co_await rt::with_timeout(smtp_command_limit, std::move(work), reach_.clock);
    if (!outcome) {
        stream_->close();
        co_return std::unexpected(SmtpFailure::timed_out);
    }
    co_return std::move(*outcome);
}

asio::awaitable<std::expected<smtp::Reply, SmtpFailure>> SmtpSession::quit() {
    co_return co_await command(smtp::quit());
}

std::expected<SmtpConfig, ProviderError> smtp_builder(Endpoint endpoint, tls::Reach reach) {
    if (auto config = tls_config(reach.trust_anchors); !config) return std::unexpected(config.error());
    SmtpConfig config;
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    config.address = (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
    config.tls_server_name = endpoint.host;
    config.port = endpoint.port;
    config.implicit_tls = endpoint.security == Security::ImplicitTls;
    config.plain = endpoint.security == Security::Plain;
    config.reach = std::move(reach);
    return config;
}

ProviderError smtp_error(SmtpFailure failure) {
    switch (failure) {
        case SmtpFailure::certificate:
            return ProviderError::tls(
                "Check the SMTP hostname and certificate. Encryption was not disabled.");
        case SmtpFailure::rejected:
            return ProviderError::auth(contracts::AuthKind::SignInRequired);
        case SmtpFailure::no_mechanism:
            return ProviderError::unsupported("SMTP server authentication method");
        default:
            return ProviderError::network(
                "SMTP connection failed. Check the hostname, encryption support and network connection.");
    }
}

asio::awaitable<std::expected<SmtpSession, ProviderError>> smtp_connect(Endpoint endpoint,
                                                                        contracts::Credentials credentials,
                                                                        tls::Reach reach) {
    const auto* password = std::get_if<contracts::Credentials::Password>(&credentials.value());
    if (!password) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
    auto config = smtp_builder(std::move(endpoint), reach);
    if (!config) co_return std::unexpected(config.error());
    const bool plain = config->plain;
    const auto limit = config->timeout;
    auto work = layer_connect(std::move(*config), password->username, password->password);
    auto outcome = co_await rt::with_timeout(limit, std::move(work), reach.clock);
    if (!outcome) {
        co_return std::unexpected(plain ? ProviderError::network("SMTP sign-in timed out")
                                        : smtp_error(SmtpFailure::timed_out));
    }
    if (!*outcome) co_return std::unexpected(smtp_error(outcome->error()));
    co_return std::move(**outcome);
}

asio::awaitable<std::expected<Endpoint, ProviderError>> verify_smtp(contracts::AccountSettings settings,
                                                                    contracts::Credentials credentials,
                                                                    tls::Reach reach) {
    auto candidates = plans(settings, "smtp");
    if (!candidates) co_return std::unexpected(candidates.error());
    ProviderError remembered = ProviderError::network("Mail server could not be reached");
    for (const auto& endpoint : candidates->endpoints) {
        if (endpoint.security == Security::Plain && !candidates->allow_unencrypted)
            co_return std::unexpected(ProviderError::insecure_connection("SMTP"));
        auto attempt = [](Endpoint e, contracts::Credentials c,
                          tls::Reach t) -> asio::awaitable<std::expected<void, ProviderError>> {
            auto session = co_await smtp_connect(std::move(e), std::move(c), t);
            if (!session) co_return std::unexpected(session.error());
            // The answer to QUIT does not matter; a server that never gives one is not waited for.
            auto quit = session->quit();
            (void)co_await rt::with_timeout(smtp_quit_limit, std::move(quit), t.clock);
            co_return std::expected<void, ProviderError>{};
        };
        auto work = attempt(endpoint, credentials, reach);
        auto outcome = co_await rt::with_timeout(smtp_check_limit, std::move(work), reach.clock);
        if (outcome && *outcome) co_return endpoint;
        ProviderError error =
            outcome ? outcome->error() : ProviderError::network("Mail connection attempt timed out");
        const auto& value = error.value();
        if (std::holds_alternative<ProviderError::Auth>(value) ||
            std::holds_alternative<ProviderError::Tls>(value) ||
            std::holds_alternative<ProviderError::Unsupported>(value)) {
            co_return std::unexpected(std::move(error));
        }
        remembered = std::move(error);
    }
    co_return std::unexpected(std::move(remembered));
}

}  // namespace quorvane::mailconn::connection
