// The mail store at 100,000 message rows (80,000 in one Inbox, 20,000 in an Archive, every one in the
// full-text index): one folder page of 50 newest messages, and a two-word search over all folders, each
// through the store's listing (read connection, count, page, every row converted into a record) beside
// the same two statements stepped on a bare sqlite3 connection to the same database without reading
// the rows into records. The ratios of the rates and the process's peak resident memory are printed at
// the end of the run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "quorvane/store/messages.hpp"
#include "quorvane/store/store.hpp"
#include "quorvane/testing/temp_dir.hpp"
#include "rate_reporter.hpp"

namespace {

using quorvane::testing::TempDir;
namespace store = quorvane::store;

constexpr std::int64_t message_count = 100000;
constexpr std::int64_t inbox_count = 80000;
constexpr std::uint32_t page_size = 50;
constexpr std::int64_t inbox = 1;
// body word "w42" is in 1 message of 100 and "t3" in 1 of 7: about 140 matches.
constexpr const char* search_text = "w42 t3";

std::string population_sql() {
    return fmt::format(
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
        "VALUES(1,'local','L','','#000000','{{}}',0);"
        "INSERT INTO folders(id,account_id,name,full_path,role,remote_id) VALUES(1,1,'Inbox','Inbox','inbox',"
        "'inbox'),(2,1,'Archive','Archive','archive','archive');"
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(zeroblob(32),100,100,{0},0);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{0}) "
        "INSERT INTO threads(id,account_id,subject_norm,newest_at) SELECT i,1,'subject '||i,1700000000+i "
        "FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{0}) "
        "INSERT INTO "
        "messages(id,account_id,folder_id,remote_id,fingerprint,blob_hash,thread_id,size,received_at,"
        "sent_at,from_json,to_json,cc_json,bcc_json,reply_to_json,subject,snippet,seen,keywords_json,"
        "attachments_json,body_cached,sidecar_json) SELECT i,1,CASE WHEN i<={1} THEN 1 ELSE 2 "
        "END,i,zeroblob(32),"
        "zeroblob(32),i,100,1700000000+i,1700000000+i,'[{{\"name\":\"Ann\",\"email\":\"ann@example.test\"}}]'"
        ","
        "'[{{\"name\":null,\"email\":\"bo@example.test\"}}]','[]','[]','[]','Subject '||i,'snippet of "
        "'||i,i%2,"
        "'[]','[]',1,'{{\"received_at\":\"2023-11-14T22:13:20.5Z\",\"index\":null}}' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{0}) "
        "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) SELECT i,'Subject "
        "'||i,"
        "'Ann ann@example.test',' bo@example.test','body w'||(i%100)||' t'||(i%7)||' common words here','' "
        "FROM n;"
        "INSERT INTO messages_fts_map(message_id,fts_rowid) SELECT id,id FROM messages;"
        "UPDATE folders SET total_count=(SELECT count(*) FROM messages WHERE folder_id=folders.id)",
        message_count, inbox_count);
}

// Made once for every benchmark of the run.
struct Mailbox {
    Mailbox() {
        auto opened = store::Store::open(dir.path());
        if (!opened) {
            error = opened.error().diagnostic();
            return;
        }
        auto connection = opened->write_connection();
        if (!connection) {
            error = connection.error().diagnostic();
            return;
        }
        if (auto filled = (*connection)->execute_batch(population_sql()); !filled) {
            error = filled.error().message;
            return;
        }
        handle = *opened;
    }
    TempDir dir;
    std::optional<store::Store> handle;
    std::string error;
};

Mailbox& mailbox() {
    static Mailbox shared;
    return shared;
}

void store_listing(benchmark::State& state, std::optional<std::int64_t> folder,
                   std::optional<std::string> search) {
    auto& box = mailbox();
    if (!box.handle) {
        state.SkipWithError(box.error.c_str());
        return;
    }
    std::optional<quorvane::contracts::LocalId> in;
    if (folder) in = quorvane::contracts::LocalId::from_row_id(*folder);
    std::uint32_t total = 0;
    for (auto _ : state) {
        auto page = store::messages::messages(*box.handle, in, search, 0, page_size);
        if (!page) {
            state.SkipWithError(page.error().diagnostic().c_str());
            return;
        }
        total = page->total;
        benchmark::DoNotOptimize(page->messages.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["matches"] = total;
}

// The listing's two statements as the store runs them, stepped without converting the rows.
void raw_listing(benchmark::State& state, std::optional<std::int64_t> folder,
                 std::optional<std::string> search) {
    auto& box = mailbox();
    if (!box.handle) {
        state.SkipWithError(box.error.c_str());
        return;
    }
    sqlite3* db = nullptr;
    const auto path = box.handle->profile_dir() / "quorvane.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        sqlite3_close(db);
        return;
    }
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, sqlite3_close);
    const auto& texts = store::messages::listing_statements();
    const auto expression = search ? store::messages::search_expression(*search) : std::nullopt;
    const auto bind = [&](sqlite3_stmt* statement) {
        if (folder) sqlite3_bind_int64(statement, 1, *folder);
        if (expression)
            sqlite3_bind_text(statement, 2, expression->c_str(), static_cast<int>(expression->size()),
                              SQLITE_STATIC);
    };
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* page = nullptr;
    const std::string& count_text = folder ? texts.folder_count : texts.count;
    const std::string& page_text = folder ? texts.folder_page : texts.page;
    if (sqlite3_prepare_v2(db, count_text.c_str(), -1, &count, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, page_text.c_str(), -1, &page, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_finalize(count);
        sqlite3_finalize(page);
        return;
    }
    std::int64_t total = 0;
    for (auto _ : state) {
        // Prepared once, as SQLite's own statement cache would keep them; the store prepares per call.
        sqlite3_reset(count);
        bind(count);
        if (sqlite3_step(count) == SQLITE_ROW) total = sqlite3_column_int64(count, 0);
        sqlite3_reset(page);
        bind(page);
        sqlite3_bind_int64(page, 3, page_size);
        sqlite3_bind_int64(page, 4, 0);
        while (sqlite3_step(page) == SQLITE_ROW)
            benchmark::DoNotOptimize(sqlite3_column_int64(page, 0));
    }
    sqlite3_finalize(count);
    sqlite3_finalize(page);
    state.SetItemsProcessed(state.iterations());
    state.counters["matches"] = static_cast<double>(total);
}

void folder_page_store(benchmark::State& state) {
    store_listing(state, inbox, std::nullopt);
}
void folder_page_raw(benchmark::State& state) {
    raw_listing(state, inbox, std::nullopt);
}
void search_store(benchmark::State& state) {
    store_listing(state, std::nullopt, search_text);
}
void search_raw(benchmark::State& state) {
    raw_listing(state, std::nullopt, search_text);
}

BENCHMARK(folder_page_store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(folder_page_raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(search_store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(search_raw)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of the process in kilobytes (VmHWM), 0 when unreadable.
long peak_resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quorvane::bench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto print = [&](const char* what, const std::string& ours, const std::string& raw) {
        const auto a = reporter.rates.find(ours + "/real_time");
        const auto b = reporter.rates.find(raw + "/real_time");
        if (a == reporter.rates.end() || b == reporter.rates.end() || a->second <= 0) return;
        std::printf("%s at %lld rows: store %.3f ms, raw statements %.3f ms, ratio %.2f\n", what,
                    static_cast<long long>(message_count), 1000.0 / a->second, 1000.0 / b->second,
                    b->second / a->second);
    };
    print("folder page of 50", "folder_page_store", "folder_page_raw");
    print("two-word search, page of 50", "search_store", "search_raw");
    std::printf("peak resident memory: %ld KiB\n", peak_resident_kb());
    return 0;
}
