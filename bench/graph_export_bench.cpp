// The read side of a Microsoft 365 mail migration through the Graph provider against the scripted
// Graph server on loopback: a folder's inventory page by page, then each message exported as a
// migration copies it (its state, its MIME, its state again), beside curl's command-line tool
// making exactly the same requests (recorded from one provider pass: same URLs, bearer token and
// Prefer header, same trust anchor). Both report messages per second; the provider's rows add
// `vs_curl`, its rate divided by the command line's at the same concurrency, so the ratio reads off
// one run. One curl process makes a whole pass (reusing its connection, or with --parallel), so its
// start is spread over the pass as the provider's set-up is.

#include <quorvane/graph/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_graph_server.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "curl_command.hpp"
#include "export_pass.hpp"

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quorvane;

constexpr int message_count = 500;
constexpr const char* bearer_token = "graph-token-1";

class BenchToken final : public contracts::TokenSource {
  public:
    contracts::Async<contracts::SecretString> token() override {
        co_return contracts::SecretString(bearer_token);
    }
    asio::awaitable<void> invalidate(contracts::SecretString) override { co_return; }
};

// A message of about 6 KB, as a short mail with a small attachment is.
std::string message_mime(int n) {
    std::string body;
    for (int line = 0; line < 80; ++line)
        body += fmt::format("Line {} of message {}: the quarterly figures follow below.\r\n", line, n);
    return fmt::format(
        "From: Bob <bob@fabrikam.example>\r\nTo: ann@contoso.example\r\nMessage-ID: "
        "<{0}@fabrikam.example>\r\n"
        "Subject: Message {0}\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n{1}",
        n, body);
}

// The server with one folder of messages, and the curl configuration of one provider pass.
struct Setup {
    Setup() {
        server->script([](testing::GraphScript& s) {
            s.add_folder("AAMk-inbox", "Inbox", {}, "inbox");
            for (int i = 0; i < message_count; ++i)
                s.add_message("AAMk-inbox", fmt::format("AAMkAGI2-{:05}", i), message_mime(i),
                              testing::GraphScript::message_properties(fmt::format("Message {}", i)));
        });
        std::string user;
        server->script([&](testing::GraphScript& s) { user = s.user_id; });
        user_id = user;
        std::ofstream(ca_path, std::ios::binary) << testing::TestCa::instance().certificate_pem();
    }

    std::shared_ptr<graph::GraphProvider> provider(rt::Runtime& runtime) const {
        tls::Reach reach;
        reach.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        auto made = graph::GraphProvider::at_endpoint(
            graph::Endpoint{.base_url = server->base_url(), .reach = std::move(reach)}, false,
            *contracts::LocalId::from_row_id(1), user_id, std::make_shared<BenchToken>(), runtime.executor());
        return made ? *made : nullptr;
    }

    std::unique_ptr<testing::FakeGraphServer> server = testing::FakeGraphServer::start();
    std::string user_id;
    testing::TempDir dir;
    std::filesystem::path ca_path = dir.path() / "ca.pem";
    std::filesystem::path config_path = dir.path() / "curl.conf";
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// One pass of the provider over the folder, as a migration reads it.
std::optional<std::int64_t> provider_pass(rt::Runtime& runtime,
                                          const std::shared_ptr<graph::GraphProvider>& provider,
                                          std::int64_t concurrency) {
    return bench::export_pass(runtime, provider, provider->remote("AAMk-inbox"), concurrency);
}

// Writes curl's configuration for the requests of one provider pass, as the server received them.
bool record_requests() {
    rt::Runtime runtime(2, 1);
    auto provider = setup().provider(runtime);
    if (!provider) return false;
    const auto before = setup().server->requests().size();
    if (!provider_pass(runtime, provider, 1)) return false;
    const auto received = setup().server->requests();
    std::ofstream config(setup().config_path, std::ios::binary | std::ios::trunc);
    config << "header = " << bench::curl_value(fmt::format("Authorization: Bearer {}", bearer_token)) << "\n";
    config << "header = " << bench::curl_value(fmt::format("Prefer: {}", graph::prefer_header)) << "\n";
    for (std::size_t i = before; i < received.size(); ++i)
        config << "url = " << bench::curl_value(setup().server->origin() + received[i].target) << "\n";
    return static_cast<bool>(config);
}

void BM_CurlSameRequests(benchmark::State& state) {
    const std::int64_t concurrency = state.range(0);
    if (!std::filesystem::exists(setup().config_path) && !record_requests()) {
        state.SkipWithError("the provider pass that records the requests failed");
        return;
    }
    std::vector<std::string> arguments{"curl",
                                       "--silent",
                                       "--no-progress-meter",
                                       "--show-error",
                                       "--fail",
                                       "--noproxy",
                                       "*",
                                       "--cacert",
                                       setup().ca_path.string(),
                                       "--config",
                                       setup().config_path.string()};
    if (concurrency > 1)
        arguments.insert(arguments.end(), {"--parallel", "--parallel-max", std::to_string(concurrency)});
    const auto seconds = quorvane::bench::timed_curl_runs(state, arguments);
    if (!seconds) return;
    bench::curl_rates()[concurrency] = static_cast<double>(state.iterations() * message_count) / *seconds;
    state.SetItemsProcessed(state.iterations() * message_count);
}

void BM_GraphProviderExport(benchmark::State& state) {
    const std::int64_t concurrency = state.range(0);
    rt::Runtime runtime(4, 1);
    auto provider = setup().provider(runtime);
    if (!provider) {
        state.SkipWithError("no provider");
        return;
    }
    bench::timed_export_passes(state, concurrency,
                               [&] { return provider_pass(runtime, provider, concurrency); });
}

}  // namespace

// The command line first: the provider's rows divide by its rates.
BENCHMARK(BM_CurlSameRequests)->Apply(quorvane::bench::sequential_and_parallel);
BENCHMARK(BM_GraphProviderExport)->Apply(quorvane::bench::sequential_and_parallel);
