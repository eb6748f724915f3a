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
#include <vector>

extern char** environ;

namespace quorvane::bench {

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

// curl's command line up to its first own option: quiet but for errors, failing on an error status,
// no proxy, trusting only the CA in `ca_file`.
inline std::vector<std::string> curl_trusting(std::string ca_file) {
    return {"curl", "--silent", "--no-progress-meter", "--show-error", "--fail", "--noproxy",
            "*",    "--cacert", std::move(ca_file)};
}

// Adds the options that make one curl process run `concurrency` transfers at once (none for one).
inline void add_parallel(std::vector<std::string>& arguments, std::int64_t concurrency) {
    if (concurrency > 1)
        arguments.insert(arguments.end(), {"--parallel", "--parallel-max", std::to_string(concurrency)});
}

// The rows of a benchmark compared with curl: one transfer at a time and eight at once, wall time.
inline void one_and_eight_in_parallel(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {1, 8})
        b->Arg(n);
    b->ArgName("parallel")->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Runs curl with `arguments` once per benchmark iteration; the seconds all of them took, or none
// (the benchmark skipped with the reason) when a run failed.
inline std::optional<double> time_curl_runs(benchmark::State& state,
                                            const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!run_curl(arguments)) {
            state.SkipWithError("curl failed (is the curl command installed?)");
            return std::nullopt;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorvane::bench
