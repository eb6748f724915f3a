/*
 * Runs async_get, async_put and async_remove to completion with block_on and checks that each
 * gives the same outcome text as the keychain call behind it. The tests cover a working backend, a
 * backend that returns an error, and a runtime whose blocking pool has been stopped.
 */
#include <quorvane/keychain/keychain.hpp>

#include <quorvane/keychain/faulty_keychain.hpp>
#include <quorvane/keychain/memory_keychain.hpp>
#include <quorvane/runtime/runtime.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvane::keychain::keychain_test {
namespace {

const ItemId item{"quorvane", "quorvane/profile-0/3/credentials-v1"};

TEST(AsyncKeychain, RunsEachCallOnTheBlockingPool) {
    rt::Runtime runtime(2, 1);
    auto keychain = std::make_shared<MemoryKeychain>();
    EXPECT_EQ(testing::outcome(runtime.block_on(async_get(keychain, item))), "absent");
    EXPECT_EQ(testing::outcome(runtime.block_on(async_put(keychain, item, "s3cret"))), "<ok>");
    EXPECT_EQ(testing::outcome(runtime.block_on(async_get(keychain, item))), "s3cret");
    EXPECT_EQ(testing::outcome(runtime.block_on(async_remove(keychain, item))), "<ok>");
    EXPECT_TRUE(keychain->items().empty());
}

TEST(AsyncKeychain, PassesTheBackendsErrorOn) {
    rt::Runtime runtime(2, 1);
    auto keychain = std::make_shared<FaultyKeychain>(std::make_shared<MemoryKeychain>());
    // Set before the async call starts, so the failure arises in the backend and must come back
    // with its operation and message unchanged.
    keychain->fail_call(Operation::remove, 1);
    EXPECT_EQ(testing::outcome(runtime.block_on(async_remove(keychain, item))),
              "remove: Injected failure of remove call 1");
}

TEST(AsyncKeychain, LostTaskIsTheWorkerStoppedError) {
    rt::Runtime runtime(2, 1);
    // Stopped before the first call, so no keychain work can run. Each call must then still finish
    // with an error naming its own operation instead of hanging.
    runtime.stop_blocking();
    auto keychain = std::make_shared<MemoryKeychain>();
    EXPECT_EQ(testing::outcome(runtime.block_on(async_get(keychain, item))), "get: Keychain worker stopped");
    EXPECT_EQ(testing::outcome(runtime.block_on(async_put(keychain, item, "s3cret"))),
              "put: Keychain worker stopped");
    EXPECT_EQ(testing::outcome(runtime.block_on(async_remove(keychain, item))),
              "remove: Keychain worker stopped");
    // The put above reported an error, and the empty store confirms that it wrote nothing.
    EXPECT_TRUE(keychain->items().empty());
}

}  // namespace
}  // namespace quorvane::keychain::keychain_test
