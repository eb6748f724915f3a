// Submitting a finished message through the account's SMTP server. Once MAIL FROM has been attempted
// every failure is reported as an unknown outcome: the server may have accepted the message, and a
// blind retry could send it twice.

#include "quorvane/mailconn/submission.hpp"

#include "quorvane/mailconn/smtp_command.hpp"
#include "quorvane/mailconn/smtp_connection.hpp"

#include <algorithm>

namespace quorvane::mailconn::smtp {
namespace {

bool is_alpha_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// atext (RFC 5322 section 3.2.3).
bool is_atext(char c) {
    return is_alpha_digit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Dot-string = Atom *("." Atom)
bool is_dot_string(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || is_atext(c); });
}

// Quoted-string = DQUOTE *QcontentSMTP DQUOTE; qtextSMTP is %d32-33 / %d35-91 / %d93-126 and
// quoted-pairSMTP a backslash before %d32-126.
bool is_quoted_string(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    s = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            if (++i == s.size()) return false;
            const auto q = static_cast<unsigned char>(s[i]);
            if (q < 32 || q > 126) return false;
        } else if (c < 32 || c > 126 || c == '"') {
            return false;
        }
    }
    return true;
}

// Domain = sub-domain *("." sub-domain); sub-domain = Let-dig [Ldh-str]
bool is_domain(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t start = 0;;) {
        const auto dot = s.find('.', start);
        const auto label =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || !is_alpha_digit(label.front()) || !is_alpha_digit(label.back()) ||
            !std::all_of(label.begin(), label.end(), [](char c) { return is_alpha_digit(c) || c == '-'; }))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// address-literal = "[" ... "]" whose inside is dcontent (%d33-90 / %d94-126): IPv4, "IPv6:..." or a
// standardised tag; its finer grammar is the server's to judge, as long as nothing can break out.
bool is_address_literal(std::string_view s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    s = s.substr(1, s.size() - 2);
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 33 && c <= 90) || (c >= 94 && c <= 126);
    });
}

}  // namespace

bool is_mailbox(std::string_view address) {
    const auto at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    const auto local = address.substr(0, at);
    const auto domain = address.substr(at + 1);
    if (!is_dot_string(local) && !is_quoted_string(local)) return false;
    return is_domain(domain) || is_address_literal(domain);
}

bool is_valid_envelope(const contracts::SmtpEnvelope& envelope) {
    return !envelope.to.empty() && is_mailbox(envelope.from) &&
           std::all_of(envelope.to.begin(), envelope.to.end(),
                       [](const std::string& a) { return is_mailbox(a); });
}

namespace {

using contracts::ProviderError;

ProviderError status_unknown() {
    return ProviderError::invalid("SMTP submission status is unknown; check Sent before retrying");
}

bool positive(const std::expected<Reply, connection::SmtpFailure>& reply) {
    return reply && reply->code >= 200 && reply->code < 300;
}

// MAIL FROM to the final reply after the data; false for any failure on the way.
asio::awaitable<bool> submit(connection::SmtpSession& session, contracts::SharedBytes mime,
                             contracts::SmtpEnvelope envelope) {
    const bool dsn = envelope.request_delivery_receipt;
    auto from = mail_from(envelope.from, dsn ? "RET=HDRS" : "");
    if (!from) co_return false;
    auto sender = co_await session.command(std::move(*from));
    if (!positive(sender)) co_return false;
    for (const auto& recipient : envelope.to) {
        auto to = rcpt_to(recipient, dsn ? "NOTIFY=SUCCESS,FAILURE,DELAY" : "");
        if (!to) co_return false;
        auto accepted = co_await session.command(std::move(*to));
        if (!positive(accepted)) co_return false;
    }
    auto go_ahead = co_await session.command(data());
    if (!go_ahead || go_ahead->code != 354) co_return false;
    // Writing the message and reading the final reply share the one command time-out.
    auto done = co_await session.command(dot_stuffed(mime.view()));
    co_return positive(done);
}

}  // namespace

asio::awaitable<std::expected<void, ProviderError>> submit_message(connection::Endpoint outgoing,
                                                                   contracts::Credentials credentials,
                                                                   tls::Reach reach,
                                                                   contracts::SharedBytes mime,
                                                                   contracts::SmtpEnvelope envelope) {
    if (!is_valid_envelope(envelope))
        co_return std::unexpected(ProviderError::invalid("Invalid SMTP envelope"));
    auto session =
        co_await connection::smtp_connect(std::move(outgoing), std::move(credentials), std::move(reach));
    if (!session) co_return std::unexpected(session.error());

    if (envelope.request_delivery_receipt) {
        auto hello = ehlo("localhost");
        if (!hello) co_return std::unexpected(ProviderError::network("SMTP capability check failed"));
        auto reply = co_await session->command(std::move(*hello));
        if (!positive(reply))
            co_return std::unexpected(ProviderError::network("SMTP capability check failed"));
        if (!parse_ehlo(*reply).has("DSN")) {
            (void)co_await session->quit();
            co_return std::unexpected(
                ProviderError::unsupported("This SMTP server does not advertise delivery receipts (DSN)"));
        }
    }
    const bool submitted = co_await submit(*session, std::move(mime), std::move(envelope));
    if (!submitted) {
        session->stream()->close();
        co_return std::unexpected(status_unknown());
    }
    (void)co_await session->quit();
    session->stream()->close();
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quorvane::mailconn::smtp
