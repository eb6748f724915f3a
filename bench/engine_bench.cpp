// Throughput of the migration engine: journal items per second through the whole per-item sequence
// (inventory page, run state, pending item, its collections, staging, receipt look-up, the two
// running checks, target, verification) with in-memory fake providers that answer at once, at 4 KB,
// 100 KB and 10 MB payloads. Beside it, the same journal statements in a bare sqlite3 loop on a
// journal file with the same schema and settings (WAL, synchronous=FULL); the engine's case reports
// its ratio to that loop as the counter `vs_raw` (the raw case runs first).
//
// Then run_view latency at 10k, 100k and 1M items while the engine keeps copying pending items of
// the same run in another thread, as the window polls while a run works. The counter
// `engine_items` tells how many items the engine finished during the measured views.
//
// Then the peak memory one item takes on its way through the engine, at 4 KB, 100 KB, 10 MB and
// 100 MB (the mail limit): C++ heap and SQLite's own allocations above their level when the item's
// run starts, against the same for the bare loop. The counters give the peak in bytes and as a
// multiple of the payload (`peak_x_payload`); the engine's case also its ratio to the loop
// (`vs_raw`). Part of the engine's peak is not the engine's: the in-memory source hands out a copy
// of the message (as a real source's download would be) and the in-memory destination keeps one.
//
// Caveat: the in-memory destination fake recognises a repeated import by hashing every message of
// the folder, so its cost grows with the run; the item counts are kept small enough for that not to
// dominate.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "quorvane/json/codec.hpp"
#include "quorvane/migration/engine.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/testing/fake_provider.hpp"
#include "quorvane/testing/temp_dir.hpp"

// --- heap accounting ----------------------------------------------------------------------------
// Every C++ allocation of the process is counted, so the peak of one item's copy can be read.

namespace {

std::atomic<std::int64_t> heap_now{0};
std::atomic<std::int64_t> heap_peak{0};

void counted(std::int64_t bytes) {
    const std::int64_t now = heap_now.fetch_add(bytes) + bytes;
    std::int64_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    counted(static_cast<std::int64_t>(malloc_usable_size(p)));
    return p;
}

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    counted(-static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}

namespace {

using namespace quorvane;
using namespace quorvane::migration;
using contracts::LocalId;
using contracts::RemoteRef;

using quorvane::testing::TempDir;

rt::Runtime& runtime() {
    static rt::Runtime instance(4, 4);
    return instance;
}

// Items per run: enough to measure, few enough for the 10 MB case to stay in memory.
std::int64_t items_for(std::int64_t payload) {
    return payload >= 1'000'000 ? 6 : payload >= 100'000 ? 100 : 200;
}

RemoteRef ref(std::int64_t account, std::string id) {
    return RemoteRef{*LocalId::from_row_id(account), std::move(id), std::nullopt};
}

// A plain-text message of exactly `size` bytes (at least its header), unique by its number.
std::string message(std::int64_t number, std::int64_t size) {
    std::string text = "From: a@source.example\r\nTo: b@source.example\r\nSubject: Item " +
                       std::to_string(number) + "\r\nMessage-ID: <" + std::to_string(number) +
                       "@source.example>\r\nContent-Type: text/plain\r\n\r\n";
    // 64 bytes per line, so the body reaches the size without a partial line but the last.
    constexpr std::string_view line = "All work and no play makes a fine benchmark body, line after!!\r\n";
    static_assert(line.size() == 64);
    while (static_cast<std::int64_t>(text.size()) + 64 <= size)
        text += line;
    text.resize(std::max<std::size_t>(text.size(), static_cast<std::size_t>(size)), 'x');
    return text;
}

contracts::MessageMeta meta_of(std::int64_t number) {
    contracts::MessageMeta meta{.received_at = *text::Instant::from_unix(1'700'000'000 + number)};
    meta.flags.seen = true;
    return meta;
}

model::Collection inbox_collection(std::optional<std::string> target) {
    model::Collection c{.key = "mail:inbox",
                        .kind = model::DataKind::Mail,
                        .remote = ref(1, "inbox"),
                        .name = "Inbox",
                        .folder = contracts::RemoteFolder{.remote = ref(1, "inbox"),
                                                          .name = "Inbox",
                                                          .full_path = "Inbox",
                                                          .role = contracts::FolderRole::Inbox}};
    if (target) c.target = ref(2, *target);
    return c;
}

Plan plan_of(std::optional<std::string> target) {
    return Plan{*LocalId::from_row_id(1),
                *LocalId::from_row_id(2),
                "a@source.example",
                "b@dest.example",
                {inbox_collection(std::move(target))}};
}

struct Accounts {
    std::shared_ptr<testing::FakeProvider> source;
    std::shared_ptr<testing::FakeProvider> destination;
};

Accounts accounts(std::int64_t items, std::int64_t payload, std::string_view prefix) {
    Accounts a{testing::FakeProvider::make({.kind = contracts::AccountKind::ExchangeEws,
                                            .account = *LocalId::from_row_id(1),
                                            .page_size = 50}),
               testing::FakeProvider::make({.kind = contracts::AccountKind::Vantrel,
                                            .account = *LocalId::from_row_id(2),
                                            .migration_identity = "b@dest.example"})};
    a.source->add_folder("inbox", "Inbox", contracts::FolderRole::Inbox);
    a.destination->add_folder("dest-inbox", "INBOX", contracts::FolderRole::Inbox);
    for (std::int64_t i = 0; i < items; ++i)
        a.source->add_message("inbox", std::string(prefix) + std::to_string(i), message(i, payload),
                              meta_of(i));
    return a;
}

// Items per second of each case, so the engine's case can report its ratio to the raw loop.
std::map<std::int64_t, double>& raw_rates() {
    static std::map<std::int64_t, double> rates;
    return rates;
}

// --- the engine ---------------------------------------------------------------------------------

void engine_items(benchmark::State& state) {
    const std::int64_t payload = state.range(0);
    const std::int64_t items = items_for(payload);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<TempDir>();
        auto journal = journal::Journal::open((dir->path() / "migration.db").string());
        auto a = accounts(items, payload, "m");
        EngineContext context{
            .journal = *journal, .source = a.source, .destination = a.destination, .clock = {}};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto run = runtime().block_on(journal::start_run(*journal, plan_of(std::nullopt)));
        auto done = runtime().block_on(engine_step(context, *run));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        auto view = runtime().block_on(journal::run_view(*journal, *run));
        if (!done || !view || view->state != "completed" ||
            view->counts.verified != static_cast<std::uint64_t>(items))
            state.SkipWithError("the run did not complete");
        context = {};
        journal->reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["payload_bytes"] = static_cast<double>(payload);
    const double rate = static_cast<double>(state.iterations() * items) / seconds;
    if (auto raw = raw_rates().find(payload); raw != raw_rates().end())
        state.counters["vs_raw"] = rate / raw->second;
}

// --- the bare sqlite3 loop ----------------------------------------------------------------------

class Raw {
  public:
    explicit Raw(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db_, 10000);
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;",
                     nullptr, nullptr, nullptr);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    ~Raw() {
        for (auto& [sql, statement] : statements_)
            sqlite3_finalize(statement);
        sqlite3_close(db_);
    }

    void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

    // Prepares once, then binds texts, integers and blobs by position and steps to the end.
    template <class... Args>
    int step_all(const char* sql, const Args&... args) {
        sqlite3_stmt*& statement = statements_[sql];
        if (!statement) sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        sqlite3_reset(statement);
        int index = 0;
        (bind(statement, ++index, args), ...);
        int rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
            // Read what the engine reads, so the loop pays for the columns too.
            for (int c = 0; c < sqlite3_column_count(statement); ++c)
                benchmark::DoNotOptimize(sqlite3_column_blob(statement, c));
        }
        return rows;
    }

    std::int64_t last_id() const { return sqlite3_last_insert_rowid(db_); }

  private:
    static void bind(sqlite3_stmt* s, int i, const std::string& text) {
        sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    static void bind(sqlite3_stmt* s, int i, const char* text) {
        sqlite3_bind_text(s, i, text, -1, SQLITE_TRANSIENT);
    }
    static void bind(sqlite3_stmt* s, int i, std::int64_t value) { sqlite3_bind_int64(s, i, value); }
    static void bind(sqlite3_stmt* s, int i, int value) { sqlite3_bind_int64(s, i, value); }
    static void bind(sqlite3_stmt* s, int i, const std::string_view* blob) {
        sqlite3_bind_blob(s, i, blob->data(), static_cast<int>(blob->size()), SQLITE_STATIC);
    }

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// The journal statements of the engine's per-item sequence, bare: one run of `items` messages.
void raw_loop(Raw& raw_db, const std::vector<std::string>& payloads, const std::string& plan,
              const std::string& collection, const std::string& meta, std::int64_t items) {
    Raw* raw = &raw_db;
    raw->exec("BEGIN DEFERRED");
    raw->step_all(
        "SELECT EXISTS(SELECT 1 FROM runs WHERE state NOT IN "
        "('completed','completed_with_errors','cancelled'))");
    raw->step_all("INSERT INTO runs(plan,state,phase,created_at) VALUES(?1,'running','inventory',?2)", plan,
                  std::int64_t{1'700'000'000});
    const std::string run = std::to_string(raw->last_id());
    raw->step_all("INSERT INTO collections(run,key,data) VALUES(?1,?2,?3)", run, "mail:inbox", collection);
    raw->exec("COMMIT");
    raw->step_all("SELECT plan FROM runs WHERE id=?1", run);
    for (std::int64_t page = 0; page * 50 < items; ++page) {
        raw->step_all("SELECT state,retry_at,inventory_complete FROM runs WHERE id=?1", run);
        raw->step_all("SELECT data,cursor FROM collections WHERE run=?1 AND done=0 ORDER BY key LIMIT 1",
                      run);
        raw->exec("BEGIN DEFERRED");
        for (std::int64_t i = page * 50; i < std::min(items, page * 50 + 50); ++i) {
            const std::string key = "mail:m" + std::to_string(i);
            const std::string source =
                R"({"account_id":"1","remote_id":"m)" + std::to_string(i) + R"(","remote_rev":null})";
            raw->step_all(
                "INSERT OR IGNORE INTO items(run,key,kind,source,payload,meta,uid) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                run, key, "mail", source);
            raw->step_all("INSERT OR IGNORE INTO memberships(run,item,collection) VALUES(?1,?2,?3)", run, key,
                          "mail:inbox");
        }
        const bool last = (page + 1) * 50 >= items;
        raw->step_all("UPDATE collections SET cursor=?3,done=?4 WHERE run=?1 AND key=?2", run, "mail:inbox",
                      last ? "" : "cursor", last ? 1 : 0);
        raw->step_all("UPDATE runs SET current_collection=?2,detail=NULL WHERE id=?1", run, "Inbox");
        raw->exec("COMMIT");
    }
    raw->step_all(
        "UPDATE runs SET inventory_complete=1,phase='copy',current_collection=NULL WHERE id=?1 AND NOT "
        "EXISTS(SELECT 1 FROM collections WHERE run=?1 AND done=0)",
        run);
    for (std::int64_t i = 0; i < items; ++i) {
        const std::string key = "mail:m" + std::to_string(i);
        const std::string_view bytes = payloads[static_cast<std::size_t>(i)];
        raw->step_all("SELECT state,retry_at,inventory_complete FROM runs WHERE id=?1", run);
        raw->step_all(
            "SELECT key,kind,source,payload,meta,uid,target,present FROM items WHERE run=?1 AND "
            "state='pending' ORDER BY key LIMIT 1",
            run);
        raw->step_all(
            "SELECT c.data FROM collections c JOIN memberships m ON m.run=c.run AND "
            "m.collection=c.key WHERE m.run=?1 AND m.item=?2 ORDER BY c.key",
            run, key);
        raw->step_all(
            "UPDATE items SET payload=?3,meta=?4,uid=?5,size=?6,attachments=?7 WHERE run=?1 AND key=?2", run,
            key, &bytes, meta, "", static_cast<std::int64_t>(bytes.size()), 0);
        raw->step_all(
            "SELECT i.run,i.source,i.target,r.plan FROM items i JOIN runs r ON r.id=i.run WHERE "
            "i.key=?1 AND i.run<>?2 AND i.target IS NOT NULL ORDER BY i.run DESC",
            key, run);
        raw->step_all("SELECT state,retry_at,inventory_complete FROM runs WHERE id=?1", run);
        raw->step_all("UPDATE items SET target=?3,present=?4 WHERE run=?1 AND key=?2", run, key,
                      R"({"account_id":"2","remote_id":"imported","remote_rev":null})", 0);
        raw->step_all("SELECT state,retry_at,inventory_complete FROM runs WHERE id=?1", run);
        raw->step_all(
            "UPDATE items SET state='verified',payload=NULL,meta=NULL,error=NULL WHERE run=?1 AND key=?2",
            run, key);
    }
    raw->step_all(
        "SELECT key,kind,source,payload,meta,uid,target,present FROM items WHERE run=?1 AND "
        "state='pending' ORDER BY key LIMIT 1",
        run);
}

void raw_items(benchmark::State& state) {
    const std::int64_t payload = state.range(0);
    const std::int64_t items = items_for(payload);
    std::vector<std::string> payloads;
    for (std::int64_t i = 0; i < items; ++i)
        payloads.push_back(message(i, payload));
    const std::string plan = json::to_text(plan_of(std::nullopt));
    const std::string collection = json::to_text(inbox_collection("dest-inbox"));
    const std::string meta = json::to_text(meta_of(0));
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<TempDir>();
        const std::string path = (dir->path() / "migration.db").string();
        (void)journal::Journal::open(path);  // the schema, then the handle is gone
        auto raw = std::make_unique<Raw>(path);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        raw_loop(*raw, payloads, plan, collection, meta, items);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        raw.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["payload_bytes"] = static_cast<double>(payload);
    raw_rates()[payload] = static_cast<double>(state.iterations() * items) / seconds;
}

// --- peak memory per item -----------------------------------------------------------------------

struct Peak {
    std::int64_t heap_base = 0;
    std::int64_t sqlite_base = 0;
    Peak() {
        heap_peak.store(heap_now.load());
        heap_base = heap_now.load();
        sqlite3_int64 current = 0;
        sqlite3_int64 highest = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 1);
        sqlite_base = current;
    }
    // The C++ peak plus SQLite's peak above their levels at construction (an upper bound of the
    // two together).
    [[nodiscard]] std::int64_t bytes() const {
        sqlite3_int64 current = 0;
        sqlite3_int64 highest = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0);
        return (heap_peak.load() - heap_base) + (highest - sqlite_base);
    }
};

std::map<std::int64_t, double>& raw_peaks() {
    static std::map<std::int64_t, double> peaks;
    return peaks;
}

void raw_peak_memory(benchmark::State& state) {
    const std::int64_t payload = state.range(0);
    const std::vector<std::string> payloads{message(0, payload)};
    const std::string plan = json::to_text(plan_of(std::nullopt));
    const std::string collection = json::to_text(inbox_collection("dest-inbox"));
    const std::string meta = json::to_text(meta_of(0));
    std::int64_t peak = 0;
    for (auto _ : state) {
        TempDir dir;
        const std::string path = (dir.path() / "migration.db").string();
        (void)journal::Journal::open(path);
        Raw raw(path);
        const Peak measured;
        raw_loop(raw, payloads, plan, collection, meta, 1);
        peak = std::max(peak, measured.bytes());
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["peak_x_payload"] = static_cast<double>(peak) / static_cast<double>(payload);
    raw_peaks()[payload] = static_cast<double>(peak);
}

void engine_peak_memory(benchmark::State& state) {
    const std::int64_t payload = state.range(0);
    std::int64_t peak = 0;
    for (auto _ : state) {
        TempDir dir;
        auto journal = journal::Journal::open((dir.path() / "migration.db").string());
        auto a = accounts(1, payload, "m");
        EngineContext context{
            .journal = *journal, .source = a.source, .destination = a.destination, .clock = {}};
        const Peak measured;
        auto run = runtime().block_on(journal::start_run(*journal, plan_of(std::nullopt)));
        auto done = runtime().block_on(engine_step(context, *run));
        peak = std::max(peak, measured.bytes());
        auto view = runtime().block_on(journal::run_view(*journal, *run));
        if (!done || !view || view->state != "completed" || view->counts.verified != 1)
            state.SkipWithError("the run did not complete");
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["peak_x_payload"] = static_cast<double>(peak) / static_cast<double>(payload);
    if (auto raw = raw_peaks().find(payload); raw != raw_peaks().end())
        state.counters["vs_raw"] = static_cast<double>(peak) / raw->second;
}

// --- run_view while the engine writes -----------------------------------------------------------

// Pending items the engine copies in the background; small, so the destination's duplicate check
// stays cheap and the writes are mostly journal commits.
constexpr std::int64_t pending_items = 1500;
constexpr std::int64_t pending_payload = 512;

void run_view_while_engine_writes(benchmark::State& state) {
    const std::int64_t seeded = state.range(0);
    TempDir dir;
    auto journal = *journal::Journal::open((dir.path() / "migration.db").string());
    const std::string run = *runtime().block_on(journal::start_run(journal, plan_of("dest-inbox")));
    auto seed = [&](journal::Locked& locked) -> journal::Result<void> {
        auto& connection = locked.connection;
        (void)connection.execute_batch("BEGIN");
        auto insert = connection.prepare(
            "INSERT INTO items(run,key,kind,source,state,present,size,attachments) "
            "VALUES(?1,?2,'mail',?3,?4,?5,?6,?7)");
        for (std::int64_t i = 0; i < seeded + pending_items; ++i) {
            const bool pending = i >= seeded;
            const std::string id = (pending ? "p" : "s") + std::to_string(i);
            insert->reset();
            (void)insert->bind(1, run);
            (void)insert->bind(2, "mail:" + id);
            (void)insert->bind(3, R"({"account_id":"1","remote_id":")" + id + R"(","remote_rev":null})");
            (void)insert->bind(4, pending ? "pending" : "verified");
            (void)insert->bind(5, i % 3 == 0 ? 1 : 0);
            (void)insert->bind(6, 4096 + i % 1000);
            (void)insert->bind(7, i % 2);
            (void)insert->execute();
        }
        (void)connection.execute_batch(
            "INSERT INTO memberships(run,item,collection) SELECT run,key,'mail:inbox' FROM items WHERE run=" +
            run + ";UPDATE collections SET done=1 WHERE run=" + run +
            ";UPDATE runs SET inventory_complete=1,phase='copy' "
            "WHERE id=" +
            run + ";COMMIT");
        return {};
    };
    (void)journal->with_connection(seed);

    Accounts a{testing::FakeProvider::make(
                   {.kind = contracts::AccountKind::ExchangeEws, .account = *LocalId::from_row_id(1)}),
               testing::FakeProvider::make({.kind = contracts::AccountKind::Vantrel,
                                            .account = *LocalId::from_row_id(2),
                                            .migration_identity = "b@dest.example"})};
    a.source->add_folder("inbox", "Inbox", contracts::FolderRole::Inbox);
    a.destination->add_folder("dest-inbox", "INBOX", contracts::FolderRole::Inbox);
    for (std::int64_t i = seeded; i < seeded + pending_items; ++i)
        a.source->add_message("inbox", "p" + std::to_string(i), message(i, pending_payload), meta_of(i));
    EngineContext context{.journal = journal, .source = a.source, .destination = a.destination, .clock = {}};
    std::string writer_error;
    std::thread writer([&] {
        auto done = runtime().block_on(engine_step(context, run));
        if (!done) writer_error = done.error().message();
    });

    auto verified = [&] {
        auto view = runtime().block_on(journal::run_view(journal, run));
        return view ? view->counts.verified : 0;
    };
    // Let the engine get going before the first measured view.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = verified();
    for (auto _ : state) {
        auto view = runtime().block_on(journal::run_view(journal, run));
        if (!view) state.SkipWithError("run_view failed");
        benchmark::DoNotOptimize(view);
    }
    const auto after = verified();
    state.counters["engine_items"] = static_cast<double>(after - before);
    (void)runtime().block_on(journal::control_run(journal, run, "pause"));
    writer.join();
    if (!writer_error.empty()) state.SetLabel("engine: " + writer_error);
}

}  // namespace

BENCHMARK(raw_items)->Arg(4096)->Arg(102'400)->Arg(10'485'760)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(engine_items)
    ->Arg(4096)
    ->Arg(102'400)
    ->Arg(10'485'760)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(raw_peak_memory)
    ->Arg(4096)
    ->Arg(102'400)
    ->Arg(10'485'760)
    ->Arg(104'857'600)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(engine_peak_memory)
    ->Arg(4096)
    ->Arg(102'400)
    ->Arg(10'485'760)
    ->Arg(104'857'600)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(run_view_while_engine_writes)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
