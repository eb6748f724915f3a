#include <quorvane/ews/discovery.hpp>

#include <quorvane/dns/records.hpp>
#include <quorvane/dns/resolver.hpp>
#include <quorvane/http/client.hpp>
#include <quorvane/runtime/blocking.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/text/ascii.hpp>

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::ews::discovery {

namespace {

bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
}

dns::SystemResolverOptions system_options(const Options& options) {
    dns::SystemResolverOptions o;
    for (const auto& server : options.dns_servers) {
        if (server.address().is_v4()) o.servers.push_back(server);
    }
    return o;
}

asio::awaitable<std::vector<url::Url>> lookup(std::string domain, Options options) {
    dns::ResolverOptions resolver{
        .servers = options.dns_servers,
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(query_timeout),
        .attempts = 1};
    std::string name = fmt::format("_autodiscover._tcp.{}.", domain);
    auto answer = co_await dns::query_srv(std::move(name), std::move(resolver));
    if (!answer) co_return std::vector<url::Url>{};
    co_return candidates_from_records(std::move(*answer));
}

}  // namespace

std::optional<url::Url> candidate(std::string_view host, std::uint16_t port) {
    if (port == 0 || !dns::is_host_name(host)) return std::nullopt;
    auto parsed = url::Url::parse(fmt::format("https://{}:{}/EWS/Exchange.asmx", host, port));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::vector<url::Url> candidates_from_records(std::vector<dns::SrvRecord> records) {
    std::vector<url::Url> urls;
    if (records.size() > max_records) return urls;
    dns::sort_srv_by_priority_then_weight(records);
    for (const auto& record : records) {
        if (urls.size() >= max_dns_candidates) break;
        if (record.is_unavailable()) continue;
        std::string host = record.target;
        while (!host.empty() && host.back() == '.')
            host.pop_back();
        auto url = candidate(host, record.port);
        if (url) urls.push_back(std::move(*url));
    }
    return urls;
}

std::vector<url::Url> system_srv_candidates(const std::string& domain,
                                            const dns::SystemResolverOptions& options) {
    const std::string name = "_autodiscover._tcp." + domain;
    if (name.find('\0') != std::string::npos) return {};
    auto answer = dns::query_srv_blocking(name, options);
    if (!answer) return {};
    return candidates_from_records(std::move(*answer));
}

asio::awaitable<std::vector<url::Url>> srv_candidates(std::string domain, Options options) {
    auto clock = options.reach.clock;
    auto work = lookup(std::move(domain), std::move(options));
    auto found = co_await rt::with_timeout(lookup_limit, std::move(work), std::move(clock));
    if (!found) co_return std::vector<url::Url>{};
    co_return std::move(*found);
}

bool exchange_challenge(std::uint16_t status, std::string_view www_authenticate) {
    if (status != 401) return false;
    std::size_t start = 0;
    while (start <= www_authenticate.size()) {
        const auto comma = www_authenticate.find(',', start);
        auto part = www_authenticate.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const auto first = part.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            part.remove_prefix(first);
            const auto word = text::ascii_lower(part.substr(0, part.find_first_of(" \t")));
            if (word == "negotiate" || word == "basic" || word == "ntlm") return true;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

asio::awaitable<std::optional<Found>> discover(std::string email, Options options) {
    const auto domain = dns::email_domain(email);
    if (!domain) co_return std::nullopt;
    http::Client client(co_await asio::this_coro::executor);

    auto system_lookup = [domain = *domain, resolver = system_options(options)] {
        return system_srv_candidates(domain, resolver);
    };
    auto from_system = co_await rt::blocking(std::move(system_lookup));
    std::vector<url::Url> candidates;
    if (from_system && !from_system->empty()) {
        candidates = std::move(*from_system);
    } else {
        candidates = co_await srv_candidates(*domain, options);
    }
    if (auto fallback = candidate(fmt::format("autodiscover.{}", *domain), 443)) {
        candidates.push_back(std::move(*fallback));
    }

    for (const auto& url : candidates) {
        http::Request request;
        request.url = url.href();
        request.connect_timeout = request_limit;
        request.total_timeout = request_limit;
        request.max_response_bytes = 1024 * 1024;
        request.follow_redirects = false;
        request.trust_anchors = options.reach.trust_anchors;
        request.host_overrides = options.reach.host_overrides;
        auto response = co_await client.send(std::move(request));
        if (!response) continue;
        std::string challenges;
        for (const auto& header : response->headers) {
            if (text::ascii_lower(header.name) != "www-authenticate" || !visible_ascii(header.value))
                continue;
            if (!challenges.empty()) challenges += ',';
            challenges += header.value;
        }
        if (!exchange_challenge(static_cast<std::uint16_t>(response->status), challenges)) continue;
        co_return Found{.settings = {.kind = contracts::AccountKind::ExchangeEws,
                                     .email = email,
                                     .display_name = email,
                                     .colour = std::string(colour),
                                     .sync_window = contracts::SyncWindow::All{},
                                     .endpoints = {{"ews_url", url.href()}}},
                        .username = email};
    }
    co_return std::nullopt;
}

}  // namespace quorvane::ews::discovery
