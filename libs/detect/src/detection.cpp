#include "quorvane/detect/detection.hpp"

#include <quorvane/detect/discovery.hpp>
#include <quorvane/ews/discovery.hpp>
#include <quorvane/jmap/discovery.hpp>
#include <quorvane/jmap/discovery_dns.hpp>
#include <quorvane/jmap/session.hpp>
#include <quorvane/jmap/transport.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/url/url.hpp>

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace quorvane::detect {

namespace {

using contracts::AccountKind;
using contracts::ProviderError;

// A refusal reads as the provider's not-supported error does ("Not supported: ...").
DetectionError unsupported(std::string_view text) {
    return DetectionError{.code = "Unsupported",
                          .message = ProviderError::unsupported(std::string(text)).message(),
                          .retryable = false};
}

// Unicode white space off both ends; text that is not UTF-8 is left as it is for the readers to refuse.
std::string trim(std::string text) {
    if (!text::is_valid_utf8(text)) return text;
    return std::string(text::trim_white_space(text));
}

discovery::Options mail_options(const Options& options) {
    return discovery::Options{.dns_servers = options.dns_servers,
                              .reach = options.reach,
                              .mail_trust_anchors = options.mail_trust_anchors};
}

std::optional<DaderizedDiscovery> from_document(const jmap::transport::Answer& answer,
                                                const std::string& email, rt::Clock& clock) {
    auto document = jmap::discovery::read_json(answer, clock.now());
    if (!document) return std::nullopt;
    auto parsed = jmap::discovery::parse_autoconfig(*document, email);
    if (!parsed) return std::nullopt;
    return DaderizedDiscovery{std::move(parsed->settings), std::move(parsed->methods)};
}

asio::awaitable<std::optional<DaderizedDiscovery>> probe_session(
    std::string url, std::string email, std::shared_ptr<jmap::transport::HttpsClient> client) {
    auto checked = jmap::session::https_url(url);
    if (!checked) co_return std::nullopt;
    auto found = co_await jmap::discovery::probe(std::move(*checked), std::move(email), std::move(client));
    if (!found) co_return std::nullopt;
    co_return DaderizedDiscovery{std::move(found->settings), std::move(found->methods)};
}

// The sources in their order; the first discovery ends the search.
asio::awaitable<std::optional<DaderizedDiscovery>> search_workspace(std::string email, Options options) {
    auto domain = jmap::discovery::email_domain(email);
    if (!domain) co_return std::nullopt;
    jmap::transport::ClientOptions client_options;
    client_options.trust_anchors = options.reach.trust_anchors;
    client_options.host_overrides = options.reach.host_overrides;
    client_options.clock = options.reach.clock;
    auto made = jmap::transport::client(co_await asio::this_coro::executor, std::move(client_options));
    if (!made) co_return std::nullopt;
    auto client = std::move(*made);
    auto document_url =
        jmap::session::https_url(fmt::format("https://autoconfig.{}/.well-known/quorvane.json", *domain));
    auto well_known = jmap::session::https_url(fmt::format("https://{}/.well-known/jmap", *domain));
    if (!document_url || !well_known) co_return std::nullopt;
    std::optional<url::Url> service;
    if (!options.autoconfig_service.empty()) {
        std::string base = options.autoconfig_service;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        auto checked = jmap::session::https_url(base + "/v1/autoconfig");
        if (!checked) co_return std::nullopt;
        checked->append_query_pair("email", email);
        service = std::move(*checked);
    }

    // The domain's own document, briefly.
    auto fetch_document = jmap::discovery::fetch(client, std::move(*document_url));
    auto document =
        co_await rt::with_timeout(workspace_document_limit, std::move(fetch_document), options.reach.clock);
    if (document && *document && (*document)->response.status >= 200 && (*document)->response.status <= 299) {
        auto found = from_document(**document, email, client->clock());
        if (found) co_return found;
    }

    // Service records, then the domain's well-known URL.
    jmap::discovery_dns::LookupOptions lookup;
    lookup.servers = options.dns_servers;
    lookup.clock = options.reach.clock;
    auto candidates = co_await jmap::discovery_dns::session_urls(*domain, std::move(lookup));
    candidates.push_back(well_known->href());
    for (const auto& candidate : candidates) {
        auto found = co_await probe_session(candidate, email, client);
        if (found) co_return found;
    }

    // The maker's service.
    if (!service) co_return std::nullopt;
    auto answer = co_await jmap::discovery::fetch(client, std::move(*service));
    if (!answer || answer->response.status == 404) co_return std::nullopt;
    co_return from_document(*answer, email, client->clock());
}

std::optional<std::string> host_entry(std::string_view value) {
    auto parsed = url::Url::parse(value);
    if (!parsed) return std::nullopt;
    const auto& host = parsed->host();
    if (host.kind == url::HostKind::none || host.kind == url::HostKind::empty || host.text.empty()) {
        return std::nullopt;
    }
    if (const auto port = parsed->port()) return fmt::format("{}:{}", host.text, *port);
    return host.text;
}

asio::awaitable<Result<ProbeResult>> mail_servers(AccountKind kind, std::string email, Options options) {
    auto found = co_await discovery::discover(std::move(email), kind, mail_options(options));
    if (!found) co_return std::unexpected(discovery_not_found());
    co_return ProbeResult{.kind = kind,
                          .settings = std::move(found->settings),
                          .suggested_username = std::move(found->username),
                          .needs = {"password"}};
}

asio::awaitable<Result<ProbeResult>> exchange_server(std::string email, Options options) {
    ews::discovery::Options exchange{.dns_servers = options.dns_servers, .reach = options.reach};
    auto found = co_await ews::discovery::discover(std::move(email), std::move(exchange));
    if (!found) co_return std::unexpected(discovery_not_found());
    co_return ProbeResult{.kind = AccountKind::ExchangeEws,
                          .settings = std::move(found->settings),
                          .suggested_username = std::move(found->username),
                          .needs = {"password"}};
}

}  // namespace

std::string_view product_autoconfig_service() {
    return QUORVANE_AUTOCONFIG_SERVICE;
}

DetectionError discovery_not_found() {
    return DetectionError{
        .code = "DiscoveryNotFound", .message = std::string(not_found_text), .retryable = true};
}

Result<ProbeResult> migration_destination_probe(DaderizedDiscovery discovery) {
    const bool password =
        std::find(discovery.auth.begin(), discovery.auth.end(), "password") != discovery.auth.end();
    if (!password) return std::unexpected(unsupported(workspace_oauth_text));
    std::optional<std::string> username = discovery.settings.email;
    return ProbeResult{.kind = discovery.settings.kind,
                       .settings = std::move(discovery.settings),
                       .suggested_username = std::move(username),
                       .needs = std::move(discovery.auth)};
}

asio::awaitable<Result<ProbeResult>> discover_daderized_settings(std::string email, Options options) {
    email = trim(std::move(email));
    auto clock = options.reach.clock;
    auto search = search_workspace(std::move(email), std::move(options));
    auto found = co_await rt::with_timeout(workspace_limit, std::move(search), std::move(clock));
    if (!found || !*found) co_return std::unexpected(unsupported(workspace_not_found_text));
    co_return migration_destination_probe(std::move(**found));
}

asio::awaitable<Result<ProbeResult>> discover_servers(AccountKind kind, std::string email, Options options) {
    switch (kind) {
        case AccountKind::Vantrel:
            co_return co_await discover_daderized_settings(std::move(email), std::move(options));
        case AccountKind::ExchangeEws:
            co_return co_await exchange_server(std::move(email), std::move(options));
        case AccountKind::Imap:
        case AccountKind::Pop3:
            co_return co_await mail_servers(kind, std::move(email), std::move(options));
        default:
            co_return std::unexpected(unsupported(manual_source_text));
    }
}

Result<ProbeResult> with_host_entries(ProbeResult result) {
    for (std::string_view name : {"imap", "pop3", "smtp", "ews"}) {
        const auto url = result.settings.endpoints.find(fmt::format("{}_url", name));
        if (url == result.settings.endpoints.end()) continue;
        auto host = host_entry(url->second);
        if (!host) return std::unexpected(discovery_not_found());
        result.settings.endpoints[fmt::format("{}_host", name)] = std::move(*host);
    }
    return result;
}

asio::awaitable<Result<ProbeResult>> account_probe_view(AccountKind kind, std::string email,
                                                        Options options) {
    email = trim(std::move(email));
    auto clock = options.reach.clock;
    auto detection = discover_servers(kind, std::move(email), std::move(options));
    auto found = co_await rt::with_timeout(probe_limit, std::move(detection), std::move(clock));
    if (!found) co_return std::unexpected(discovery_not_found());
    if (!*found) co_return std::unexpected(found->error());
    co_return with_host_entries(std::move(**found));
}

}  // namespace quorvane::detect
