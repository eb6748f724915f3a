// Run view latency: one run_view (hand-off to the blocking pool, the journal lock, the run row, the
// grouped item counts, the collection progress, the awaited answer) on a run of 10k, 100k and 1M
// items seeded in one transaction, against the same view computed by the plain statements (the run
// row with its plan decoded every time and one count query per kind) under the same lock.
// A third case polls back to back while another thread keeps recording item outcomes, as the engine
// does while the window polls; its counters tell how many outcomes the writer recorded per view
// and per second meanwhile, so a view that starves the writer shows.
// The last case takes one large message (100 MiB) through the journal as the copy step does (staged,
// read back as the next pending item, its destination recorded, the item ended) and reports the
// peak resident memory above the start in multiples of the message.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <malloc.h>

#include <stdlib.h>

#include "quorvane/json/codec.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/sqlite/statement.hpp"
#include "quorvane/testing/temp_dir.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::migration;

using quorvane::testing::TempDir;

// One seeded journal per size, kept for the whole process so repetitions do not seed again.
struct Seeded {
    TempDir dir;
    journal::JournalHandle handle;
    std::string run;
};

rt::Runtime& runtime() {
    static rt::Runtime instance(2, 2);
    return instance;
}

Plan bench_plan() {
    Plan plan{*contracts::LocalId::from_row_id(1),
              *contracts::LocalId::from_row_id(2),
              "a@example.org",
              "b@example.org",
              {}};
    for (int i = 0; i < 40; ++i) {
        model::Collection c{
            .key = "mail:folder" + std::to_string(i),
            .kind = model::DataKind::Mail,
            .remote = {*contracts::LocalId::from_row_id(1), "folder" + std::to_string(i), std::nullopt},
            .name = "Folder " + std::to_string(i)};
        plan.collections.push_back(std::move(c));
    }
    return plan;
}

Seeded& seeded(std::int64_t items) {
    static std::map<std::int64_t, std::unique_ptr<Seeded>> journals;
    auto& slot = journals[items];
    if (slot) return *slot;
    slot = std::make_unique<Seeded>();
    slot->handle = *journal::Journal::open((slot->dir.path() / "migration.db").string());
    slot->run = *runtime().block_on(journal::start_run(slot->handle, bench_plan()));
    auto seed = [&](journal::Locked& locked) -> journal::Result<void> {
        auto& connection = locked.connection;
        (void)connection.execute_batch("BEGIN");
        auto insert = connection.prepare(
            "INSERT INTO items(run,key,kind,source,state,present,size,attachments) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
        const char* kinds[] = {"mail", "mail", "mail", "calendar", "contacts", "tasks"};
        const char* states[] = {"verified", "verified", "pending", "failed"};
        const std::string source = R"({"account_id":"1","remote_id":"x","remote_rev":null})";
        for (std::int64_t i = 0; i < items; ++i) {
            insert->reset();
            (void)insert->bind(1, slot->run);
            (void)insert->bind(2, "k" + std::to_string(i));
            (void)insert->bind(3, kinds[i % 6]);
            (void)insert->bind(4, source);
            (void)insert->bind(5, states[i % 4]);
            (void)insert->bind(6, i % 3 == 0 ? 1 : 0);
            (void)insert->bind(7, 4096 + i % 1000);
            (void)insert->bind(8, i % 2);
            (void)insert->execute();
        }
        (void)connection.execute_batch("COMMIT");
        return {};
    };
    (void)slot->handle->with_connection(seed);
    return *slot;
}

void journal_run_view(benchmark::State& state) {
    auto& s = seeded(state.range(0));
    (void)runtime().block_on(journal::run_view(s.handle, s.run));  // the once-per-process count
    for (auto _ : state) {
        auto view = runtime().block_on(journal::run_view(s.handle, s.run));
        if (!view) state.SkipWithError("run_view failed");
        benchmark::DoNotOptimize(view);
    }
}

// The first view of a run after the journal is opened: it counts the run's items once, then the
// journal keeps the counts current.
void journal_first_run_view(benchmark::State& state) {
    auto& s = seeded(state.range(0));
    const std::string path = (s.dir.path() / "migration.db").string();
    for (auto _ : state) {
        state.PauseTiming();
        auto reopened = journal::Journal::open(path);
        state.ResumeTiming();
        auto view = runtime().block_on(journal::run_view(*reopened, s.run));
        if (!view) state.SkipWithError("run_view failed");
        benchmark::DoNotOptimize(view);
    }
}

// The plain statements: the run row with the plan, decoded each time, and a count per kind.
void plain_statements_run_view(benchmark::State& state) {
    auto& s = seeded(state.range(0));
    for (auto _ : state) {
        auto body = [&](journal::Locked& locked) -> journal::Result<std::uint64_t> {
            auto& connection = locked.connection;
            auto row = connection.prepare(
                "SELECT plan,state,phase,created_at,finished_at,retry_at,detail,current_collection,"
                "inventory_complete,retry_info FROM runs WHERE id=?1");
            (void)row->bind(1, s.run);
            (void)row->step();
            auto plan = json::from_text<Plan>(*row->text(0));
            std::uint64_t total = plan->collections.size();
            for (auto kind : model::all_data_kinds) {
                auto counts = connection.prepare(
                    "SELECT COUNT(*), COALESCE(SUM(state='verified'),0), COALESCE(SUM(state='verified' AND "
                    "present=1),0), COALESCE(SUM(state='failed'),0), COALESCE(SUM(CASE WHEN state='verified' "
                    "THEN "
                    "size ELSE 0 END),0), COALESCE(SUM(CASE WHEN state='verified' THEN attachments ELSE 0 "
                    "END),0) "
                    "FROM items WHERE run=?1 AND kind=?2");
                (void)counts->bind(1, s.run);
                (void)counts->bind(2, model::wire_name(kind));
                (void)counts->step();
                total += static_cast<std::uint64_t>(*counts->int64(0));
            }
            auto collections =
                connection.prepare("SELECT COALESCE(SUM(done),0),COUNT(*) FROM collections WHERE run=?1");
            (void)collections->bind(1, s.run);
            (void)collections->step();
            return total;
        };
        auto total = s.handle->with_connection(body);
        benchmark::DoNotOptimize(total);
    }
}

// Polls while another thread records item outcomes one statement at a time on the same journal.
void journal_run_view_while_writing(benchmark::State& state) {
    auto& s = seeded(state.range(0));
    // The first view of a run in a process counts its items once; the measured views do not.
    (void)runtime().block_on(journal::run_view(s.handle, s.run));
    std::atomic<bool> stop = false;
    std::atomic<std::int64_t> writes = 0;
    std::thread engine([&] {
        std::int64_t i = 0;
        while (!stop.load()) {
            auto key = "k" + std::to_string((i++ * 4 + 2) % state.range(0));
            (void)runtime().block_on(journal::finish_item(s.handle, s.run, key, std::nullopt));
            ++writes;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t before = writes.load();
    for (auto _ : state) {
        auto view = runtime().block_on(journal::run_view(s.handle, s.run));
        if (!view) state.SkipWithError("run_view failed");
        benchmark::DoNotOptimize(view);
    }
    const std::int64_t during = writes.load() - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    engine.join();
    state.counters["engine_writes_per_view"] =
        static_cast<double>(during) / static_cast<double>(state.iterations());
    state.counters["engine_writes_per_s"] = static_cast<double>(during) / seconds;
}

}  // namespace

// VmRSS or VmHWM of this process, in KiB.
long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    }
    return -1;
}

void journal_large_payload_peak(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    TempDir dir;
    auto handle = journal::Journal::open((dir.path() / "migration.db").string());
    if (!handle) {
        state.SkipWithError("cannot open the journal");
        return;
    }
    auto& rt = runtime();
    Plan plan = bench_plan();
    plan.collections.erase(plan.collections.begin() + 1, plan.collections.end());
    auto run = rt.block_on(journal::start_run(*handle, plan));
    if (!run) {
        state.SkipWithError("cannot start a run");
        return;
    }
    const contracts::LocalId source = *contracts::LocalId::from_row_id(1);
    const contracts::LocalId target = *contracts::LocalId::from_row_id(2);
    double peak_over_size = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string key = "mail:big" + std::to_string(++round);
        journal::PendingItem item{.key = key, .source = {source, key.substr(5), std::nullopt}};
        if (!rt.block_on(journal::record_page(*handle, *run, plan.collections[0], {item}, "more")))
            std::abort();
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long start_kib = status_kib("VmRSS:");
        {
            // The copy step holds the message it read while it stages it; a later attempt reads it back.
            contracts::SharedBytes payload(std::string(size, 'm'));
            if (!rt.block_on(journal::stage_item(*handle, *run, key, payload, std::nullopt, std::nullopt, 0)))
                std::abort();
        }
        auto pending = rt.block_on(journal::next_pending_item(*handle, *run));
        if (!pending || !*pending || (*pending)->payload->size() != size) std::abort();
        const contracts::RemoteRef copy{target, "copy" + std::to_string(round), std::nullopt};
        if (!rt.block_on(journal::set_item_target(*handle, *run, key, copy, false))) std::abort();
        if (!rt.block_on(journal::finish_item(*handle, *run, key, std::nullopt))) std::abort();
        peak_over_size =
            static_cast<double>(status_kib("VmHWM:") - start_kib) * 1024 / static_cast<double>(size);
    }
    state.counters["peak_over_payload"] = peak_over_size;
}

BENCHMARK(journal_run_view)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(journal_first_run_view)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_statements_run_view)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(journal_run_view_while_writing)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
// One message of 100 MiB; three rounds, so that SQLite's page cache is warm in the later ones.
BENCHMARK(journal_large_payload_peak)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond);
