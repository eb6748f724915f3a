// Server detection when every source stays silent: the DNS server never answers, every HTTPS
// document and session URL holds its answer back, and every mail server accepts the connection
// and says nothing. Each path must end at its own limit, never later; the counters print the wall
// time beside that limit and their ratio (at most 1 plus scheduling noise).

#include <quorvane/detect/detection.hpp>
#include <quorvane/detect/discovery.hpp>
#include <quorvane/detect/discovery_dns.hpp>
#include <quorvane/detect/discovery_probe.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using quorvane::contracts::AccountKind;
namespace testing = quorvane::testing;

struct Silence {
    Silence()
        : dns(io, {asio::ip::make_address("127.0.0.1"), 0}),
          web(testing::FakeHttpServer::start_tls(testing::TestCa::instance().issue(
              {"autoconfig.silent.test", "silent.test", "service.test", "autodiscover.silent.test"}, {}))),
          mail(testing::FakeLineServerOptions{.implicit_tls = false,
                                              .script = {testing::line_step::Silence{}}}) {
        for (const char* path :
             {"/mail/config-v1.1.xml", "/.well-known/autoconfig/mail/config-v1.1.xml",
              "/.well-known/quorvane.json", "/.well-known/jmap", "/v1/autoconfig", "/EWS/Exchange.asmx"}) {
            web->route("GET", path, testing::FakeReply{.delay = 60s});
        }
        options.autoconfig_service = "https://service.test";
        options.dns_servers = {dns.local_endpoint()};
        options.reach.trust_anchors =
            quorvane::tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        options.mail_trust_anchors = options.reach.trust_anchors;
        for (const char* host :
             {"autoconfig.silent.test", "silent.test", "service.test", "autodiscover.silent.test"}) {
            options.reach.host_overrides.push_back({host, 443, "127.0.0.1", web->port()});
        }
        for (const char* host : {"mail.silent.test", "imap.silent.test", "smtp.silent.test", "silent.test"}) {
            for (std::uint16_t port : {993, 143, 995, 110, 465, 587, 25}) {
                options.reach.host_overrides.push_back({host, port, "127.0.0.1", mail.port()});
            }
        }
    }
    asio::io_context io;
    asio::ip::udp::socket dns;
    std::unique_ptr<testing::FakeHttpServer> web;
    testing::FakeLineServer mail;
    quorvane::detect::Options options;
};

quorvane::detect::discovery::Options mail_options(const quorvane::detect::Options& o) {
    return quorvane::detect::discovery::Options{
        .dns_servers = o.dns_servers, .reach = o.reach, .mail_trust_anchors = o.mail_trust_anchors};
}

void measure(benchmark::State& state, std::chrono::seconds limit, const std::function<void(Silence&)>& path) {
    Silence silence;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        path(silence);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(took.count());
        state.counters["seconds"] = took.count();
        state.counters["limit_s"] = static_cast<double>(limit.count());
        state.counters["ratio_to_limit"] = took.count() / static_cast<double>(limit.count());
    }
}

void BM_DnsLookups(benchmark::State& state) {
    measure(state, quorvane::detect::discovery_dns::lookup_limit, [](Silence& s) {
        quorvane::rt::Runtime runtime{2, 1};
        quorvane::detect::discovery_dns::LookupOptions lookup{.servers = s.options.dns_servers};
        benchmark::DoNotOptimize(
            runtime.block_on(quorvane::detect::discovery_dns::candidates("silent.test", lookup)));
    });
}

void BM_SilentProbes(benchmark::State& state) {
    measure(state, quorvane::detect::discovery_probe::probe_limit, [](Silence& s) {
        quorvane::rt::Runtime runtime{2, 1};
        const auto groups =
            quorvane::detect::discovery_probe::standard_candidates({"mail.silent.test", "silent.test"});
        std::vector<std::string> urls;
        for (std::size_t g : {0u, 1u, 4u, 6u})
            urls.insert(urls.end(), groups[g].begin(), groups[g].end());
        quorvane::tls::Reach probe{.trust_anchors = s.options.mail_trust_anchors,
                                   .host_overrides = s.options.reach.host_overrides};
        benchmark::DoNotOptimize(runtime.block_on(quorvane::detect::discovery_probe::usable(urls, probe)));
    });
}

void BM_AutoconfigDocuments(benchmark::State& state) {
    measure(state, quorvane::detect::discovery::request_limit, [](Silence& s) {
        quorvane::rt::Runtime runtime{2, 1};
        benchmark::DoNotOptimize(runtime.block_on(quorvane::detect::discovery::find_autoconfig(
            "ann@silent.test", "silent.test", AccountKind::Imap, mail_options(s.options))));
    });
}

void BM_WorkspaceSearch(benchmark::State& state) {
    measure(state, quorvane::detect::workspace_limit, [](Silence& s) {
        quorvane::rt::Runtime runtime{2, 1};
        benchmark::DoNotOptimize(
            runtime.block_on(quorvane::detect::discover_daderized_settings("ann@silent.test", s.options)));
    });
}

void BM_SourceProbe(benchmark::State& state) {
    const auto kind = static_cast<AccountKind>(state.range(0));
    measure(state, quorvane::detect::probe_limit, [kind](Silence& s) {
        quorvane::rt::Runtime runtime{2, 1};
        benchmark::DoNotOptimize(
            runtime.block_on(quorvane::detect::account_probe_view(kind, "ann@silent.test", s.options)));
    });
}

}  // namespace

BENCHMARK(BM_DnsLookups)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SilentProbes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoconfigDocuments)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceSearch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceProbe)
    ->Arg(static_cast<int>(AccountKind::Imap))
    ->Arg(static_cast<int>(AccountKind::ExchangeEws))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
