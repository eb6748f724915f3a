#include <quorvane/detect/discovery_probe.hpp>

#include "discovery_join.hpp"

#include <quorvane/mailconn/connection.hpp>
#include <quorvane/mailconn/endpoint.hpp>
#include <quorvane/mailconn/smtp_reply.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/tls/connection.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <string_view>

namespace quorvane::detect::discovery_probe {

namespace {

using contracts::ProviderError;
using Stream = std::shared_ptr<tls::Connection>;
template <class T>
using Result = std::expected<T, ProviderError>;

constexpr std::string_view encrypted_only = "Discovery requires an encrypted mail endpoint";
constexpr std::string_view budget_spent = "Mail discovery response exceeds its byte budget";

ProviderError io_failure(const tls::TlsError& error) {
    return ProviderError::network(error.message);
}

// The reading side of one probe: every line counts against the budget, line ends included.
struct Reader {
    Stream stream;
    std::size_t budget = read_budget;

    asio::awaitable<Result<std::string>> line() {
        if (budget == 0) co_return std::unexpected(ProviderError::network(std::string(budget_spent)));
        auto read = co_await stream->read_line();
        if (!read) {
            if (read.error().kind == tls::TlsErrorKind::line_too_long) {
                co_return std::unexpected(ProviderError::network(std::string(budget_spent)));
            }
            co_return std::unexpected(io_failure(read.error()));
        }
        const std::size_t used = read->size() + 2;
        if (used > budget) {
            budget = 0;
            co_return std::unexpected(ProviderError::network(std::string(budget_spent)));
        }
        budget -= used;
        co_return std::move(*read);
    }

    asio::awaitable<Result<void>> send(std::string bytes) {
        auto written = co_await stream->write_all(std::move(bytes));
        if (!written) co_return std::unexpected(io_failure(written.error()));
        co_return Result<void>{};
    }
};

struct Target {
    tls::ConnectOptions options;
    mailconn::connection::Security security = mailconn::connection::Security::ImplicitTls;
};

Target target_of(const mailconn::connection::Endpoint& endpoint, const tls::Reach& reach,
                 std::size_t max_line) {
    Target target{.options = mailconn::connection::reached(endpoint.host, endpoint.port, reach),
                  .security = endpoint.security};
    target.options.security = endpoint.security == mailconn::connection::Security::ImplicitTls
                                  ? tls::Security::implicit_tls
                                  : tls::Security::plain;
    target.options.connect_timeout = probe_limit;
    target.options.io_timeout = probe_limit;
    target.options.max_line = max_line;
    return target;
}

asio::awaitable<Result<Stream>> open(Target target) {
    auto opened = co_await tls::Connection::connect(std::move(target.options));
    if (!opened) co_return std::unexpected(io_failure(opened.error()));
    co_return std::move(*opened);
}

asio::awaitable<Result<void>> upgrade(Stream stream) {
    auto secured = co_await stream->start_tls();
    if (!secured) {
        if (secured.error().is_certificate()) {
            co_return std::unexpected(ProviderError::tls(
                "Check the server hostname and certificate. Encryption was not disabled."));
        }
        co_return std::unexpected(ProviderError::network("Mail TLS negotiation failed"));
    }
    co_return Result<void>{};
}

// IMAP: lines until the tagged completion; true when it is OK.
asio::awaitable<Result<bool>> imap_command(Reader& reader, std::string tag, std::string command) {
    auto sent = co_await reader.send(fmt::format("{} {}\r\n", tag, command));
    if (!sent) co_return std::unexpected(sent.error());
    const std::string prefix = tag + " ";
    while (true) {
        auto line = co_await reader.line();
        if (!line) co_return std::unexpected(line.error());
        if (!line->starts_with(prefix)) continue;
        const std::string_view status = std::string_view(*line).substr(prefix.size(), 2);
        co_return text::equals_ignoring_ascii_case(status, "OK") &&
            (line->size() == prefix.size() + 2 || (*line)[prefix.size() + 2] == ' ');
    }
}

asio::awaitable<Result<void>> check_imap(Target target) {
    const bool starttls = target.security == mailconn::connection::Security::StartTls;
    auto opened = co_await open(std::move(target));
    if (!opened) co_return std::unexpected(opened.error());
    Reader reader{*opened};
    if (starttls) {
        auto ok = co_await imap_command(reader, "a1", "STARTTLS");
        if (!ok || !*ok) co_return std::unexpected(ProviderError::invalid("IMAP STARTTLS is unavailable"));
        auto secured = co_await upgrade(reader.stream);
        if (!secured) co_return std::unexpected(secured.error());
    }
    auto ok = co_await imap_command(reader, "a2", "CAPABILITY");
    if (!ok || !*ok)
        co_return std::unexpected(ProviderError::invalid("Endpoint did not answer IMAP CAPABILITY"));
    co_return Result<void>{};
}

// SMTP: one reply, its continuation lines joined.
asio::awaitable<Result<mailconn::smtp::Reply>> smtp_reply(Reader& reader) {
    mailconn::smtp::Reply reply;
    while (true) {
        auto line = co_await reader.line();
        if (!line) co_return std::unexpected(line.error());
        const std::string& text = *line;
        if (text.size() < 3 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
            !std::isdigit(static_cast<unsigned char>(text[1])) ||
            !std::isdigit(static_cast<unsigned char>(text[2])) ||
            (text.size() > 3 && text[3] != ' ' && text[3] != '-')) {
            co_return std::unexpected(ProviderError::invalid("SMTP server sent an invalid reply"));
        }
        const int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
        if (reply.lines.empty()) reply.code = code;
        reply.lines.push_back(text.size() > 4 ? text.substr(4) : std::string());
        if (text.size() == 3 || text[3] == ' ') co_return reply;
    }
}

asio::awaitable<Result<mailconn::smtp::Reply>> smtp_command(Reader& reader, std::string line) {
    auto sent = co_await reader.send(std::move(line));
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await smtp_reply(reader);
}

bool positive(const mailconn::smtp::Reply& reply) {
    return reply.code >= 200 && reply.code <= 299;
}

asio::awaitable<Result<void>> check_smtp(Target target) {
    const bool starttls = target.security == mailconn::connection::Security::StartTls;
    auto opened = co_await open(std::move(target));
    if (!opened) co_return std::unexpected(opened.error());
    Reader reader{*opened};
    const auto not_ready = ProviderError::invalid("SMTP service is not ready");
    auto greeting = co_await smtp_reply(reader);
    if (!greeting) co_return std::unexpected(greeting.error());
    if (!positive(*greeting)) co_return std::unexpected(not_ready);
    if (starttls) {
        auto ehlo = co_await smtp_command(reader, "EHLO localhost\r\n");
        if (!ehlo) co_return std::unexpected(ehlo.error());
        if (!positive(*ehlo) || !mailconn::smtp::parse_ehlo(*ehlo).has("STARTTLS")) {
            co_return std::unexpected(ProviderError::invalid("SMTP STARTTLS is unavailable"));
        }
        auto go = co_await smtp_command(reader, "STARTTLS\r\n");
        if (!go) co_return std::unexpected(go.error());
        if (!positive(*go)) co_return std::unexpected(not_ready);
        auto secured = co_await upgrade(reader.stream);
        if (!secured) co_return std::unexpected(secured.error());
    }
    auto ehlo = co_await smtp_command(reader, "EHLO localhost\r\n");
    if (!ehlo) co_return std::unexpected(ehlo.error());
    bool password = false;
    if (positive(*ehlo)) {
        const auto extensions = mailconn::smtp::parse_ehlo(*ehlo);
        for (std::string_view mechanism : {"PLAIN", "LOGIN", "CRAM-MD5", "DIGEST-MD5"}) {
            password = password || extensions.has_auth(mechanism);
        }
    }
    auto quit = co_await smtp_command(reader, "QUIT\r\n");
    (void)quit;  // whatever the server answers to QUIT, the check is already decided
    if (!password) {
        co_return std::unexpected(
            ProviderError::invalid("SMTP endpoint does not advertise authenticated submission"));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> pop3_status(Reader& reader) {
    auto line = co_await reader.line();
    if (!line) co_return std::unexpected(line.error());
    if (!line->starts_with("+OK")) co_return std::unexpected(ProviderError::invalid("POP3 command failed"));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> check_pop3(Target target) {
    const bool starttls = target.security == mailconn::connection::Security::StartTls;
    auto opened = co_await open(std::move(target));
    if (!opened) co_return std::unexpected(opened.error());
    // POP3 reads are bounded by the line limit of the connection rather than by the byte budget.
    Reader reader{*opened, static_cast<std::size_t>(-1)};
    auto greeting = co_await reader.line();
    if (!greeting) co_return std::unexpected(greeting.error());
    if (greeting->size() < 3 || !greeting->starts_with("+OK")) {
        co_return std::unexpected(ProviderError::invalid("Invalid POP3 greeting"));
    }
    if (starttls) {
        auto sent = co_await reader.send("STLS\r\n");
        if (!sent) co_return std::unexpected(sent.error());
        auto answer = co_await pop3_status(reader);
        if (!answer) co_return std::unexpected(answer.error());
        auto secured = co_await reader.stream->start_tls();
        if (!secured) {
            if (secured.error().is_certificate()) {
                co_return std::unexpected(ProviderError::tls(
                    "Check the POP3 hostname and certificate. Encryption was not disabled."));
            }
            co_return std::unexpected(ProviderError::network("POP3 TLS negotiation failed"));
        }
    }
    auto sent = co_await reader.send("QUIT\r\n");
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await pop3_status(reader);
}

// One probe under its own limit; its URL goes into `found` when it succeeded in time.
asio::awaitable<void> worker(std::shared_ptr<std::vector<std::string>> urls,
                             std::shared_ptr<std::atomic<std::size_t>> next,
                             std::shared_ptr<std::vector<char>> found, tls::Reach reach) {
    while (true) {
        const std::size_t index = next->fetch_add(1);
        if (index >= urls->size()) co_return;
        auto run = probe((*urls)[index], reach);
        auto outcome = co_await rt::with_timeout(probe_limit, std::move(run), reach.clock);
        if (outcome && *outcome) (*found)[index] = 1;
    }
}

}  // namespace

discovery_dns::Groups standard_candidates(const std::vector<std::string>& hosts) {
    struct Row {
        std::string_view scheme;
        std::uint16_t port;
    };
    static constexpr Row rows[] = {{"imaps", 993},         {"imap+starttls", 143}, {"pop3s", 995},
                                   {"pop3+starttls", 110}, {"smtps", 465},         {"smtps", 465},
                                   {"smtp+starttls", 587}};
    const std::size_t count = std::min(hosts.size(), max_hosts);
    discovery_dns::Groups groups;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (std::size_t h = 0; h < count; ++h) {
            groups[g].push_back(fmt::format("{}://{}:{}", rows[g].scheme, hosts[h], rows[g].port));
        }
    }
    for (std::size_t h = 0; h < count; ++h)
        groups[6].push_back(fmt::format("smtp+starttls://{}:25", hosts[h]));
    return groups;
}

asio::awaitable<Result<void>> probe(std::string url, tls::Reach reach) {
    const auto split = url.find("://");
    if (split == std::string::npos)
        co_return std::unexpected(ProviderError::invalid(std::string(encrypted_only)));
    const std::string scheme = url.substr(0, split);
    std::string_view protocol;
    if (scheme == "imaps" || scheme == "imap+starttls")
        protocol = "imap";
    else if (scheme == "pop3s" || scheme == "pop3+starttls")
        protocol = "pop3";
    else if (scheme == "smtps" || scheme == "smtp+starttls")
        protocol = "smtp";
    else
        co_return std::unexpected(ProviderError::invalid(std::string(encrypted_only)));
    auto endpoint = mailconn::connection::endpoint(url, protocol);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    if (protocol == "pop3") co_return co_await check_pop3(target_of(*endpoint, reach, pop3_line_limit));
    auto target = target_of(*endpoint, reach, read_budget);
    if (protocol == "imap") co_return co_await check_imap(std::move(target));
    co_return co_await check_smtp(std::move(target));
}

asio::awaitable<std::set<std::string>> usable(std::vector<std::string> urls, tls::Reach reach) {
    if (urls.size() > max_candidates) co_return std::set<std::string>{};
    std::sort(urls.begin(), urls.end());
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
    auto shared = std::make_shared<std::vector<std::string>>(std::move(urls));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto found = std::make_shared<std::vector<char>>(shared->size(), 0);
    std::vector<asio::awaitable<void>> workers;
    for (std::size_t i = 0; i < std::min(probes_in_flight, shared->size()); ++i) {
        workers.push_back(worker(shared, next, found, reach));
    }
    co_await detail::join_all(std::move(workers));
    std::set<std::string> result;
    for (std::size_t i = 0; i < shared->size(); ++i) {
        if ((*found)[i] != 0) result.insert((*shared)[i]);
    }
    co_return result;
}

}  // namespace quorvane::detect::discovery_probe
