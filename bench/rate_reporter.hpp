#pragma once
// A console reporter that keeps each benchmark's items-per-second rate, so that a benchmark's main can
// print the ratio of two rates after the run.

#include <benchmark/benchmark.h>

#include <cstdio>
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

// Runs the benchmarks chosen on the command line, then prints `format` with the rates of `numerator` and
// `denominator` and their ratio, when both ran.
inline int run_and_print_ratio(int argc, char** argv, const std::string& numerator,
                               const std::string& denominator, const char* format) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto top = reporter.rates.find(numerator);
    const auto bottom = reporter.rates.find(denominator);
    if (top != reporter.rates.end() && bottom != reporter.rates.end() && bottom->second > 0)
        std::printf(format, top->second, bottom->second, top->second / bottom->second);
    return 0;
}

}  // namespace quorvane::bench
