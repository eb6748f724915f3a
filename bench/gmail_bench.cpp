// Gmail messages exported as the migration reads them (the inventory pages of a label, then each
// message's metadata and raw forms) through the Google provider against the scripted Gmail API on
// loopback, with the quota pacing turned off, beside curl's command-line tool fetching the same URLs
// with the same bearer header and trust anchor. Both report messages per second; the provider's rows
// add `vs_curl`, its rate divided by the command line's at the same concurrency, so the ratio reads
// off one run. One curl process fetches a whole pass (reusing its connection, or in parallel with
// --parallel), so its process start is spread over the pass as the provider's set-up is.

#include <quorvane/contracts/state_store.hpp>
#include <quorvane/contracts/token_source.hpp>
#include <quorvane/google/envelopes.hpp>
#include <quorvane/google/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_google_server.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

constexpr std::size_t message_count = 1000;

// A signed-in account whose token never runs out.
class BenchTokens final : public contracts::GoogleTokenSource {
  public:
    contracts::Async<contracts::SecretString> token() override { co_return contracts::SecretString("bench"); }
    asio::awaitable<void> invalidate(contracts::SecretString) override { co_return; }
    contracts::Async<void> authorize_permanent_deletion() override {
        co_return std::expected<void, contracts::ProviderError>{};
    }
};

// Exports write nothing to the state store.
class NoState final : public contracts::StateStore {
  public:
    contracts::Async<std::optional<json::Value>> get(std::string) override { co_return std::nullopt; }
    contracts::Async<void> put(std::string, json::Value) override {
        co_return std::expected<void, contracts::ProviderError>{};
    }
    contracts::Async<bool> reserve(std::string, json::Value) override { co_return true; }
};

std::string bench_message(std::size_t n) {
    std::string body;
    for (int line = 0; line < 40; ++line)
        body += fmt::format("Regel {} van bericht {}: een gewone zin met wat tekst erin.\r\n", line, n);
    return fmt::format(
        "From: Bob <bob@example.org>\r\nTo: ann@example.com\r\nSubject: Bericht {0}\r\n"
        "Date: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <b{0}@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n{1}",
        n, body);
}

struct Setup {
    Setup() {
        server->script([](testing::GmailScript& s) {
            const std::string work = s.add_user_label("Work");
            for (std::size_t n = 0; n < message_count; ++n)
                s.add_message(bench_message(n),
                              n % 2 == 0 ? std::vector<std::string>{"INBOX", work}
                                         : std::vector<std::string>{"INBOX", "UNREAD"},
                              1699869600000 + static_cast<std::int64_t>(n));
        });
        std::ofstream(ca_path, std::ios::binary) << testing::TestCa::instance().certificate_pem();
    }

    std::shared_ptr<google::GoogleProvider> provider(rt::Runtime& runtime) const {
        google::transport::TestOptions options;
        const std::string origin = server->origin();
        options.origins = {.gmail = origin, .calendar = origin, .people = origin, .tasks = origin};
        options.reach.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        options.pacing_unit = std::chrono::milliseconds(0);
        auto created = google::GoogleProvider::create(*contracts::LocalId::from_row_id(1), runtime.executor(),
                                                      std::make_shared<BenchTokens>(),
                                                      std::make_shared<NoState>(), std::move(options));
        return created ? *created : nullptr;
    }

    std::unique_ptr<testing::FakeGoogleServer> server = testing::FakeGoogleServer::start();
    testing::TempDir dir;
    std::filesystem::path ca_path = dir.path() / "ca.pem";
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// The inventory pages of the Inbox, as the provider lists them.
std::vector<contracts::RemoteRef> inventory(rt::Runtime& runtime, google::GoogleProvider& provider,
                                            std::vector<std::optional<std::string>>* cursors = nullptr) {
    std::vector<contracts::RemoteRef> refs;
    std::optional<std::string> cursor;
    do {
        if (cursors != nullptr) cursors->push_back(cursor);
        auto page = runtime.block_on(provider.migration_page(provider.mail_ref("INBOX"), cursor));
        if (!page) return {};
        refs.insert(refs.end(), page->entries.begin(), page->entries.end());
        cursor = page->next;
    } while (cursor);
    return refs;
}

// Every URL one pass requests, in the order the provider requests them, built by the provider's own
// transport so that both sides ask for the same bytes.
std::vector<std::string> pass_urls(rt::Runtime& runtime, google::GoogleProvider& provider) {
    using google::transport::ApiService;
    using google::transport::Query;
    std::vector<std::optional<std::string>> cursors;
    const auto refs = inventory(runtime, provider, &cursors);
    std::vector<std::string> urls;
    for (const auto& cursor : cursors) {
        Query query{{"maxResults", "200"}, {"includeSpamTrash", "true"}, {"labelIds", "INBOX"}};
        if (cursor) {
            // The cursor is [folder, page token].
            const auto token_start = cursor->find("\",\"") + 3;
            query.emplace_back("pageToken", cursor->substr(token_start, cursor->size() - token_start - 2));
        }
        const std::vector<std::string> path{"messages"};
        urls.push_back(*provider.api()->url(ApiService::Gmail, path, query));
    }
    // A provider that has listed nothing lists the labels once, on its first message with a user label.
    const std::vector<std::string> labels{"labels"};
    urls.push_back(*provider.api()->url(ApiService::Gmail, labels, {}));
    for (const auto& ref : refs) {
        const std::vector<std::string> path{"messages", ref.remote_id};
        Query metadata{{"format", "metadata"}};
        for (const auto header : google::metadata_headers)
            metadata.emplace_back("metadataHeaders", std::string(header));
        urls.push_back(*provider.api()->url(ApiService::Gmail, path, metadata));
        const Query raw{{"format", "raw"}};
        urls.push_back(*provider.api()->url(ApiService::Gmail, path, raw));
    }
    return urls;
}

std::map<std::int64_t, double>& curl_rates() {
    static std::map<std::int64_t, double> rates;
    return rates;
}

void BM_CurlSameRequests(benchmark::State& state) {
    const std::int64_t concurrency = state.range(0);
    rt::Runtime runtime(2, 1);
    auto provider = setup().provider(runtime);
    if (!provider) {
        state.SkipWithError("no provider");
        return;
    }
    // Quiet but for errors, failing on an error status, no proxy, the test CA only, Gmail's bearer header.
    std::vector<std::string> arguments{"curl", "--silent", "--no-progress-meter", "--show-error", "--fail"};
    arguments.insert(arguments.end(), {"--noproxy", "*", "--cacert", setup().ca_path.string()});
    arguments.insert(arguments.end(), {"--header", "Authorization: Bearer bench"});
    if (concurrency > 1)
        arguments.insert(arguments.end(), {"--parallel", "--parallel-max", std::to_string(concurrency)});
    for (auto& url : pass_urls(runtime, *provider))
        arguments.push_back(std::move(url));
    const auto seconds = quorvane::bench::timed_curl_runs(state, arguments);
    if (!seconds) return;
    const auto messages = static_cast<std::int64_t>(state.iterations() * message_count);
    curl_rates()[concurrency] = static_cast<double>(messages) / *seconds;
    state.SetItemsProcessed(messages);
}

void BM_ProviderExport(benchmark::State& state) {
    const std::int64_t concurrency = state.range(0);
    rt::Runtime runtime(4, 1);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A provider of its own per pass, as a migration starts with one that has listed nothing.
        auto provider = setup().provider(runtime);
        if (!provider) {
            state.SkipWithError("no provider");
            return;
        }
        const auto refs = inventory(runtime, *provider);
        if (refs.size() != message_count) {
            state.SkipWithError("inventory incomplete");
            return;
        }
        bool ok = true;
        for (std::size_t done = 0; done < refs.size(); done += static_cast<std::size_t>(concurrency)) {
            std::vector<std::future<std::expected<contracts::MimeExport, contracts::ProviderError>>> wave;
            for (std::size_t i = done; i < refs.size() && i < done + static_cast<std::size_t>(concurrency);
                 ++i)
                wave.push_back(
                    asio::co_spawn(runtime.executor(), provider->export_mime(refs[i]), asio::use_future));
            for (auto& f : wave)
                ok = f.get().has_value() && ok;
        }
        if (!ok) {
            state.SkipWithError("an export failed");
            return;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const auto messages = static_cast<std::int64_t>(state.iterations() * message_count);
    const double rate = static_cast<double>(messages) / elapsed.count();
    state.SetItemsProcessed(messages);
    if (auto it = curl_rates().find(concurrency); it != curl_rates().end())
        state.counters["vs_curl"] = rate / it->second;
}

}  // namespace

// The command line first: the provider's rows divide by its rates.
BENCHMARK(BM_CurlSameRequests)->Apply(quorvane::bench::sequential_and_parallel);
BENCHMARK(BM_ProviderExport)->Apply(quorvane::bench::sequential_and_parallel);
