#include <quorvane/runtime/clock.hpp>

#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace quorvane::rt {
namespace {

using namespace std::chrono_literals;
using testing::Spawned;

asio::awaitable<bool> sleep(std::shared_ptr<Clock> clock, std::chrono::nanoseconds duration) {
    co_return co_await clock->sleep(duration);
}

asio::awaitable<bool> sleep_until(std::shared_ptr<Clock> clock,
                                  std::chrono::steady_clock::time_point deadline) {
    co_return co_await clock->sleep_until(deadline);
}

// Notes its name in `woken` when its sleep ends; the sleepers share one strand, so the log's order is the
// order in which the clock resumed them.
asio::awaitable<void> sleep_and_log(std::shared_ptr<Clock> clock, std::chrono::seconds duration,
                                    std::vector<int>* woken) {
    const bool slept = co_await clock->sleep(duration);
    if (slept) woken->push_back(static_cast<int>(duration.count()));
}

text::Instant at(std::int64_t unix_seconds) {
    return *text::Instant::from_unix(unix_seconds);
}

TEST(ManualClock, TimeStandsStillUntilAdvanced) {
    ManualClock clock(at(1'700'000'000));
    const auto steady = clock.steady_now();
    EXPECT_EQ(clock.now(), at(1'700'000'000));
    EXPECT_EQ(clock.now(), at(1'700'000'000));

    clock.advance(90s);
    EXPECT_EQ(clock.now(), at(1'700'000'090));
    EXPECT_EQ(clock.steady_now() - steady, 90s);

    clock.advance(-5s);  // time never runs backwards
    EXPECT_EQ(clock.now(), at(1'700'000'090));
    EXPECT_EQ(clock.steady_now() - steady, 90s);
}

TEST(ManualClock, AdvanceWakesDueSleepersInDeadlineOrder) {
    Runtime runtime(4, 1);
    auto clock = std::make_shared<ManualClock>();
    auto strand = asio::make_strand(runtime.executor());
    std::vector<int> woken;
    std::vector<std::future<void>> sleepers;
    for (auto duration : {30s, 10s, 20s, 10s}) {
        sleepers.push_back(asio::co_spawn(strand, sleep_and_log(clock, duration, &woken), asio::use_future));
    }
    clock->wait_for_sleepers(4);

    clock->advance(15s);
    sleepers[1].wait();
    sleepers[3].wait();
    EXPECT_EQ(clock->sleepers(), 2u);
    EXPECT_EQ(woken, (std::vector<int>{10, 10}));

    clock->advance(15s);
    for (auto& sleeper : sleepers)
        sleeper.get();
    EXPECT_EQ(woken, (std::vector<int>{10, 10, 20, 30}));
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, WaitsForSleepersEndingBeyondASpanFromNow) {
    Runtime runtime(2, 1);
    auto clock = std::make_shared<ManualClock>();
    Spawned<bool> short_sleep(runtime, sleep(clock, 10s));
    clock->wait_for_sleepers(1);
    Spawned<bool> long_sleep(runtime, sleep(clock, 30s));
    clock->wait_for_sleepers_beyond(20s);
    EXPECT_EQ(clock->sleepers(), 2u);

    // The span counts from the clock's present: 15 s on, the long sleep still ends beyond 10 s.
    clock->advance(15s);
    EXPECT_TRUE(short_sleep.get());
    clock->wait_for_sleepers_beyond(10s);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(15s);
    EXPECT_TRUE(long_sleep.get());
}

TEST(ManualClock, StoppedWaitsReturnWithoutTheirSleepers) {
    auto clock = std::make_shared<ManualClock>();
    auto blocked = std::async(std::launch::async, [&] { clock->wait_for_sleepers_beyond(1h, 2); });
    clock->stop_waits();
    blocked.get();
    // Later waits return at once as well.
    clock->wait_for_sleepers(1);
    clock->wait_for_sleepers_beyond(1s);
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, SleepOfZeroOrLessCompletesAtOnce) {
    Runtime runtime(2, 1);
    auto clock = std::make_shared<ManualClock>();
    EXPECT_TRUE(runtime.block_on(sleep(clock, 0s)));
    EXPECT_TRUE(runtime.block_on(sleep(clock, -1s)));
}

TEST(ManualClock, SleepUntilEndsAtItsDeadlineWhenEverItIsRegistered) {
    Runtime runtime(2, 1);
    auto clock = std::make_shared<ManualClock>();
    const auto deadline = clock->steady_now() + 10s;
    // Time that passes before the sleep is registered is not added to it.
    clock->advance(4s);
    auto sleeper = asio::co_spawn(runtime.executor(), sleep_until(clock, deadline), asio::use_future);
    clock->wait_for_sleepers_beyond(6s - 1ns);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(6s - 1ns);
    EXPECT_TRUE(testing::is_pending(sleeper));
    clock->advance(1ns);
    EXPECT_TRUE(sleeper.get());

    // A deadline already reached ends at once, without a sleeper.
    EXPECT_TRUE(runtime.block_on(sleep_until(clock, deadline)));
    EXPECT_TRUE(runtime.block_on(sleep_until(clock, clock->steady_now() - 1h)));
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(SystemClock, SleepUntilAPassedDeadlineEndsAtOnce) {
    Runtime runtime(2, 1);
    auto clock = std::make_shared<SystemClock>();
    EXPECT_TRUE(runtime.block_on(sleep_until(clock, clock->steady_now())));
}

TEST(Clock, CancelledSleepReturnsFalse) {
    const struct {
        const char* name;
        std::shared_ptr<Clock> clock;
    } cases[] = {
        {"manual", std::make_shared<ManualClock>()},
        {"system", std::make_shared<SystemClock>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime runtime(2, 1);
        Spawned<bool> sleeper(runtime, sleep(c.clock, 1h));
        sleeper.cancel();
        EXPECT_FALSE(sleeper.get());
    }
}

TEST(ManualClock, CancelledSleeperIsNoLongerCounted) {
    Runtime runtime(2, 1);
    auto clock = std::make_shared<ManualClock>();
    Spawned<bool> sleeper(runtime, sleep(clock, 1h));
    EXPECT_EQ(clock->sleepers(), 1u);
    sleeper.cancel();
    EXPECT_FALSE(sleeper.get());
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(SystemClock, ReadsTheOperatingSystemClocks) {
    SystemClock clock;
    const auto before = *text::Instant::from_system(std::chrono::system_clock::now());
    const auto now = clock.now();
    const auto after = *text::Instant::from_system(std::chrono::system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);

    const auto steady_before = std::chrono::steady_clock::now();
    EXPECT_LE(steady_before, clock.steady_now());
}

TEST(SystemClock, ShortSleepElapses) {
    Runtime runtime(2, 1);
    EXPECT_TRUE(runtime.block_on(sleep(std::make_shared<SystemClock>(), 1ms)));
}

TEST(Clock, DefaultClockIsOneSharedSystemClock) {
    auto clock = default_clock();
    EXPECT_EQ(clock, default_clock());
    EXPECT_NE(dynamic_cast<SystemClock*>(clock.get()), nullptr);
}

}  // namespace
}  // namespace quorvane::rt
