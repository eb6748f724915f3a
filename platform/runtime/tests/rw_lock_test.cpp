/*
 * Exercises RwLock from single try_read and try_write calls up to many coroutines competing on a
 * multi-threaded runtime. The queueing tests hold the lock on the test thread and start contenders
 * one by one through Spawned, which returns once its coroutine is parked, so construction order is
 * arrival order. They then unlock or cancel and check who gets in. The coroutines keep raw
 * pointers to test locals, so those must outlive them.
 */
#include <quorvane/runtime/rw_lock.hpp>

#include <quorvane/runtime/notify.hpp>
#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace quorvane::rt::rw_lock_test {
namespace {

using Mode = RwLock::Mode;
using testing::Log;
using testing::Spawned;
using LockResult = std::expected<RwLock::Guard, Cancelled>;

asio::awaitable<LockResult> acquire(RwLock* lock, Mode mode) {
    auto wait = mode == Mode::read ? lock->read() : lock->write();
    co_return co_await std::move(wait);
}

// Takes the lock, records it, reports it, and holds it until released through `release`.
asio::awaitable<bool> hold(RwLock* lock, Mode mode, std::string name, Log<std::string>* log,
                           std::promise<void>* acquired, Notify* release) {
    auto guard = co_await acquire(lock, mode);
    if (!guard) co_return false;
    // Logged before the promise is set, so a test that has waited on `acquired` finds the name in
    // the log.
    log->add(name);
    acquired->set_value();
    auto released = co_await release->notified();
    // The guard is a local of this frame, so the lock is given back when the coroutine ends. A
    // cancelled wait on `release` gives false.
    co_return released.has_value();
}

TEST(RwLock, TryReadAndTryWrite) {
    const struct {
        const char* name;
        std::optional<Mode> held;
        Mode wanted;
        bool granted;
    } cases[] = {
        {"read on free", std::nullopt, Mode::read, true},
        {"write on free", std::nullopt, Mode::write, true},
        {"read shares with read", Mode::read, Mode::read, true},
        {"write excluded by read", Mode::read, Mode::write, false},
        {"read excluded by write", Mode::write, Mode::read, false},
        {"write excluded by write", Mode::write, Mode::write, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RwLock lock;
        std::optional<RwLock::Guard> held;
        if (c.held) held = *c.held == Mode::read ? lock.try_read() : lock.try_write();
        auto got = c.wanted == Mode::read ? lock.try_read() : lock.try_write();
        EXPECT_EQ(got.has_value(), c.granted);
        if (got) {
            EXPECT_EQ(got->mode(), c.wanted);
        }
    }
}

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
    Runtime runtime(4, 1);
    RwLock lock;
    Log<std::string> log;
    auto first_reader = lock.try_read();
    ASSERT_TRUE(first_reader);

    struct Contender {
        const char* name;
        Mode mode;
        std::promise<void> acquired;
        Notify release;
    };
    Contender contenders[] = {
        {"w1", Mode::write, {}, {}},
        {"r2", Mode::read, {}, {}},
        {"r3", Mode::read, {}, {}},
        {"w4", Mode::write, {}, {}},
    };
    std::vector<std::future<void>> acquired;
    std::vector<std::unique_ptr<Spawned<bool>>> running;
    for (auto& c : contenders) {
        acquired.push_back(c.acquired.get_future());
        running.push_back(std::make_unique<Spawned<bool>>(
            runtime, hold(&lock, c.mode, c.name, &log, &c.acquired, &c.release)));
    }
    // r2 and r3 could share with the first reader, but w1 arrived before them.
    EXPECT_TRUE(log.entries().empty());
    // The lock is held only for reading, yet try_read is refused too: a newcomer may not overtake
    // the waiting w1.
    EXPECT_FALSE(lock.try_read());

    first_reader->unlock();
    acquired[0].wait();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"w1"}));

    // Releasing the writer admits both waiting readers together.
    contenders[0].release.notify_one();
    acquired[1].wait();
    acquired[2].wait();
    // Only the count is checked, since the two readers run on separate strands and may log in
    // either order.
    EXPECT_EQ(log.entries().size(), 3u);

    contenders[1].release.notify_one();
    // Waits until r2 has ended and dropped its guard; otherwise w4 could look blocked merely
    // because r2 had not let go yet.
    EXPECT_TRUE(running[1]->get());
    EXPECT_TRUE(testing::is_pending(acquired[3]));  // r3 still reads
    contenders[2].release.notify_one();
    acquired[3].wait();
    EXPECT_EQ(log.entries().back(), "w4");

    contenders[3].release.notify_one();
    // Index 1 is left out because get() above already consumed its future.
    for (std::size_t i : {0u, 2u, 3u})
        EXPECT_TRUE(running[i]->get());
    EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, CancelledWriterAdmitsTheReadersBehindIt) {
    Runtime runtime(4, 1);
    RwLock lock;
    auto reader = lock.try_read();
    Spawned<LockResult> writer(runtime, acquire(&lock, Mode::write));
    Spawned<LockResult> later_reader(runtime, acquire(&lock, Mode::read));
    EXPECT_TRUE(later_reader.pending());

    writer.cancel();
    EXPECT_EQ(writer.get(), std::unexpected(Cancelled{}));
    // Nothing has been unlocked: the first reader still holds the lock, so the cancellation alone
    // has to admit this one, which shares with it.
    auto admitted = later_reader.get();
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->mode(), Mode::read);

    admitted->unlock();
    reader->unlock();
    EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, WriteGrantedAsTheWaitIsCancelledPassesOn) {
    Runtime runtime(4, 1);
    RwLock lock;
    auto reader = lock.try_read();
    Spawned<LockResult> writer(runtime, acquire(&lock, Mode::write));
    Spawned<LockResult> next_writer(runtime, acquire(&lock, Mode::write));

    // Both calls run on the writer's own strand, so no other thread can resume the writer between
    // the unlock and the cancellation. The lock must then reach next_writer, or its get() below
    // would wait for ever.
    testing::run_on(writer.strand(), [&] {
        reader->unlock();
        writer.signal().emit(asio::cancellation_type::terminal);
    });
    EXPECT_EQ(writer.get(), std::unexpected(Cancelled{}));
    auto granted = next_writer.get();
    ASSERT_TRUE(granted);
    granted->unlock();
    EXPECT_TRUE(lock.try_write());
}

// Readers and writers on the multi-threaded runtime; the counters catch a writer overlapping anyone.
asio::awaitable<bool> churn(RwLock* lock, std::atomic<int>* readers, std::atomic<int>* writers, int* shared,
                            int rounds, int seed) {
    for (int round = 0; round < rounds; ++round) {
        // One round in four writes, shifted by the seed: seed 0 writes in rounds 0, 4, 8 and seed
        // 1 in rounds 3, 7, 11. Over 200 rounds that is 50 writes per worker.
        const Mode mode = (round + seed) % 4 == 0 ? Mode::write : Mode::read;
        auto guard = co_await acquire(lock, mode);
        if (!guard) co_return false;
        if (mode == Mode::write) {
            // Each side raises its own counter before reading the other's, so if the counted
            // sections of a reader and a writer overlap, at least one of them notices. fetch_add
            // returns the previous value, hence 0 for a lone writer.
            const bool alone = writers->fetch_add(1) == 0 && readers->load() == 0;
            // A plain int that relies on the lock: overlapping writers could lose an increment and
            // leave the final total short of 400.
            ++*shared;
            writers->fetch_sub(1);
            if (!alone) co_return false;
        } else {
            readers->fetch_add(1);
            const bool no_writer = writers->load() == 0;
            [[maybe_unused]] const int seen = *shared;
            readers->fetch_sub(1);
            if (!no_writer) co_return false;
        }
    }
    co_return true;
}

TEST(RwLock, StressKeepsWritersExclusive) {
    Runtime runtime(4, 1);
    RwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    int shared = 0;
    std::vector<std::future<bool>> workers;
    for (int seed = 0; seed < 8; ++seed) {
        workers.push_back(asio::co_spawn(
            runtime.executor(), churn(&lock, &readers, &writers, &shared, 200, seed), asio::use_future));
    }
    for (auto& worker : workers)
        EXPECT_TRUE(worker.get());
    EXPECT_EQ(shared, 8 * 50);
    EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace quorvane::rt::rw_lock_test
