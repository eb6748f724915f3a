// Run view latency: one run_view (hand-off to the blocking pool, the journal lock, the run row, the
// grouped item counts, the collection progress, the awaited answer) on a run of 10k, 100k and 1M
// items seeded in one transaction, against the same view computed by the plain statements (the run
// row with its plan decoded every time and one count query per kind) under the same lock.
// A third case polls back to back while another thread keeps recording item outcomes, as the engine
// does while the window polls; its counters tell how many outcomes the writer recorded per view
// and per second meanwhile, so a view that starves the writer shows.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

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
