#include <quorvane/detect/discovery_dns.hpp>

#include "discovery_join.hpp"

#include <quorvane/dns/records.hpp>
#include <quorvane/dns/resolver.hpp>
#include <quorvane/runtime/timeout.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace quorvane::detect::discovery_dns {

namespace {

using contracts::AccountKind;

std::string strip_trailing_dots(std::string text) {
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

dns::ResolverOptions resolver_options(const LookupOptions& options) {
    return dns::ResolverOptions{
        .servers = options.servers,
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(query_timeout),
        .attempts = 1};
}

asio::awaitable<void> lookup_service(LookupOptions options, Service service, std::string domain,
                                     std::shared_ptr<Groups> groups, std::size_t index) {
    auto urls = co_await service_urls(std::move(options), service, std::move(domain));
    (*groups)[index] = std::move(urls);
}

asio::awaitable<void> lookup_mx(LookupOptions options, std::string domain,
                                std::shared_ptr<std::vector<dns::MxRecord>> out) {
    auto answer = co_await dns::query_mx(domain + ".", resolver_options(options));
    if (!answer) co_return;
    if (answer->size() > max_mx_entries) answer->resize(max_mx_entries);
    *out = std::move(*answer);
}

struct Found {
    Groups groups;
    std::vector<dns::MxRecord> mx;
};

asio::awaitable<Found> lookup_all(LookupOptions options, std::string domain) {
    auto groups = std::make_shared<Groups>();
    auto mx = std::make_shared<std::vector<dns::MxRecord>>();
    std::vector<asio::awaitable<void>> steps;
    for (std::size_t i = 0; i < services.size(); ++i) {
        steps.push_back(lookup_service(options, services[i], domain, groups, i));
    }
    steps.push_back(lookup_mx(options, domain, mx));
    co_await detail::join_all(std::move(steps));
    co_return Found{std::move(*groups), std::move(*mx)};
}

}  // namespace

std::vector<std::string> urls_from_records(std::vector<dns::SrvRecord> records, std::string_view scheme) {
    std::vector<std::string> urls;
    if (records.size() > max_records) return urls;
    for (auto& record : dns::weighted_order(std::move(records))) {
        if (urls.size() >= max_group_urls) break;
        if (record.port == 0 || record.is_unavailable()) continue;
        const std::string host = strip_trailing_dots(record.target);
        if (!dns::is_host_name(host)) continue;
        std::string url = fmt::format("{}://{}:{}", scheme, host, record.port);
        if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
    }
    return urls;
}

asio::awaitable<std::vector<std::string>> service_urls(LookupOptions options, Service service,
                                                       std::string domain) {
    auto answer =
        co_await dns::query_srv(fmt::format("{}._tcp.{}.", service.label, domain), resolver_options(options));
    if (!answer) co_return std::vector<std::string>{};
    co_return urls_from_records(std::move(*answer), service.scheme);
}

std::vector<std::string> fallback_hosts(std::string_view domain, std::vector<dns::MxRecord> mx) {
    dns::sort_mx_by_preference(mx);
    std::vector<std::string> hosts;
    auto add = [&hosts](std::string name) {
        if (dns::is_host_name(name) && std::find(hosts.begin(), hosts.end(), name) == hosts.end()) {
            hosts.push_back(std::move(name));
        }
    };
    if (mx.size() <= max_records) {
        for (const auto& entry : mx) {
            if (hosts.size() >= max_mx_hosts) break;
            std::string name = strip_trailing_dots(entry.exchange);
            for (char& c : name) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            add(std::move(name));
        }
    }
    for (std::string_view prefix : {"mail.", "imap.", "smtp."})
        add(fmt::format("{}{}", prefix, domain));
    add(std::string(domain));
    return hosts;
}

asio::awaitable<Candidates> candidates(std::string domain, LookupOptions options) {
    auto clock = options.clock;
    auto work = lookup_all(std::move(options), domain);
    auto found = co_await rt::with_timeout(lookup_limit, std::move(work), std::move(clock));
    Candidates result;
    if (found) {
        result.groups = std::move(found->groups);
        result.fallback_hosts = fallback_hosts(domain, std::move(found->mx));
    } else {
        result.fallback_hosts = fallback_hosts(domain, {});
    }
    co_return result;
}

std::optional<discovery::AccountProposal> account_kind(std::string_view email, const Groups& groups,
                                                       std::optional<AccountKind> kind) {
    const std::vector<std::size_t> incoming = !kind ? std::vector<std::size_t>{0, 1, 2, 3}
                                              : *kind == AccountKind::Imap ? std::vector<std::size_t>{0, 1}
                                                                           : std::vector<std::size_t>{2, 3};
    std::optional<std::size_t> in;
    for (std::size_t index : incoming) {
        if (!groups[index].empty()) {
            in = index;
            break;
        }
    }
    if (!in) return std::nullopt;
    std::optional<std::size_t> out;
    for (std::size_t index : {4u, 5u, 6u}) {
        if (!groups[index].empty()) {
            out = index;
            break;
        }
    }
    if (!out) return std::nullopt;
    const bool imap = *in <= 1;
    discovery::AccountProposal proposal{
        .settings = {.kind = imap ? AccountKind::Imap : AccountKind::Pop3,
                     .email = std::string(email),
                     .display_name = std::string(email),
                     .colour = std::string(colour),
                     .sync_window = contracts::SyncWindow::All{},
                     .endpoints = {{imap ? "imap_url" : "pop3_url", groups[*in].front()},
                                   {"smtp_url", groups[*out].front()}}},
        .username = std::string(email)};
    return proposal;
}

}  // namespace quorvane::detect::discovery_dns
