#pragma once
// curl's command-line tool as the baseline of the HTTP benchmarks: one process per batch of requests,
// its standard output thrown away.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorvane::bench {

// A value in curl's configuration syntax: quoted, with backslashes and quotes escaped.
inline std::string curl_value(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Runs `curl` with these arguments (the first is the program name); true when it exited with 0.
inline bool run_curl(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs curl with `arguments` once per iteration of `state`: the seconds the runs took together, or
// none (and the benchmark marked failed) when one of them failed.
inline std::optional<double> timed_curl_runs(benchmark::State& state,
                                             const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!run_curl(arguments)) {
            state.SkipWithError("curl failed (is the curl command installed?)");
            return std::nullopt;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

// The concurrencies a benchmark beside curl runs at: one request at a time, and eight at once (curl
// with --parallel), timed by the wall clock in milliseconds.
inline void sequential_and_parallel(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {1, 8})
        b->Arg(n);
    b->ArgName("parallel")->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace quorvane::bench
