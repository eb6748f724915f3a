#pragma once
// The read side of a mail migration as the export benchmarks drive it: a folder's inventory page by
// page, then every message exported by a few workers that keep as many exports in flight as curl keeps
// transfers; and the command line's rates, which the provider's rows divide by.

#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::bench {

// Exports the messages of `messages` one after another, each taking the next index of `next`; false
// when an export failed.
template <class Provider>
asio::awaitable<bool> export_worker(std::shared_ptr<Provider> provider,
                                    std::shared_ptr<const std::vector<contracts::RemoteRef>> messages,
                                    std::shared_ptr<std::atomic<std::size_t>> next) {
    for (std::size_t i = (*next)++; i < messages->size(); i = (*next)++) {
        auto exported = co_await provider->export_mime((*messages)[i]);
        if (!exported) co_return false;
    }
    co_return true;
}

// One pass of the provider over `folder`: every page of the inventory, then every message exported by
// `concurrency` workers. The number of messages exported, or none when anything failed.
template <class Provider>
std::optional<std::int64_t> export_pass(rt::Runtime& runtime, const std::shared_ptr<Provider>& provider,
                                        const contracts::RemoteRef& folder, std::int64_t concurrency) {
    auto messages = std::make_shared<std::vector<contracts::RemoteRef>>();
    std::optional<std::string> cursor;
    do {
        auto page = runtime.block_on(provider->migration_page(folder, cursor));
        if (!page) return std::nullopt;
        messages->insert(messages->end(), page->entries.begin(), page->entries.end());
        cursor = page->next;
    } while (cursor);
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::future<bool>> workers;
    for (std::int64_t w = 0; w < concurrency; ++w)
        workers.push_back(asio::co_spawn(
            runtime.executor(), export_worker<Provider>(provider, messages, next), asio::use_future));
    bool ok = true;
    for (auto& worker : workers)
        ok = worker.get() && ok;
    if (!ok) return std::nullopt;
    return static_cast<std::int64_t>(messages->size());
}

// Message rates of the command line by concurrency, filled by its benchmark, read by the provider's.
inline std::map<std::int64_t, double>& curl_rates() {
    static std::map<std::int64_t, double> rates;
    return rates;
}

// Times `pass` (messages exported, or none on a failure) once per iteration of `state`, and reports
// messages per second with `vs_curl`, the rate divided by the command line's at `concurrency`.
template <class Pass>
void timed_export_passes(benchmark::State& state, std::int64_t concurrency, Pass pass) {
    const auto start = std::chrono::steady_clock::now();
    std::int64_t exported = 0;
    for (auto _ : state) {
        auto messages = pass();
        if (!messages) {
            state.SkipWithError("an export failed");
            return;
        }
        exported += *messages;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double rate = static_cast<double>(exported) / elapsed.count();
    state.SetItemsProcessed(exported);
    if (auto it = curl_rates().find(concurrency); it != curl_rates().end())
        state.counters["vs_curl"] = rate / it->second;
}

}  // namespace quorvane::bench
