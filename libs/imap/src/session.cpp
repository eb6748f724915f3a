#include "quorvane/imap/session.hpp"

#include <utility>

namespace quorvane::imap {
namespace {

using contracts::ProviderError;
using protocol::Failure;

constexpr std::string_view text_sign_in_incomplete =
    "IMAP sign-in could not be completed. Check server and network settings.";

bool has_line_end(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

ProviderError operation_failed() {
    return ProviderError::network("IMAP operation failed; check the account connection and retry");
}

asio::awaitable<std::expected<protocol::RunResult, ProviderError>> ImapSession::run(
    protocol::Command command, std::chrono::nanoseconds limit) {
    protocol::RunBounds bounds(limit);
    co_return co_await run(std::move(command), std::move(bounds));
}

asio::awaitable<std::expected<protocol::RunResult, ProviderError>> ImapSession::run(
    protocol::Command command, protocol::RunBounds bounds) {
    auto result = co_await client_->run(std::move(command), std::move(bounds));
    if (!result) co_return std::unexpected(operation_failed());
    co_return std::move(*result);
}

asio::awaitable<std::expected<ImapSession, ProviderError>> open_session(
    ConnectionSettings settings, tls::Reach reach, std::vector<protocol::Command> ahead) {
    auto stream = co_await mailconn::connection::tcp_connect(settings.incoming, reach);
    if (!stream) co_return std::unexpected(stream.error());
    switch (settings.incoming.security) {
        case mailconn::connection::Security::ImplicitTls: {
            auto secured = co_await mailconn::connection::tls_connect(*stream, settings.incoming.host, reach);
            if (!secured) co_return std::unexpected(secured.error());
            break;
        }
        case mailconn::connection::Security::StartTls: {
            // The greeting and anything else untagged that comes first are taken in by the command.
            // The client and what it read are dropped afterwards: bytes the server sent after its
            // go-ahead are never read as part of the encrypted session.
            auto client = std::make_unique<protocol::Client>(*stream, reach.clock);
            auto answer = co_await client->run(protocol::Command("STARTTLS"), starttls_limit);
            client.reset();
            if (!answer) {
                (*stream)->close();
                co_return std::unexpected(ProviderError::network(answer.error().failure == Failure::timed_out
                                                                     ? "IMAP STARTTLS timed out"
                                                                     : "IMAP STARTTLS is unavailable"));
            }
            auto secured = co_await mailconn::connection::tls_connect(*stream, settings.incoming.host, reach);
            if (!secured) co_return std::unexpected(secured.error());
            break;
        }
        case mailconn::connection::Security::Plain:
            break;
    }
    auto client = std::make_unique<protocol::Client>(*stream, reach.clock);
    // A quoted string cannot hold CR or LF; refused here so that no part of the password is sent.
    if (has_line_end(settings.username.reveal()) || has_line_end(settings.password.reveal())) {
        (*stream)->close();
        co_return std::unexpected(ProviderError::network(std::string(text_sign_in_incomplete)));
    }
    protocol::Command login("LOGIN");
    login.string(settings.username.reveal()).string(settings.password.reveal()).sensitive();
    if (!ahead.empty()) {
        ahead.insert(ahead.begin(), login);
        // Unwritable ahead: nothing was sent, and each command goes out when it is run.
        auto written = co_await client->send_ahead(std::move(ahead));
        if (!written && written.error().failure != Failure::unwritable) {
            (*stream)->close();
            co_return std::unexpected(ProviderError::network(std::string(text_sign_in_incomplete)));
        }
    }
    auto signed_in = co_await client->run(std::move(login), login_limit);
    if (!signed_in) {
        (*stream)->close();
        switch (signed_in.error().failure) {
            case Failure::no:
                co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
            case Failure::timed_out:
                co_return std::unexpected(ProviderError::network("IMAP sign-in timed out"));
            default:
                co_return std::unexpected(ProviderError::network(std::string(text_sign_in_incomplete)));
        }
    }
    co_return ImapSession(std::move(client));
}

}  // namespace quorvane::imap
