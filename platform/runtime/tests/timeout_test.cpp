#include <quorvane/runtime/timeout.hpp>

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/notify.hpp>
#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::rt::timeout_test {
namespace {

using namespace std::chrono_literals;
using testing::Spawned;
using Woken = std::expected<void, Cancelled>;

asio::awaitable<int> value(int v) {
    co_return v;
}
asio::awaitable<void> nothing() {
    co_return;
}
asio::awaitable<int> fails() {
    throw std::runtime_error("work failed");
    co_return 0;
}

// Never completes unless notified or cancelled.
asio::awaitable<Woken> wait(Notify* notify) {
    co_return co_await notify->notified();
}

TEST(WithTimeout, WorkThatFinishesFirstGivesItsResult) {
    Runtime runtime(4, 1);
    auto clock = std::make_shared<ManualClock>();
    EXPECT_EQ(runtime.block_on(with_timeout(5s, value(7), clock)), 7);
    EXPECT_TRUE(runtime.block_on(with_timeout(5s, nothing(), clock)));
    EXPECT_EQ(clock->sleepers(), 0u);  // the watchdog was cancelled, not left behind
}

TEST(WithTimeout, TimesOutExactlyWhenTheClockReachesTheLimit) {
    Runtime runtime(4, 1);
    auto clock = std::make_shared<ManualClock>();
    Notify notify;
    auto timed = asio::co_spawn(runtime.executor(), with_timeout(5s, wait(&notify), clock), asio::use_future);
    clock->wait_for_sleepers(1);

    clock->advance(4s);
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_TRUE(testing::is_pending(timed));
    clock->advance(1s);
    EXPECT_EQ(timed.get(), std::unexpected(TimedOut{}));

    // The cancelled wait left the Notify: the next notify_one is stored for the next waiter, not lost.
    notify.notify_one();
    EXPECT_TRUE(runtime.block_on(wait(&notify)));
}

// The work moves the clock past the limit before it waits, so the watchdog's sleep may register only
// after the limit has passed (the work is started first, on the same strand).
asio::awaitable<Woken> pass_limit_then_wait(std::shared_ptr<ManualClock> clock,
                                            std::chrono::nanoseconds limit, Notify* notify) {
    clock->advance(limit);
    co_return co_await notify->notified();
}

TEST(WithTimeout, TheLimitCountsFromTheCallNotFromTheWatchdogsStart) {
    Runtime runtime(4, 1);
    auto clock = std::make_shared<ManualClock>();
    Notify notify;
    // Were the limit counted from the watchdog's start, it would end at 2 s, which the clock never reaches.
    auto timed = runtime.block_on(with_timeout(1s, pass_limit_then_wait(clock, 1s, &notify), clock));
    EXPECT_EQ(timed, std::unexpected(TimedOut{}));
    EXPECT_EQ(clock->sleepers(), 0u);
}

// One round of the race below: the work yields `yields` times, has the clock moved past the limit
// (in place or from another thread of the runtime), may have the Notify rung from another thread, and
// waits for it.
struct Round {
    int yields = 0;
    bool advance_elsewhere = false;
    bool ring = false;
};

asio::awaitable<Woken> race_round(Runtime* runtime, std::shared_ptr<ManualClock> clock,
                                  std::shared_ptr<Notify> notify, Round round) {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < round.yields; ++i)
        co_await asio::post(executor, asio::use_awaitable);
    if (round.ring) asio::post(runtime->executor(), [notify] { notify->notify_one(); });
    if (round.advance_elsewhere) {
        asio::post(runtime->executor(), [clock] { clock->advance(1s); });
    } else {
        clock->advance(1s);
    }
    co_return co_await notify->notified();
}

// A time-out racing a Notify on a ManualClock once ended only when the watchdog had registered its
// sleep before the clock passed the limit: otherwise its sleep ran from the later time and the race
// waited for ever. Every round must end, woken or timed out, whatever the interleaving.
TEST(WithTimeout, RacingANotifyEndsOnceTheClockPassesTheLimit) {
    Runtime runtime(4, 1);
    std::mt19937 random(53);
    int timed_out = 0;
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        const Round round{.yields = static_cast<int>(random() % 4),
                          .advance_elsewhere = random() % 2 == 0,
                          .ring = random() % 3 == 0};
        auto clock = std::make_shared<ManualClock>();
        auto notify = std::make_shared<Notify>();
        auto work = race_round(&runtime, clock, notify, round);
        auto timed = runtime.block_on(with_timeout(1s, std::move(work), clock));
        if (!timed) ++timed_out;
        if (!round.ring) {
            EXPECT_EQ(timed, std::unexpected(TimedOut{}));
        }
    }
    EXPECT_GT(timed_out, 0);
}

TEST(WithTimeout, VoidWorkTimesOut) {
    Runtime runtime(4, 1);
    auto clock = std::make_shared<ManualClock>();
    Notify notify;
    auto work = [](Notify* n) -> asio::awaitable<void> {
        [[maybe_unused]] auto woken = co_await n->notified();
    };
    auto timed = asio::co_spawn(runtime.executor(), with_timeout(1s, work(&notify), clock), asio::use_future);
    clock->wait_for_sleepers(1);
    clock->advance(1s);
    EXPECT_EQ(timed.get(), std::unexpected(TimedOut{}));
}

TEST(WithTimeout, ExceptionOfTheWorkIsRethrown) {
    Runtime runtime(4, 1);
    auto clock = std::make_shared<ManualClock>();
    try {
        runtime.block_on(with_timeout(5s, fails(), clock));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "work failed");
    }
}

TEST(WithTimeout, CancellingTheCallerCancelsTheWorkAndTheWatchdog) {
    Runtime runtime(4, 1);
    auto clock = std::make_shared<ManualClock>();
    Notify notify;
    Spawned<std::expected<Woken, TimedOut>> caller(runtime, with_timeout(1h, wait(&notify), clock));
    clock->wait_for_sleepers(1);

    caller.cancel();
    auto result = caller.get();
    ASSERT_TRUE(result);  // not a time-out: the work's own answer to the cancellation
    EXPECT_EQ(*result, std::unexpected(Cancelled{}));
    EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace quorvane::rt::timeout_test
