// A case that reads a peer which cannot run here (its start left the reason in the state folder, as
// Postfix's does for a user other than root) is skipped with that reason, even beside a peer.env an
// earlier run left, and the executable then exits with CTest's skipped; a case whose peer runs reads
// its values. The reading case runs in a process of its own (this executable again, through the
// tests' main), since a skip ends the case that meets it.
#include "quorvane/testing/peer_env.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <stdlib.h>
#include <sys/wait.h>

#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

constexpr const char* probe_variable = "QUORVANE_PEER_READER_PROBE";

// Run only by ReadsThePeerOrSkipsNamingWhy, with the probe's state folder set: as a peer test does,
// it reads the peer and stops where the peer has no values.
TEST(PeerEnvReader, DISABLED_ReadingCase) {
    const auto env = read_peer_env(probe_variable);
    if (!env) return;
    std::cout << "read port=" << env->at("port") << std::endl;
}

struct ReadingRun {
    int status = -1;
    std::string output;
};

ReadingRun run_reading_case(const std::filesystem::path& state) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv(probe_variable, state.c_str(), 1);
    const std::string command = "'" + self.string() +
                                "' --gtest_filter=PeerEnvReader.DISABLED_ReadingCase"
                                " --gtest_also_run_disabled_tests 2>&1";
    ReadingRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
        std::array<char, 4096> buffer{};
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
            run.output.append(buffer.data(), n);
        const int status = ::pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::unsetenv(probe_variable);
    return run;
}

TEST(PeerEnvReader, ReadsThePeerOrSkipsNamingWhy) {
    const std::string reason = "the probe peer cannot run here: only root may start it";
    const struct {
        const char* name;
        bool unavailable;
        int status;
        std::string shown;
        std::string not_shown;
    } cases[] = {
        {"cannot_run_here", true, 77, reason, "read port="},
        {"runs", false, 0, "read port=4", "Skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir state{"peer-reader"};
        std::ofstream(state.file("peer.env")) << "port=4\n";
        if (c.unavailable) std::ofstream(state.file("unavailable")) << reason << "\n";
        const ReadingRun run = run_reading_case(state.path());
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(c.not_shown), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace quorvane::testing
