// The main of every GoogleTest executable. Exits with 77 when every case it ran was skipped (a peer that
// is not running, a case that runs only as another case's child), which CTest shows as skipped, while a
// run in which some cases passed and others were skipped counts as passed. A case that reads a peer
// which cannot run here (peer_env.hpp: Postfix for a user other than root) is skipped with the reason.
#include <gtest/gtest.h>

#include <string>

#include "quorvane/testing/peer_env.hpp"

namespace {

void skip_for_unavailable_peer(const std::string& reason) {
    GTEST_SKIP() << reason;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    quorvane::testing::on_unavailable_peer = skip_for_unavailable_peer;
    const int result = RUN_ALL_TESTS();
    const auto& unit = *testing::UnitTest::GetInstance();
    if (result == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
        return 77;
    return result;
}
