#include "quorvane/jmap/discovery_dns.hpp"

#include "quorvane/jmap/session.hpp"

#include <quorvane/dns/records.hpp>
#include <quorvane/dns/resolver.hpp>
#include <quorvane/runtime/timeout.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace quorvane::jmap::discovery_dns {

namespace {

asio::awaitable<std::vector<std::string>> lookup(std::string domain, LookupOptions options) {
    dns::ResolverOptions resolver{
        .servers = options.servers,
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(query_timeout),
        .attempts = 1};
    std::string name = fmt::format("_jmap._tcp.{}.", domain);
    auto answer = co_await dns::query_srv(std::move(name), std::move(resolver));
    if (!answer) co_return std::vector<std::string>{};
    co_return ordered_urls(std::move(*answer));
}

}  // namespace

std::vector<std::string> ordered_urls(std::vector<dns::SrvRecord> records) {
    std::vector<std::string> urls;
    if (records.size() > max_records) return urls;
    for (const auto& record : dns::weighted_order(std::move(records))) {
        if (record.is_unavailable() || record.port == 0) continue;
        std::string target = record.target;
        while (!target.empty() && target.back() == '.')
            target.pop_back();
        if (!dns::is_host_name(target)) continue;
        auto checked = session::https_url(fmt::format("https://{}:{}/.well-known/jmap", target, record.port));
        if (!checked) continue;
        if (std::find(urls.begin(), urls.end(), checked->href()) == urls.end())
            urls.push_back(checked->href());
    }
    return urls;
}

asio::awaitable<std::vector<std::string>> session_urls(std::string domain, LookupOptions options) {
    auto clock = options.clock;
    auto work = lookup(std::move(domain), std::move(options));
    auto found = co_await rt::with_timeout(lookup_limit, std::move(work), std::move(clock));
    if (!found) co_return std::vector<std::string>{};
    co_return std::move(*found);
}

}  // namespace quorvane::jmap::discovery_dns
