#include <quorvane/runtime/timeout.hpp>

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/notify.hpp>
#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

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
