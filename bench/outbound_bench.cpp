// The replay queue: claims and flag-change settles per second under one account's outbound lease, with
// 100 and with 100,000 rows queued behind the one being claimed. Each claim finds the oldest ready row
// through the queue's index, so the two rates should be the same: a claim that grew with the queue
// would stall an account whose server was unreachable for a while. The settled row is queued again
// while the timer is paused, so the queue keeps its length. The ratio of the two rates is printed at the
// end of the run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "quorvane/store/outbound_lease.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/store/store.hpp"
#include "quorvane/testing/temp_dir.hpp"
#include "rate_reporter.hpp"

namespace {

using quorvane::testing::TempDir;
namespace store = quorvane::store;

constexpr const char* flag_payload =
    R"({"version":1,"messages":[{"account_id":"1","remote_id":"m","remote_rev":null}],)"
    R"("patch":{"seen":true,"flagged":null,"answered":null,"forwarded":null,"draft":null,"deleted":null,"junk":null}})";

std::string queue_sql(std::int64_t first, std::int64_t count) {
    return fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i+1 FROM n WHERE i<{1}) "
        "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) SELECT i,1,'\"SetFlags\"','{2}',0 "
        "FROM n",
        first, first + count - 1, flag_payload);
}

bool run(const store::Store& handle, const std::string& sql) {
    auto connection = handle.write_connection();
    return connection && (*connection)->execute_batch(sql).has_value();
}

void claim_and_settle(benchmark::State& state) {
    TempDir dir;
    auto handle = store::Store::open(dir.path());
    if (!handle) {
        state.SkipWithError(handle.error().diagnostic().c_str());
        return;
    }
    const auto queued = state.range(0);
    if (!run(*handle,
             "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
             "VALUES(1,'imap','A','a@example.org','#000000','{}',0);" +
                 queue_sql(1, queued))) {
        state.SkipWithError("cannot queue the rows");
        return;
    }
    auto lease = store::outbound::try_outbound_lease(*handle, *quorvane::contracts::LocalId::from_row_id(1));
    if (!lease) {
        state.SkipWithError(lease.error().diagnostic().c_str());
        return;
    }
    std::int64_t next = queued + 1;
    for (auto _ : state) {
        auto claimed = lease->claim_next_operation();
        if (!claimed || !*claimed) {
            state.SkipWithError("nothing claimed");
            return;
        }
        if (auto settled = lease->finish_flag_change(store::outbound::FlagChangeOutcome::Applied); !settled) {
            state.SkipWithError(settled.error().diagnostic().c_str());
            return;
        }
        state.PauseTiming();
        const bool requeued = run(*handle, queue_sql(next++, 1));
        state.ResumeTiming();
        if (!requeued) {
            state.SkipWithError("cannot queue again");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["queued"] = static_cast<double>(queued);
}

BENCHMARK(claim_and_settle)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return quorvane::bench::run_and_print_ratio(
        argc, argv, "claim_and_settle/100000/real_time", "claim_and_settle/100/real_time",
        "claims and settles per second: 100000 queued %.0f, 100 queued %.0f, ratio %.3f\n");
}
