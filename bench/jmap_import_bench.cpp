// Messages imported per second into the workspace provider's destination, on the scripted JMAP
// server over loopback HTTPS with no added latency, for 4 KB, 100 KB and 10 MB messages, beside
// curl's command line uploading the same bytes to the same server's upload URL (one process per
// batch, reusing its connection). An import is the whole verified path (state read, duplicate
// probe, upload, Email/import, read-back and fingerprint), so the ratio `vs_curl` tells what the
// proof costs over a bare upload. A last row imports one 100 MB message and reports the process's
// peak resident memory against the message size; run it alone (--benchmark_filter=Peak) for a
// clean figure, since peak memory only grows.

#include <quorvane/jmap/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sys/resource.h>
#include "curl_command.hpp"

#include <chrono>
#include <fstream>
#include <map>

namespace {

using namespace quorvane;

constexpr int batch = 8;

std::map<std::int64_t, double>& curl_rates() {
    static std::map<std::int64_t, double> rates;
    return rates;
}

// Distinct messages of `size` bytes (each one byte longer than the one before, so the duplicate
// probe finds no candidate of its size).
std::string message(std::int64_t size, int serial) {
    std::string head = fmt::format("From: a@example.com\r\nSubject: bench {}\r\n\r\n", serial);
    head.resize(static_cast<std::size_t>(size) + static_cast<std::size_t>(serial), 'x');
    head.replace(head.size() - 2, 2, "\r\n");
    return head;
}

struct Fixture {
    Fixture() {
        server->script([](testing::JmapScript& s) {
            s.limits["maxSizeUpload"] = json::Value(209715200);
            s.mailboxes = {testing::mailbox_record("inbox", "Inbox", "inbox")};
        });
        jmap::transport::ClientOptions o;
        o.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        o.total_timeout = std::chrono::minutes(5);
        provider = jmap::JmapProvider::create(*contracts::LocalId::from_row_id(1), runtime.executor(), o);
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                            .email = "user@example.com",
                                            .display_name = "user",
                                            .colour = "#000000",
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{"jmap_session_url", server->session_url()}}};
        connected = runtime
                        .block_on(provider->connect(
                            settings, contracts::Credentials::Password{contracts::SecretString("user"),
                                                                       contracts::SecretString("secret")}))
                        .has_value();
    }
    rt::Runtime runtime{2, 1};
    std::unique_ptr<testing::FakeJmapServer> server = testing::FakeJmapServer::start();
    std::shared_ptr<jmap::JmapProvider> provider;
    bool connected = false;
};

void BM_CurlUpload(benchmark::State& state) {
    const std::int64_t size = state.range(0);
    Fixture fixture;
    testing::TempDir dir("jmap-bench");
    const auto ca = dir.path() / "ca.pem";
    std::ofstream(ca) << testing::TestCa::instance().certificate_pem();
    std::vector<std::string> files;
    for (int i = 0; i < batch; ++i) {
        files.push_back((dir.path() / fmt::format("m{}.eml", i)).string());
        std::ofstream(files.back(), std::ios::binary) << message(size, i);
    }
    const std::string url = fixture.server->origin() + testing::JmapScript::upload_path + "?account=A1";
    double seconds = 0;
    std::int64_t uploads = 0;
    for (auto _ : state) {
        std::vector<std::string> arguments{"curl", "--silent", "--show-error", "--fail", "--noproxy",
                                           "*",    "--cacert", ca.string(),    "--user", "user:secret"};
        for (int i = 0; i < batch; ++i) {
            if (i > 0) arguments.push_back("--next");
            arguments.insert(arguments.end(),
                             {"--cacert", ca.string(), "--user", "user:secret", "-H",
                              "Content-Type: message/rfc822", "--data-binary", "@" + files[i], url});
        }
        const auto start = std::chrono::steady_clock::now();
        if (!quorvane::bench::run_curl(arguments)) {
            state.SkipWithError("curl failed (is the curl command installed?)");
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uploads += batch;
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(uploads);
    state.SetBytesProcessed(uploads * size);
    curl_rates()[size] = static_cast<double>(uploads) / seconds;
}

void BM_Import(benchmark::State& state) {
    const std::int64_t size = state.range(0);
    Fixture fixture;
    if (!fixture.connected) {
        state.SkipWithError("cannot connect to the scripted server");
        return;
    }
    const contracts::RemoteRef inbox{*contracts::LocalId::from_row_id(1), "inbox", std::nullopt};
    int serial = 0;
    double seconds = 0;
    std::int64_t imports = 0;
    for (auto _ : state) {
        std::vector<contracts::MimeImport> requests;
        for (int i = 0; i < batch; ++i)
            requests.push_back(contracts::MimeImport::of(
                contracts::MessageMeta{
                    .received_at = *text::Instant::from_unix(1700000000), .flags = {}, .keywords = {}},
                contracts::SharedBytes(message(size, serial++))));
        const auto start = std::chrono::steady_clock::now();
        for (auto& request : requests) {
            auto outcome = fixture.runtime.block_on(fixture.provider->import_mime(inbox, std::move(request)));
            if (!outcome) {
                state.SkipWithError(outcome.error().message().c_str());
                return;
            }
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += elapsed;
        imports += batch;
        state.SetIterationTime(elapsed);
    }
    state.SetItemsProcessed(imports);
    state.SetBytesProcessed(imports * size);
    if (auto it = curl_rates().find(size); it != curl_rates().end())
        state.counters["vs_curl"] = (static_cast<double>(imports) / seconds) / it->second;
}

void BM_PeakMemoryOf100MBImport(benchmark::State& state) {
    const std::int64_t size = 100 * 1000 * 1000;
    Fixture fixture;
    const contracts::RemoteRef inbox{*contracts::LocalId::from_row_id(1), "inbox", std::nullopt};
    int serial = 0;
    for (auto _ : state) {
        auto request = contracts::MimeImport::of(
            contracts::MessageMeta{
                .received_at = *text::Instant::from_unix(1700000000), .flags = {}, .keywords = {}},
            contracts::SharedBytes(message(size, serial++)));
        auto outcome = fixture.runtime.block_on(fixture.provider->import_mime(inbox, std::move(request)));
        if (!outcome) {
            state.SkipWithError(outcome.error().message().c_str());
            return;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;  // kilobytes on Linux
    // The peak includes the scripted server's own copies (request buffer, blob and stored Email) in
    // the same process.
    state.counters["peak_rss_MB"] = peak / 1e6;
    state.counters["peak_over_message"] = peak / static_cast<double>(size);
}

}  // namespace

BENCHMARK(BM_CurlUpload)
    ->Arg(4000)
    ->Arg(100000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Arg(4000)->Arg(100000)->Arg(10000000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemoryOf100MBImport)->Iterations(1)->Unit(benchmark::kMillisecond);
