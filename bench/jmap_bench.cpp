// JMAP method calls through the workspace transport against the scripted JMAP server on loopback
// (zero added latency), beside curl's command-line tool posting the same request body to the same
// API URL with the same credentials and trust anchor. Both report calls per second; the transport's
// rows add `vs_curl`, its rate divided by the command line's for the same concurrency, so the ratio
// reads off one run. One curl process posts a whole batch (reusing its connection, or in parallel
// with --parallel), so its process start is spread over the batch as the transport's set-up is.

#include <quorvane/jmap/session.hpp>
#include <quorvane/jmap/transport.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include "curl_command.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quorvane;

constexpr std::int64_t batch = 200;
const std::string method = "Mailbox/get";

// The server, a session for it and the files curl reads, made once for both benchmarks.
struct Setup {
    Setup() {
        server->script([this](testing::JmapScript& s) {
            for (int i = 0; i < 5; ++i) {
                s.mailboxes.push_back(json::Value(
                    json::Value::Object{{"id", json::Value("M" + std::to_string(i))},
                                        {"name", json::Value("Folder " + std::to_string(i))},
                                        {"role", i == 0 ? json::Value("inbox") : json::Value(nullptr)},
                                        {"totalEmails", json::Value(0)},
                                        {"unreadEmails", json::Value(0)}}));
            }
            session = s.session();
        });
        write(ca_path, testing::TestCa::instance().certificate_pem());
    }

    static void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    json::Value arguments() const {
        return json::Value(
            json::Value::Object{{"accountId", json::Value("A1")}, {"ids", json::Value(nullptr)}});
    }

    std::unique_ptr<testing::FakeJmapServer> server = testing::FakeJmapServer::start();
    json::Value session;
    testing::TempDir dir;
    std::filesystem::path ca_path = dir.path() / "ca.pem";
    std::filesystem::path body_path = dir.path() / "body.json";
};

Setup& setup() {
    static Setup instance;
    return instance;
}

contracts::AccountSettings settings() {
    return {.kind = contracts::AccountKind::Vantrel,
            .email = "user@example.com",
            .display_name = "user@example.com",
            .colour = "#2f6db5",
            .sync_window = contracts::SyncWindow::All{},
            .endpoints = {{"jmap_session_url", setup().server->session_url()}}};
}

contracts::Credentials password() {
    return contracts::Credentials::Password{contracts::SecretString("user"),
                                            contracts::SecretString("secret")};
}

std::shared_ptr<const jmap::transport::Connection> connection(rt::Runtime& runtime) {
    jmap::transport::ClientOptions options;
    options.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
    auto session_url = url::Url::parse(setup().server->session_url());
    auto session = jmap::Session::parse(setup().session, *session_url, settings());
    if (!session) return nullptr;
    auto client = jmap::transport::client(runtime.executor(), std::move(options));
    if (!client) return nullptr;
    return std::make_shared<const jmap::transport::Connection>(std::move(*session), password(), *client);
}

// Call rates of the command line by concurrency, filled by its benchmark, read by the transport's.
std::map<std::int64_t, double>& curl_rates() {
    static std::map<std::int64_t, double> rates;
    return rates;
}

void BM_CurlCommandLine(benchmark::State& state) {
    const std::int64_t concurrency = state.range(0);
    // The exact body the transport sends, so both sides post the same bytes.
    rt::Runtime runtime(2, 1);
    auto conn = connection(runtime);
    if (!conn) {
        state.SkipWithError("no connection");
        return;
    }
    auto body = conn->envelope(method, setup().arguments(), {});
    if (!body) {
        state.SkipWithError("no request body");
        return;
    }
    Setup::write(setup().body_path, *body);
    const std::string api_url = setup().server->origin() + testing::JmapScript::api_path;
    std::vector<std::string> arguments{"curl",
                                       "--silent",
                                       "--no-progress-meter",
                                       "--show-error",
                                       "--fail",
                                       "--noproxy",
                                       "*",
                                       "--cacert",
                                       setup().ca_path.string(),
                                       "--user",
                                       "user:secret",
                                       "--header",
                                       "Content-Type: application/json",
                                       "--data-binary",
                                       "@" + setup().body_path.string()};
    if (concurrency > 1) {
        arguments.insert(arguments.end(), {"--parallel", "--parallel-max", std::to_string(concurrency)});
    }
    for (std::int64_t i = 0; i < batch; ++i)
        arguments.push_back(api_url);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!quorvane::bench::run_curl(arguments)) {
            state.SkipWithError("curl failed (is the curl command installed?)");
            return;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    curl_rates()[concurrency] = static_cast<double>(state.iterations() * batch) / elapsed.count();
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_Transport(benchmark::State& state) {
    const std::int64_t concurrency = state.range(0);
    rt::Runtime runtime(4, 1);
    auto conn = connection(runtime);
    if (!conn) {
        state.SkipWithError("no connection");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Waves of `concurrency` calls, driven from the benchmark thread.
        bool ok = true;
        for (std::int64_t done = 0; done < batch; done += concurrency) {
            std::vector<std::future<std::expected<json::Value, jmap::ProviderError>>> wave;
            for (std::int64_t i = 0; i < concurrency && done + i < batch; ++i) {
                wave.push_back(asio::co_spawn(runtime.executor(), conn->call(method, setup().arguments()),
                                              asio::use_future));
            }
            for (auto& f : wave)
                ok = f.get().has_value() && ok;
        }
        if (!ok) {
            state.SkipWithError("a call failed");
            return;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double rate = static_cast<double>(state.iterations() * batch) / elapsed.count();
    state.SetItemsProcessed(state.iterations() * batch);
    if (auto it = curl_rates().find(concurrency); it != curl_rates().end()) {
        state.counters["vs_curl"] = rate / it->second;
    }
}

void concurrency(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {1, 8})
        b->Arg(n);
    b->ArgName("parallel")->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

// The command line first: the transport's rows divide by its rates.
BENCHMARK(BM_CurlCommandLine)->Apply(concurrency);
BENCHMARK(BM_Transport)->Apply(concurrency);
