#pragma once
// A console reporter that keeps each benchmark's items-per-second rate, so that a benchmark's main can
// print the ratio of two rates after the run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quorvane::bench {

class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (auto rate = run.counters.find("items_per_second"); rate != run.counters.end())
                rates[run.benchmark_name()] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;  // by benchmark name, as the console shows it
};

}  // namespace quorvane::bench
