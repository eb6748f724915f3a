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
// The copies cases measure the journal's work before and after each message is written, in a journal
// of R earlier runs between the same accounts (10,000 messages each, log-normal sizes, 2% twins, a
// hundred or a thousand of one common size) and a new run listing them again with 1,000 new ones:
// earlier_receipt for a new message, the same for one of the common size, and record_message_copy.
// Each reports the process CPU per call and its ratio to R = 1, which should stay near 1.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <malloc.h>

#include <stdlib.h>
#include <time.h>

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

namespace {

constexpr std::int64_t messages_per_run = 10'000;
constexpr std::int64_t new_messages = 1'000;
constexpr std::int64_t common_size = 20'000;

// R earlier runs between accounts 1 and 2 that each copied the same mailbox, and a running run that
// lists it again (every message found, as a second run does) with 1,000 new messages not copied yet.
struct CopiesJournal {
    TempDir dir;
    journal::JournalHandle handle;
    std::string run;
    std::vector<std::int64_t> new_sizes;  // of "mail:n<j>"
};

// Log-normal sizes around 30 KB; every fiftieth message a twin of the one before (the same size),
// and `common` messages spread over the mailbox of one common size.
std::vector<std::int64_t> mailbox_sizes(std::int64_t count, std::int64_t common, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::lognormal_distribution<double> spread(10.3, 1.1);
    std::vector<std::int64_t> sizes;
    for (std::int64_t i = 0; i < count; ++i) {
        if (i % 50 == 49) {
            sizes.push_back(sizes.back());
        } else {
            sizes.push_back(std::max<std::int64_t>(200, static_cast<std::int64_t>(spread(random))));
        }
    }
    for (std::int64_t i = 0; i < common; ++i)
        sizes[static_cast<std::size_t>(i * (count / common))] = common_size;
    return sizes;
}

CopiesJournal& copies_journal(std::int64_t runs, std::int64_t common) {
    static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<CopiesJournal>> journals;
    auto& slot = journals[{runs, common}];
    if (slot) return *slot;
    slot = std::make_unique<CopiesJournal>();
    slot->handle = *journal::Journal::open((slot->dir.path() / "migration.db").string());
    const auto sizes = mailbox_sizes(messages_per_run, common, 1);
    slot->new_sizes = mailbox_sizes(new_messages, 0, 2);
    const std::string plan = json::to_text(bench_plan());
    slot->run = std::to_string(runs + 1);
    auto seed = [&](journal::Locked& locked) -> journal::Result<void> {
        auto& connection = locked.connection;
        (void)connection.execute_batch(
            "BEGIN; CREATE TEMP TABLE mailbox(i INTEGER PRIMARY KEY, size INTEGER)");
        auto size_row = connection.prepare("INSERT INTO mailbox VALUES(?1,?2)");
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            size_row->reset();
            (void)size_row->bind(1, static_cast<std::int64_t>(i));
            (void)size_row->bind(2, sizes[i]);
            (void)size_row->execute();
        }
        auto run_row = connection.prepare(
            "INSERT INTO runs(id,plan,state,phase,inventory_complete,created_at) VALUES(?1,?2,?3,?4,1,0)");
        auto run_items = connection.prepare(
            "INSERT INTO items(run,key,kind,source,target,present,state,size) SELECT ?1,'mail:m'||i,'mail',"
            "json_object('account_id','1','remote_id','m'||i,'remote_rev',NULL),"
            "json_object('account_id','2','remote_id','t'||i,'remote_rev',NULL),?1>1,'verified',size "
            "FROM mailbox");
        for (std::int64_t r = 1; r <= runs + 1; ++r) {
            run_row->reset();
            (void)run_row->bind(1, r);
            (void)run_row->bind(2, plan);
            (void)run_row->bind(3, r <= runs ? "completed" : "running");
            (void)run_row->bind(4, r <= runs ? "finished" : "copy");
            (void)run_row->execute();
            run_items->reset();
            (void)run_items->bind(1, r);
            (void)run_items->execute();
        }
        auto fresh =
            connection.prepare("INSERT INTO items(run,key,kind,source,size) VALUES(?1,?2,'mail',?3,?4)");
        for (std::int64_t j = 0; j < new_messages; ++j) {
            fresh->reset();
            (void)fresh->bind(1, runs + 1);
            (void)fresh->bind(2, "mail:n" + std::to_string(j));
            (void)fresh->bind(
                3, R"({"account_id":"1","remote_id":"n)" + std::to_string(j) + R"(","remote_rev":null})");
            (void)fresh->bind(4, slot->new_sizes[static_cast<std::size_t>(j)]);
            (void)fresh->execute();
        }
        (void)connection.execute_batch("DROP TABLE mailbox; COMMIT");
        return {};
    };
    (void)slot->handle->with_connection(seed);
    return *slot;
}

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reports the process CPU per call in milliseconds and its ratio to the case's R = 1.
void report_per_call(benchmark::State& state, const char* column, double cpu_seconds) {
    static std::map<std::pair<std::string, std::int64_t>, double> at_one_run;
    const double per_call_ms = cpu_seconds / static_cast<double>(state.iterations()) * 1000;
    state.counters["cpu_ms_per_call"] = per_call_ms;
    const auto key = std::pair(std::string(column), state.range(1));
    if (state.range(0) == 1) at_one_run[key] = per_call_ms;
    if (const auto found = at_one_run.find(key); found != at_one_run.end())
        state.counters["ratio_to_R1"] = per_call_ms / found->second;
}

journal::ReceiptQuery new_message_query(const CopiesJournal& j, std::int64_t message, std::int64_t size) {
    const std::string id = "n" + std::to_string(message);
    return journal::ReceiptQuery{.run = j.run,
                                 .key = "mail:" + id,
                                 .kind = model::DataKind::Mail,
                                 .source = {*contracts::LocalId::from_row_id(1), id, std::nullopt},
                                 .plan_source = *contracts::LocalId::from_row_id(1),
                                 .plan_target = *contracts::LocalId::from_row_id(2),
                                 .destination_collection = std::nullopt,
                                 .size = static_cast<std::uint64_t>(size)};
}

// earlier_receipt for the new messages in turn, each of its own size or of the common size.
void earlier_receipt_case(benchmark::State& state, const char* column, bool of_common_size) {
    auto& j = copies_journal(state.range(0), state.range(1));
    std::int64_t message = 0;
    const double start = process_cpu_seconds();
    for (auto _ : state) {
        const auto index = message++ % new_messages;
        auto known = runtime().block_on(journal::earlier_receipt(
            j.handle,
            new_message_query(j, index,
                              of_common_size ? common_size : j.new_sizes[static_cast<std::size_t>(index)])));
        if (!known) state.SkipWithError("earlier_receipt failed");
        benchmark::DoNotOptimize(known);
    }
    report_per_call(state, column, process_cpu_seconds() - start);
}

void copies_earlier_receipt_new_message(benchmark::State& state) {
    earlier_receipt_case(state, "new", false);
}

void copies_earlier_receipt_common_size(benchmark::State& state) {
    earlier_receipt_case(state, "common", true);
}

// record_message_copy of a copy not seen before for the new messages in turn.
void copies_record_message_copy(benchmark::State& state) {
    auto& j = copies_journal(state.range(0), state.range(1));
    static std::int64_t copy = 0;
    std::int64_t message = 0;
    const double start = process_cpu_seconds();
    for (auto _ : state) {
        const auto index = message++ % new_messages;
        const std::string id = "n" + std::to_string(index);
        journal::CopyRecord record{
            .run = j.run,
            .key = "mail:" + id,
            .source = {*contracts::LocalId::from_row_id(1), id, std::nullopt},
            .target = {*contracts::LocalId::from_row_id(2), "copy" + std::to_string(++copy), std::nullopt},
            .present = false,
            .one_per_content = false};
        auto recorded = runtime().block_on(journal::record_message_copy(j.handle, std::move(record)));
        if (!recorded || !*recorded) state.SkipWithError("record_message_copy failed");
    }
    report_per_call(state, "record", process_cpu_seconds() - start);
}

void copies_arguments(benchmark::internal::Benchmark* b) {
    for (const std::int64_t common : {100, 1'000}) {
        for (const std::int64_t runs : {1, 10, 50, 200})
            b->Args({runs, common});
    }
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
// One message of 100 MiB; three rounds, so that SQLite's page cache is warm in the later ones.
BENCHMARK(journal_large_payload_peak)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond);
// Args: earlier runs, messages of the common size per run.
BENCHMARK(copies_earlier_receipt_new_message)
    ->Apply(copies_arguments)
    ->ArgNames({"R", "common"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(copies_earlier_receipt_common_size)
    ->Apply(copies_arguments)
    ->ArgNames({"R", "common"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(copies_record_message_copy)
    ->Apply(copies_arguments)
    ->ArgNames({"R", "common"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
