// Cost of listing one year of a recurrence set in Europe/Berlin (daily, weekly and monthly rules
// without COUNT, so the walk starts at the window), and of a COUNT rule that must be counted from a
// start decades before the window.

#include "quorvane/ical/recurrence_set.hpp"

#include <benchmark/benchmark.h>

#include <string_view>

#include "quorvane/text/instant.hpp"

namespace {

using quorvane::ical::RecurrenceSet;

void list_year(benchmark::State& state, std::string_view set_text) {
    const RecurrenceSet set = RecurrenceSet::parse(set_text).value();
    const auto lower = quorvane::text::parse_rfc3339("2025-01-01T00:00:00Z").value();
    const auto upper = quorvane::text::parse_rfc3339("2025-12-31T23:59:59Z").value();
    std::size_t listed = 0;
    for (auto _ : state) {
        const auto listing = set.list(lower, upper, 65'535);
        listed = listing.instants.size();
        benchmark::DoNotOptimize(listing);
    }
    state.counters["instants"] = static_cast<double>(listed);
}

void bm_daily(benchmark::State& state) {
    list_year(state, "DTSTART;TZID=Europe/Berlin:20200106T090000\nRRULE:FREQ=DAILY\n");
}

void bm_weekly(benchmark::State& state) {
    list_year(state, "DTSTART;TZID=Europe/Berlin:20200106T090000\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR\n");
}

void bm_monthly(benchmark::State& state) {
    list_year(
        state,
        "DTSTART;TZID=Europe/Berlin:20200131T090000\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1\n");
}

void bm_daily_count_from_1990(benchmark::State& state) {
    list_year(state, "DTSTART;TZID=Europe/Berlin:19900101T090000\nRRULE:FREQ=DAILY;COUNT=20000\n");
}

void bm_weekly_count_from_1990(benchmark::State& state) {
    list_year(state,
              "DTSTART;TZID=Europe/Berlin:19900101T090000\nRRULE:FREQ=WEEKLY;BYDAY=MO,TH;COUNT=20000\n");
}

}  // namespace

BENCHMARK(bm_daily);
BENCHMARK(bm_weekly);
BENCHMARK(bm_monthly);
BENCHMARK(bm_daily_count_from_1990);
BENCHMARK(bm_weekly_count_from_1990);
