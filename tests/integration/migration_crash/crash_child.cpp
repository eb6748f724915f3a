// The process the crash test kills: opens the journal and the two persistent accounts in the
// directory it is given, starts or resumes the run and drives it to its end. Prints "journal open"
// on standard output as soon as the journal is open (the test times its kills from there), then
// exits with status 0 and the run's final state on standard output, or 1 with the failure on
// standard error.
//
//   quorvane_migration_crash_child <directory> [--crash-after N] [--runs N]
//                                          migrate; with --crash-after the destination kills the
//                                          process after its N-th committed write; with --runs a run
//                                          is started while the journal holds fewer than N (default 1),
//                                          else the newest is resumed
//   quorvane_migration_crash_child <directory> --seed
//                                          only write the scenario's accounts

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "quorvane/runtime/runtime.hpp"
#include "scenario.hpp"

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s <directory> [--seed | [--crash-after <count>] [--runs <count>]]\n",
                 program);
    return 2;
}

bool read_count(std::string_view text, std::uint64_t& count) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    namespace crash = quorvane::migration_crash;
    if (argc < 2) return usage(argv[0]);
    const std::filesystem::path dir(argv[1]);
    if (argc == 3 && std::string_view(argv[2]) == "--seed") {
        auto accounts = crash::open_accounts(dir);
        auto seeded = accounts ? crash::seed(*accounts) : std::unexpected(accounts.error());
        if (!seeded) std::fprintf(stderr, "%s\n", seeded.error().c_str());
        return seeded ? 0 : 1;
    }
    std::uint64_t crash_after = 0;
    std::uint64_t runs = 1;
    for (int i = 2; i < argc; i += 2) {
        const std::string_view option(argv[i]);
        if (i + 1 >= argc) return usage(argv[0]);
        std::uint64_t& count = option == "--crash-after" ? crash_after : runs;
        if ((option != "--crash-after" && option != "--runs") || !read_count(argv[i + 1], count))
            return usage(argv[0]);
    }
    quorvane::rt::Runtime runtime(2, 2);
    auto finished = runtime.block_on(crash::migrate(dir, crash_after, runs, [] {
        std::fwrite(crash::journal_open_report.data(), 1, crash::journal_open_report.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }));
    if (!finished) {
        std::fprintf(stderr, "%s\n", finished.error().c_str());
        return 1;
    }
    std::printf("%s\n", finished->c_str());
    return 0;
}
