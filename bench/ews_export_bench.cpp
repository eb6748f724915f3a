// The read side of an Exchange mail migration through the EWS provider against the scripted EWS server
// on loopback, signed in with NTLM: a folder's inventory page by page, then each message exported as
// a migration copies it, beside curl's command-line tool posting exactly the same SOAP requests
// (recorded from one provider pass: same bodies, same NTLM sign-in, same trust anchor). Both report
// messages per second; the provider's rows add `vs_curl`, its rate divided by the command line's at
// the same concurrency, so the ratio reads off one run. One curl process makes a whole pass (reusing
// its connection, or with --parallel), so its start and sign-in are spread over the pass as the
// provider's are.

#include <quorvane/ews/provider.hpp>
#include <quorvane/testing/fake_ews_server.hpp>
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
constexpr const char* user = "EXAMPLE\\ann";
constexpr const char* password = "correct horse";

// A message of about 6 KB, as a short mail with a small attachment is.
std::string message_mime(int n) {
    std::string body;
    for (int line = 0; line < 80; ++line)
        body += fmt::format("Line {} of message {}: the quarterly figures follow below.\r\n", line, n);
    return fmt::format(
        "From: Bob <bob@fabrikam.example>\r\nTo: ann@example.com\r\nMessage-ID: <{0}@fabrikam.example>\r\n"
        "Subject: Message {0}\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n{1}",
        n, body);
}

// The server with one folder of messages, and the curl configuration of one provider pass.
struct Setup {
    Setup() {
        server->script([](testing::EwsScript& s) {
            s.sign_in = testing::EwsSignIn::ntlm;
            auto& items = s.distinguished("inbox")->items;
            for (int i = 0; i < message_count; ++i)
                items.push_back(
                    testing::EwsItem{.id = fmt::format("AAMkAGI2-{:05}", i), .mime = message_mime(i)});
        });
        std::ofstream(ca_path, std::ios::binary) << testing::TestCa::instance().certificate_pem();
    }

    // A connected provider and its Inbox; none when the sign-in or the folder listing failed.
    std::optional<std::pair<std::shared_ptr<ews::provider::EwsProvider>, contracts::RemoteRef>> provider(
        rt::Runtime& runtime) const {
        tls::Reach reach;
        reach.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        auto made = ews::provider::EwsProvider::create(*contracts::LocalId::from_row_id(1), reach);
        contracts::AccountSettings settings{.kind = contracts::AccountKind::ExchangeEws,
                                            .email = "ann@example.com",
                                            .display_name = "Ann",
                                            .colour = "#2f6db5",
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{"ews_url", server->url()}}};
        auto info = runtime.block_on(
            made->connect(settings, contracts::Credentials::Password{contracts::SecretString(user),
                                                                     contracts::SecretString(password)}));
        if (!info) return std::nullopt;
        auto folders = runtime.block_on(made->list_folders());
        if (!folders) return std::nullopt;
        for (const auto& folder : *folders)
            if (folder.role == contracts::FolderRole::Inbox) return std::pair{made, folder.remote};
        return std::nullopt;
    }

    std::unique_ptr<testing::FakeEwsServer> server = testing::FakeEwsServer::start();
    testing::TempDir dir;
    std::filesystem::path ca_path = dir.path() / "ca.pem";
    std::filesystem::path config_path = dir.path() / "curl.conf";
    std::size_t recorded = 0;  // requests in curl's configuration
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// Writes curl's configuration for the SOAP requests of one provider pass, as the server received them
// (each body to a file of its own), one operation per request with the same headers and sign-in.
bool record_requests() {
    rt::Runtime runtime(2, 1);
    auto connected = setup().provider(runtime);
    if (!connected) return false;
    const auto before = setup().server->requests().size();
    if (!bench::export_pass(runtime, connected->first, connected->second, 1)) return false;
    const auto received = setup().server->requests();
    std::ofstream config(setup().config_path, std::ios::binary | std::ios::trunc);
    std::size_t written = 0;
    for (std::size_t i = before; i < received.size(); ++i) {
        if (received[i].method != "POST" || testing::ews_operation(received[i].body).empty()) continue;
        const auto body_path = setup().dir.path() / fmt::format("request-{}.xml", written);
        std::ofstream(body_path, std::ios::binary) << received[i].body;
        if (written++ > 0) config << "next\n";
        config << "url = " << bench::curl_value(setup().server->url()) << "\n"
               << "data-binary = " << bench::curl_value("@" + body_path.string()) << "\n"
               << "header = \"Content-Type: text/xml; charset=utf-8\"\n"
               << "header = \"Accept: text/xml\"\n"
               << "ntlm\n"
               << "user = " << bench::curl_value(fmt::format("{}:{}", user, password)) << "\n"
               << "cacert = " << bench::curl_value(setup().ca_path.string()) << "\n"
               << "fail\nnoproxy = \"*\"\n";
    }
    setup().recorded = written;
    return written > 0 && static_cast<bool>(config);
}

void BM_CurlSameRequests(benchmark::State& state) {
    const std::int64_t concurrency = state.range(0);
    if (!std::filesystem::exists(setup().config_path) && !record_requests()) {
        state.SkipWithError("the provider pass that records the requests failed");
        return;
    }
    std::vector<std::string> arguments{"curl",         "--silent", "--no-progress-meter",
                                       "--show-error", "--config", setup().config_path.string()};
    if (concurrency > 1)
        arguments.insert(arguments.end(), {"--parallel", "--parallel-max", std::to_string(concurrency)});
    const auto before = setup().server->requests().size();
    const auto seconds = quorvane::bench::timed_curl_runs(state, arguments);
    if (!seconds) return;
    // Every request of the pass reached the server (NTLM's own round trips come on top).
    if (setup().server->requests().size() - before < state.iterations() * setup().recorded) {
        state.SkipWithError("curl made fewer requests than the provider pass");
        return;
    }
    bench::curl_rates()[concurrency] = static_cast<double>(state.iterations() * message_count) / *seconds;
    state.SetItemsProcessed(state.iterations() * message_count);
    state.counters["requests"] = static_cast<double>(setup().recorded);
}

void BM_EwsProviderExport(benchmark::State& state) {
    const std::int64_t concurrency = state.range(0);
    rt::Runtime runtime(4, 1);
    auto connected = setup().provider(runtime);
    if (!connected) {
        state.SkipWithError("no provider");
        return;
    }
    bench::timed_export_passes(state, concurrency, [&] {
        return bench::export_pass(runtime, connected->first, connected->second, concurrency);
    });
}

}  // namespace

// The command line first: the provider's rows divide by its rates.
BENCHMARK(BM_CurlSameRequests)->Apply(quorvane::bench::sequential_and_parallel);
BENCHMARK(BM_EwsProviderExport)->Apply(quorvane::bench::sequential_and_parallel);
