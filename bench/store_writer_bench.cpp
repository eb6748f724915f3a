// Store writes: committed transactions per second through the store's write path (writer turn, pooled
// write connection, BEGIN IMMEDIATE, one upsert, COMMIT, connection and turn given back, notice
// published) against a bare sqlite3 loop running the same statements on a connection prepared the same
// way (WAL, foreign keys, synchronous FULL). Both prepare the upsert in every transaction, as the store
// does. The ratio of the two rates is printed at the end of the run.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <stdlib.h>

#include "quorvane/store/store.hpp"
#include "quorvane/testing/temp_dir.hpp"
#include "rate_reporter.hpp"

namespace {

constexpr const char* upsert_sql =
    "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
    "value_json=excluded.value_json";

using quorvane::testing::TempDir;

void store_write_path(benchmark::State& state) {
    TempDir dir;
    auto store = quorvane::store::Store::open(dir.path());
    if (!store) {
        state.SkipWithError(store.error().diagnostic().c_str());
        return;
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        auto written =
            store->write([&](quorvane::sqlite::Connection& connection)
                             -> std::expected<quorvane::store::Written<int>, quorvane::store::StoreError> {
                auto upsert = connection.prepare(upsert_sql);
                if (!upsert) return std::unexpected(std::move(upsert.error()));
                (void)upsert->bind(1, "bench.key." + std::to_string(n % 64));
                (void)upsert->bind(2, std::to_string(n));
                if (auto done = upsert->execute(); !done) return std::unexpected(std::move(done.error()));
                return quorvane::store::Written<int>{0, {quorvane::store::StoreChange{}}};
            });
        if (!written) {
            state.SkipWithError(written.error().diagnostic().c_str());
            return;
        }
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void raw_sqlite3_loop(benchmark::State& state) {
    TempDir dir;
    {  // the same schema, made by the store
        auto store = quorvane::store::Store::open(dir.path());
        if (!store) {
            state.SkipWithError(store.error().diagnostic().c_str());
            return;
        }
    }
    sqlite3* db = nullptr;
    const auto path = (dir.path() / "quorvane.db").string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        !exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;")) {
        state.SkipWithError("cannot open the database");
        sqlite3_close(db);
        return;
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        exec(db, "BEGIN IMMEDIATE");
        sqlite3_stmt* upsert = nullptr;
        sqlite3_prepare_v2(db, upsert_sql, -1, &upsert, nullptr);
        const auto key = "bench.key." + std::to_string(n % 64);
        const auto value = std::to_string(n);
        sqlite3_bind_text(upsert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        const bool stepped = sqlite3_step(upsert) == SQLITE_DONE;
        sqlite3_finalize(upsert);
        if (!stepped || !exec(db, "COMMIT")) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        ++n;
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(store_write_path)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(raw_sqlite3_loop)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return quorvane::bench::run_and_print_ratio(
        argc, argv, "store_write_path/real_time", "raw_sqlite3_loop/real_time",
        "committed transactions per second: store %.0f, raw sqlite3 %.0f, ratio store/raw %.3f\n");
}
