#include <quorvane/detect/discovery.hpp>

#include "discovery_join.hpp"

#include <quorvane/detect/discovery_probe.hpp>
#include <quorvane/dns/records.hpp>
#include <quorvane/runtime/notify.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/url/url.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <set>
#include <variant>

namespace quorvane::detect::discovery {

namespace {

using contracts::AccountKind;

asio::awaitable<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// One document of the three: a usable proposal, or (for the last of them to give nothing) nothing.
// A document that gives nothing while others still run waits until the winner ends the race.
asio::awaitable<std::optional<AccountProposal>> contender(http::Client client, std::string url,
                                                          std::string email, std::optional<AccountKind> kind,
                                                          Options options,
                                                          std::shared_ptr<std::atomic<int>> empty) {
    auto found =
        co_await fetch_config(std::move(client), std::move(url), std::move(email), kind, std::move(options));
    if (found) co_return found;
    if (empty->fetch_add(1) + 1 == 3) co_return std::nullopt;
    co_await forever();
    co_return std::nullopt;
}

std::vector<std::string> endpoint_urls(const AccountProposal& proposal) {
    std::vector<std::string> urls;
    for (const auto& [key, value] : proposal.settings.endpoints)
        urls.push_back(value);
    return urls;
}

// The probes reach the mail servers with their own roots, the documents' overrides and clock.
tls::Reach probe_reach(const Options& options) {
    tls::Reach reach = options.reach;
    reach.trust_anchors = options.mail_trust_anchors;
    return reach;
}

// Probes those of `urls` not answered yet and adds the answers.
asio::awaitable<void> confirm(std::vector<std::string> urls, std::shared_ptr<std::set<std::string>> answered,
                              Options options) {
    std::erase_if(urls, [&answered](const std::string& url) { return answered->contains(url); });
    if (urls.empty()) co_return;
    auto found = co_await discovery_probe::usable(std::move(urls), probe_reach(options));
    answered->insert(found.begin(), found.end());
}

bool all_answered(const AccountProposal& proposal, const std::set<std::string>& answered) {
    for (const auto& url : endpoint_urls(proposal)) {
        if (!answered.contains(url)) return false;
    }
    return true;
}

discovery_dns::Groups only_answered(discovery_dns::Groups groups, const std::set<std::string>& answered) {
    for (auto& group : groups) {
        std::erase_if(group, [&answered](const std::string& url) { return !answered.contains(url); });
    }
    return groups;
}

// Where the autoconfiguration's outcome waits for the DNS route: written once, then notified.
struct Slot {
    std::optional<AccountProposal> proposal;
    rt::Notify ready;
};

asio::awaitable<void> autoconfig_into(std::string email, std::string domain, AccountKind kind,
                                      Options options, std::shared_ptr<Slot> slot) {
    slot->proposal = co_await find_autoconfig(std::move(email), std::move(domain), kind, std::move(options));
    slot->ready.notify_one();
    co_await forever();
}

asio::awaitable<std::optional<AccountProposal>> dns_then_ports(std::string email, std::string domain,
                                                               AccountKind kind, Options options,
                                                               std::shared_ptr<Slot> slot) {
    const auto answered = std::make_shared<std::set<std::string>>();
    discovery_dns::LookupOptions lookup{.servers = options.dns_servers, .clock = options.reach.clock};
    auto found = co_await discovery_dns::candidates(domain, std::move(lookup));

    // Settings straight from the service records, when their servers answer.
    auto from_records = discovery_dns::account_kind(email, found.groups, kind);
    if (from_records) {
        co_await confirm(endpoint_urls(*from_records), answered, options);
        if (all_answered(*from_records, *answered)) co_return from_records;
    }
    // Every other advertised server, and the best of those that answered.
    std::vector<std::string> rest;
    for (const auto& group : found.groups)
        rest.insert(rest.end(), group.begin(), group.end());
    co_await confirm(std::move(rest), answered, options);
    auto confirmed = discovery_dns::account_kind(email, only_answered(found.groups, *answered), kind);
    if (confirmed) co_return confirmed;

    // The published document, when its servers answer.
    auto waited = co_await slot->ready.notified();
    if (!waited) co_return std::nullopt;
    if (slot->proposal) {
        co_await confirm(endpoint_urls(*slot->proposal), answered, options);
        if (all_answered(*slot->proposal, *answered)) co_return slot->proposal;
    }

    // The standard ports of the likely hosts.
    auto groups = discovery_probe::standard_candidates(found.fallback_hosts);
    if (kind == AccountKind::Pop3) {
        groups[0].clear();
        groups[1].clear();
    } else {
        groups[2].clear();
        groups[3].clear();
    }
    std::vector<std::string> all;
    for (const auto& group : groups)
        all.insert(all.end(), group.begin(), group.end());
    auto ports = co_await discovery_probe::usable(std::move(all), probe_reach(options));
    co_return discovery_dns::account_kind(email, only_answered(std::move(groups), ports), kind);
}

asio::awaitable<std::optional<AccountProposal>> discover_within(std::string email, std::string domain,
                                                                AccountKind kind, Options options) {
    using namespace asio::experimental::awaitable_operators;
    auto slot = std::make_shared<Slot>();
    auto documents = autoconfig_into(email, domain, kind, options, slot);
    auto records = dns_then_ports(email, domain, kind, options, slot);
    auto race = std::move(documents) || std::move(records);
    auto outcome = co_await std::move(race);
    if (outcome.index() != 1) co_return std::nullopt;
    co_return std::move(std::get<1>(outcome));
}

}  // namespace

asio::awaitable<std::optional<AccountProposal>> fetch_config(http::Client client, std::string url,
                                                             std::string email,
                                                             std::optional<AccountKind> kind,
                                                             Options options) {
    auto parsed = url::Url::parse(url);
    if (!parsed) co_return std::nullopt;
    parsed->append_query_pair("emailaddress", email);
    http::Request request;
    request.url = parsed->href();
    request.connect_timeout = request_limit;
    request.total_timeout = request_limit;
    request.max_response_bytes = max_document_bytes;
    request.follow_redirects = false;
    request.trust_anchors = options.reach.trust_anchors;
    request.host_overrides = options.reach.host_overrides;
    auto response = co_await client.send(std::move(request));
    if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
    if (response->body.size() > max_document_bytes || !text::is_valid_utf8(response->body))
        co_return std::nullopt;
    co_return parse_kind(email, response->body, kind);
}

asio::awaitable<std::optional<AccountProposal>> find_autoconfig(std::string email, std::string domain,
                                                                std::optional<AccountKind> kind,
                                                                Options options) {
    using namespace asio::experimental::awaitable_operators;
    http::Client client(co_await asio::this_coro::executor);
    const auto urls = autoconfig_urls(domain);
    auto empty = std::make_shared<std::atomic<int>>(0);
    auto first = contender(client, urls[0], email, kind, options, empty);
    auto second = contender(client, urls[1], email, kind, options, empty);
    auto third = contender(client, urls[2], email, kind, options, empty);
    auto race = std::move(first) || std::move(second) || std::move(third);
    auto outcome = co_await std::move(race);
    co_return std::visit([](auto& found) { return std::move(found); }, outcome);
}

asio::awaitable<std::optional<AccountProposal>> discover(std::string email, AccountKind kind,
                                                         Options options) {
    while (!email.empty() && (email.front() == ' ' || email.front() == '\t'))
        email.erase(0, 1);
    while (!email.empty() && (email.back() == ' ' || email.back() == '\t'))
        email.pop_back();
    const auto mail_domain = dns::email_domain(email);
    if (!mail_domain) co_return std::nullopt;
    auto clock = options.reach.clock;
    auto work = discover_within(email, *mail_domain, kind, std::move(options));
    auto found = co_await rt::with_timeout(discover_limit, std::move(work), std::move(clock));
    if (!found || !*found || (*found)->settings.kind != kind) co_return std::nullopt;
    co_return std::move(**found);
}

}  // namespace quorvane::detect::discovery
