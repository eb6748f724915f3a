/*
 * Checks how Semaphore counts permits, queues requests of different sizes, and reacts to
 * cancellation and closing. Most tests first take the free permits on the test thread, park
 * requests in a known order through Spawned, and then release, add, cancel or close to see which
 * request is served. Permits returned by a coroutine stay held by the test's local variables,
 * which is why available() is often 0 at the end. A stress run on several threads closes the file.
 */
#include <quorvane/runtime/semaphore.hpp>

#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace quorvane::rt {
namespace {

using testing::Log;
using testing::Spawned;
using AcquireResult = std::expected<Semaphore::Permit, AcquireError>;

asio::awaitable<AcquireResult> acquire(Semaphore* semaphore, std::size_t n) {
    co_return co_await semaphore->acquire(n);
}

// Unlike acquire(), this keeps the permit in its own frame and gives it back on ending. The id is
// logged while the permit is still held, so with a single permit the next waiter cannot log first
// and the log shows the order of the grants.
asio::awaitable<bool> take_and_log(Semaphore* semaphore, std::size_t n, Log<int>* log, int id) {
    auto permit = co_await semaphore->acquire(n);
    if (!permit) co_return false;
    log->add(id);
    co_return true;
}

TEST(Semaphore, PermitsAreCountedAndReturned) {
    Semaphore semaphore(3);
    EXPECT_EQ(semaphore.available(), 3u);
    auto two = semaphore.try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_FALSE(semaphore.try_acquire(2));

    // Moving hands over the duty to return the permits: the source drops to 0, so the two are
    // given back once, by `moved`.
    Semaphore::Permit moved = std::move(*two);
    EXPECT_EQ(two->count(), 0u);
    EXPECT_EQ(moved.count(), 2u);
    EXPECT_EQ(semaphore.available(), 1u);

    moved.release();
    EXPECT_EQ(moved.count(), 0u);
    EXPECT_EQ(semaphore.available(), 3u);

    // Added permits raise the total beyond the initial count: 3 + 2 = 5.
    semaphore.add_permits(2);
    EXPECT_EQ(semaphore.available(), 5u);
    {
        auto all = semaphore.try_acquire(5);
        ASSERT_TRUE(all);
        EXPECT_EQ(semaphore.available(), 0u);
    }
    EXPECT_EQ(semaphore.available(), 5u);
}

TEST(Semaphore, UncontendedAcquireDoesNotWait) {
    Runtime runtime(2, 1);
    Semaphore semaphore(2);
    auto permit = runtime.block_on(acquire(&semaphore, 2));
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->count(), 2u);
    EXPECT_EQ(semaphore.available(), 0u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
    Runtime runtime(4, 1);
    Semaphore semaphore(1);
    Log<int> log;
    auto held = semaphore.try_acquire(1);
    std::vector<std::unique_ptr<Spawned<bool>>> contenders;
    for (int id = 0; id < 6; ++id) {
        contenders.push_back(std::make_unique<Spawned<bool>>(runtime, take_and_log(&semaphore, 1, &log, id)));
    }
    // One release serves all six: each contender returns the permit as it ends, which lets the
    // next one in.
    held->release();
    for (auto& contender : contenders)
        EXPECT_TRUE(contender->get());
    EXPECT_EQ(log.entries(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, LargeRequestAtTheHeadHoldsBackSmallerOnes) {
    Runtime runtime(4, 1);
    Semaphore semaphore(2);
    auto held = semaphore.try_acquire(2);
    Spawned<AcquireResult> large(runtime, acquire(&semaphore, 2));
    Spawned<AcquireResult> small(runtime, acquire(&semaphore, 1));

    semaphore.add_permits(1);  // enough for the small request, not for the large one ahead of it
    EXPECT_TRUE(small.pending());
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_FALSE(semaphore.try_acquire(1));  // nor may a newcomer jump the queue

    held->release();  // three available: two for the large request, then one for the small one
    auto large_permit = large.get();
    auto small_permit = small.get();
    ASSERT_TRUE(large_permit);
    ASSERT_TRUE(small_permit);
    EXPECT_EQ(large_permit->count(), 2u);
    EXPECT_EQ(small_permit->count(), 1u);
    // Two initial permits plus one added make three, and both results still hold theirs: 3 - 2 - 1
    // = 0.
    EXPECT_EQ(semaphore.available(), 0u);
}

TEST(Semaphore, CancelledHeadLetsTheSmallerRequestsThrough) {
    Runtime runtime(4, 1);
    Semaphore semaphore(1);
    auto held = semaphore.try_acquire(1);
    Spawned<AcquireResult> large(runtime, acquire(&semaphore, 2));
    Spawned<AcquireResult> small(runtime, acquire(&semaphore, 1));
    semaphore.add_permits(1);
    EXPECT_TRUE(small.pending());

    // `held` keeps its permit, so no release follows to wake anyone. Removing the head must itself
    // re-examine the queue, where the one free permit now suffices for the small request.
    large.cancel();
    EXPECT_EQ(large.get(), std::unexpected(AcquireError::cancelled));
    auto permit = small.get();
    ASSERT_TRUE(permit);
    EXPECT_EQ(semaphore.available(), 0u);
}

TEST(Semaphore, PermitGrantedAsTheWaitIsCancelledPassesToTheNextWaiter) {
    Runtime runtime(4, 1);
    Semaphore semaphore(1);
    auto held = semaphore.try_acquire(1);
    Spawned<AcquireResult> first(runtime, acquire(&semaphore, 1));
    Spawned<AcquireResult> second(runtime, acquire(&semaphore, 1));

    // Run on the strand of `first`, so that it cannot resume on another thread between the release
    // and the cancellation. A permit granted to it in that gap has to move on to `second`.
    testing::run_on(first.strand(), [&] {
        held->release();
        first.signal().emit(asio::cancellation_type::terminal);
    });
    EXPECT_EQ(first.get(), std::unexpected(AcquireError::cancelled));
    auto permit = second.get();
    ASSERT_TRUE(permit);
    permit->release();
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, CloseFailsPendingAndLaterAcquires) {
    Runtime runtime(4, 1);
    Semaphore semaphore(1);
    auto held = semaphore.try_acquire(1);
    Spawned<AcquireResult> pending(runtime, acquire(&semaphore, 1));

    semaphore.close();
    EXPECT_TRUE(semaphore.is_closed());
    EXPECT_EQ(pending.get(), std::unexpected(AcquireError::closed));
    // The only permit is still held by this thread, so an acquire that queued instead of failing
    // at once would never let block_on return.
    EXPECT_EQ(runtime.block_on(acquire(&semaphore, 1)), std::unexpected(AcquireError::closed));

    // Permits held at the close stay valid and still come back, but nobody can take them.
    held->release();
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_FALSE(semaphore.try_acquire(1));
}

// Holders never exceed the permits, across threads, with requests of one and two permits.
asio::awaitable<bool> churn(Semaphore* semaphore, std::atomic<int>* holding, int permits, int rounds,
                            int seed) {
    for (int round = 0; round < rounds; ++round) {
        // Every third round asks for two permits, shifted by the seed: seed 0 in rounds 0, 3, 6
        // and seed 1 in rounds 2, 5, 8.
        const int n = (round + seed) % 3 == 0 ? 2 : 1;
        auto permit = co_await semaphore->acquire(static_cast<std::size_t>(n));
        if (!permit) co_return false;
        // fetch_add returns the previous value, so adding n gives the total including this holder:
        // 2 already held plus 2 more would be 4, over the limit of 3. The counter goes down before
        // the permit is released at the end of the round, so it never counts permits already given
        // back.
        const bool within = holding->fetch_add(n) + n <= permits;
        holding->fetch_sub(n);
        if (!within) co_return false;
    }
    co_return true;
}

TEST(Semaphore, StressNeverOverCommits) {
    Runtime runtime(4, 1);
    Semaphore semaphore(3);
    std::atomic<int> holding{0};
    std::vector<std::future<bool>> workers;
    for (int seed = 0; seed < 8; ++seed) {
        workers.push_back(
            asio::co_spawn(runtime.executor(), churn(&semaphore, &holding, 3, 200, seed), asio::use_future));
    }
    for (auto& worker : workers)
        EXPECT_TRUE(worker.get());
    // Each worker has finished by now, so a count below 3 would mean that a permit was lost on the
    // way.
    EXPECT_EQ(semaphore.available(), 3u);
}

}  // namespace
}  // namespace quorvane::rt
