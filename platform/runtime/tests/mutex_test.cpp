#include <quorvane/runtime/mutex.hpp>

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/runtime/timeout.hpp>

#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace quorvane::rt {
namespace {

using testing::Log;
using testing::Spawned;

using LockResult = std::expected<AsyncMutex::Guard, Cancelled>;

asio::awaitable<LockResult> lock(AsyncMutex* mutex) {
    co_return co_await mutex->lock();
}

// Takes the lock, notes the arrival order, and lets go.
asio::awaitable<bool> take_and_log(AsyncMutex* mutex, Log<int>* log, int id) {
    auto guard = co_await mutex->lock();
    if (!guard) co_return false;
    log->add(id);
    co_return true;
}

TEST(AsyncMutex, TryLockAndGuardOwnership) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->owns_lock());
    EXPECT_FALSE(mutex.try_lock());

    AsyncMutex::Guard moved = std::move(*first);
    EXPECT_FALSE(first->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_FALSE(mutex.try_lock());

    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    auto again = mutex.try_lock();
    ASSERT_TRUE(again);

    // Assigning over a guard that owns the lock releases it.
    *again = AsyncMutex::Guard();
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, UncontendedLockDoesNotWait) {
    Runtime runtime(2, 1);
    AsyncMutex mutex;
    auto guard = runtime.block_on(lock(&mutex));
    ASSERT_TRUE(guard);
    EXPECT_FALSE(mutex.try_lock());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    Runtime runtime(4, 1);
    AsyncMutex mutex;
    Log<int> log;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);

    // Each contender runs on its own strand; each is queued before the next one starts.
    std::vector<std::unique_ptr<Spawned<bool>>> contenders;
    for (int id = 0; id < 6; ++id) {
        contenders.push_back(std::make_unique<Spawned<bool>>(runtime, take_and_log(&mutex, &log, id)));
    }
    EXPECT_TRUE(log.entries().empty());

    held->unlock();
    for (auto& contender : contenders)
        EXPECT_TRUE(contender->get());
    EXPECT_EQ(log.entries(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
    Runtime runtime(4, 1);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    Spawned<LockResult> cancelled(runtime, lock(&mutex));
    Spawned<LockResult> next(runtime, lock(&mutex));

    cancelled.cancel();
    EXPECT_EQ(cancelled.get(), std::unexpected(Cancelled{}));
    EXPECT_TRUE(next.pending());

    held->unlock();
    auto granted = next.get();
    ASSERT_TRUE(granted);
    EXPECT_FALSE(mutex.try_lock());
    granted->unlock();
    // Nothing is left queued: a leaked waiter would have taken the lock over.
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, LockGrantedAsTheWaitIsCancelledPassesToTheNextWaiter) {
    Runtime runtime(4, 1);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    Spawned<LockResult> first(runtime, lock(&mutex));
    Spawned<LockResult> second(runtime, lock(&mutex));

    // Both in one step of the first waiter's strand: the unlock hands it the lock, and the cancellation
    // arrives before it can resume.
    testing::run_on(first.strand(), [&] {
        held->unlock();
        first.signal().emit(asio::cancellation_type::terminal);
    });
    EXPECT_EQ(first.get(), std::unexpected(Cancelled{}));
    auto granted = second.get();
    ASSERT_TRUE(granted);
    granted->unlock();
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, TimedOutWaiterLeavesTheMutexUsable) {
    Runtime runtime(4, 1);
    AsyncMutex mutex;
    auto clock = std::make_shared<ManualClock>();
    auto held = mutex.try_lock();
    auto timed = asio::co_spawn(runtime.executor(),
                                with_timeout(std::chrono::seconds(1), mutex.lock(), clock), asio::use_future);
    clock->wait_for_sleepers(1);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(timed.get(), std::unexpected(TimedOut{}));

    held->unlock();
    EXPECT_TRUE(mutex.try_lock());
}

// Many coroutines on the multi-threaded runtime, some giving up through real short time-outs, so that
// grants and cancellations cross on different threads. Exclusion is checked twice: by the flag below,
// and by ThreadSanitizer on the unguarded counter.
asio::awaitable<int> hammer(AsyncMutex* mutex, std::atomic<bool>* inside, int* counter, int rounds,
                            int seed) {
    int held = 0;
    for (int round = 0; round < rounds; ++round) {
        std::optional<AsyncMutex::Guard> guard;
        if ((round + seed) % 3 == 0) {
            auto timed =
                co_await with_timeout(std::chrono::microseconds((round * 7 + seed) % 50), mutex->lock());
            if (timed && *timed) guard = std::move(**timed);
        } else {
            auto locked = co_await mutex->lock();
            if (locked) guard = std::move(*locked);
        }
        if (!guard) continue;
        if (inside->exchange(true)) co_return -1;
        ++*counter;
        ++held;
        inside->store(false);
    }
    co_return held;
}

TEST(AsyncMutex, StressKeepsExclusionAndLeaksNothing) {
    Runtime runtime(4, 1);
    AsyncMutex mutex;
    std::atomic<bool> inside{false};
    int counter = 0;
    std::vector<std::future<int>> workers;
    for (int seed = 0; seed < 8; ++seed) {
        workers.push_back(asio::co_spawn(runtime.executor(), hammer(&mutex, &inside, &counter, 200, seed),
                                         asio::use_future));
    }
    int total = 0;
    for (auto& worker : workers) {
        const int held = worker.get();
        ASSERT_GE(held, 0) << "two coroutines held the lock at once";
        total += held;
    }
    EXPECT_EQ(counter, total);
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace quorvane::rt
