#include <quorvane/runtime/notify.hpp>

#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace quorvane::rt {
namespace {

using testing::Spawned;
using Woken = std::expected<void, Cancelled>;

asio::awaitable<Woken> wait(Notify* notify) {
    co_return co_await notify->notified();
}

TEST(Notify, NotifyOneWithoutWaiterStoresOnePermit) {
    Runtime runtime(4, 1);
    Notify notify;
    notify.notify_one();
    notify.notify_one();  // permits do not add up
    EXPECT_TRUE(runtime.block_on(wait(&notify)));

    Spawned<Woken> waiter(runtime, wait(&notify));
    EXPECT_TRUE(waiter.pending());
    notify.notify_one();
    EXPECT_TRUE(waiter.get());
}

TEST(Notify, NotifyOneWakesTheOldestWaiterOnly) {
    Runtime runtime(4, 1);
    Notify notify;
    Spawned<Woken> first(runtime, wait(&notify));
    Spawned<Woken> second(runtime, wait(&notify));

    notify.notify_one();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.pending());
    notify.notify_one();
    EXPECT_TRUE(second.get());
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
    Runtime runtime(4, 1);
    Notify notify;
    Spawned<Woken> first(runtime, wait(&notify));
    Spawned<Woken> second(runtime, wait(&notify));

    notify.notify_waiters();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());

    Spawned<Woken> later(runtime, wait(&notify));
    EXPECT_TRUE(later.pending());
    notify.notify_one();
    EXPECT_TRUE(later.get());
}

TEST(Notify, CancelledWaiterLeavesTheQueue) {
    Runtime runtime(4, 1);
    Notify notify;
    Spawned<Woken> cancelled(runtime, wait(&notify));
    Spawned<Woken> next(runtime, wait(&notify));

    cancelled.cancel();
    EXPECT_EQ(cancelled.get(), std::unexpected(Cancelled{}));
    notify.notify_one();
    EXPECT_TRUE(next.get());
}

TEST(Notify, PermitReachingACancelledWaiterIsPassedOn) {
    const struct {
        const char* name;
        bool second_waiter;
    } cases[] = {
        {"to the next waiter", true},
        {"to the store when nobody else waits", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime runtime(4, 1);
        Notify notify;
        Spawned<Woken> first(runtime, wait(&notify));
        std::optional<Spawned<Woken>> second;
        if (c.second_waiter) second.emplace(runtime, wait(&notify));

        testing::run_on(first.strand(), [&] {
            notify.notify_one();
            first.signal().emit(asio::cancellation_type::terminal);
        });
        EXPECT_EQ(first.get(), std::unexpected(Cancelled{}));
        if (second) {
            EXPECT_TRUE(second->get());
        } else {
            EXPECT_TRUE(runtime.block_on(wait(&notify)));
        }
    }
}

}  // namespace
}  // namespace quorvane::rt
