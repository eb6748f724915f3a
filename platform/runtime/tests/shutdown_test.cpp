// What happens to coroutines parked in the runtime's primitives when the runtime goes away while the
// primitive stays: the parked coroutines go with the runtime, and whatever they waited for may still be
// given afterwards without anything reaching the runtime that is gone.

#include <quorvane/runtime/broadcast.hpp>
#include <quorvane/runtime/cancellation.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/runtime/notify.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/runtime/rw_lock.hpp>
#include <quorvane/runtime/semaphore.hpp>
#include <quorvane/runtime/watch.hpp>

#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvane::rt {
namespace {

// Awaits `wait` while `witness` lives in the frame: the frame is gone once no one else owns it.
template <class T>
asio::awaitable<void> park(asio::awaitable<T> wait, std::shared_ptr<int> witness) {
    auto outcome = co_await std::move(wait);
    (void)outcome;
    (void)witness;
}

// A primitive with nothing to give yet, a coroutine's wait on it, and what later gives it: run after
// the runtime is gone. `given_back` says whether what was given, having found no waiter, went back to
// the primitive (a lock or permit must not be lost with the coroutine).
struct Parked {
    asio::awaitable<void> wait;
    std::function<void()> give;
    std::function<bool()> given_back = [] { return true; };
};

Parked parked_on_mutex(std::shared_ptr<int> witness) {
    auto mutex = std::make_shared<AsyncMutex>();
    auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(mutex->try_lock());
    return {park(mutex->lock(), std::move(witness)), [held] { held->reset(); },
            [mutex] { return mutex->try_lock().has_value(); }};
}

Parked parked_on_rw_lock(std::shared_ptr<int> witness) {
    auto lock = std::make_shared<RwLock>();
    auto held = std::make_shared<std::optional<RwLock::Guard>>(lock->try_write());
    return {park(lock->read(), std::move(witness)), [held] { held->reset(); },
            [lock] { return lock->try_write().has_value(); }};
}

Parked parked_on_semaphore(std::shared_ptr<int> witness) {
    auto semaphore = std::make_shared<Semaphore>(0);
    return {park(semaphore->acquire(), std::move(witness)), [semaphore] { semaphore->add_permits(1); },
            [semaphore] { return semaphore->available() == 1; }};
}

Parked parked_on_notify(std::shared_ptr<int> witness) {
    auto notify = std::make_shared<Notify>();
    return {park(notify->notified(), std::move(witness)), [notify] { notify->notify_one(); }};
}

Parked parked_on_watch(std::shared_ptr<int> witness) {
    auto channel = std::make_shared<watch::Channel<int>>(watch::channel(0));
    return {park(channel->receiver.changed(), std::move(witness)),
            [channel] { (void)channel->sender.send(1); }};
}

Parked parked_on_broadcast(std::shared_ptr<int> witness) {
    auto channel = std::make_shared<broadcast::Channel<int>>(broadcast::channel<int>(4));
    return {park(channel->receiver.recv(), std::move(witness)), [channel] { channel->sender.send(1); }};
}

Parked parked_on_cancellation(std::shared_ptr<int> witness) {
    auto token = std::make_shared<CancellationToken>();
    return {park(token->cancelled(), std::move(witness)), [token] { token->cancel(); }};
}

Parked parked_on_manual_clock(std::shared_ptr<int> witness) {
    auto clock = std::make_shared<ManualClock>();
    return {park(clock->sleep(std::chrono::seconds(1)), std::move(witness)),
            [clock] { clock->advance(std::chrono::seconds(1)); }};
}

TEST(RuntimeShutdown, DestroysCoroutinesParkedInItsPrimitives) {
    const struct {
        const char* name;
        Parked (*make)(std::shared_ptr<int>);
    } cases[] = {
        {"mutex", parked_on_mutex},
        {"rw_lock", parked_on_rw_lock},
        {"semaphore", parked_on_semaphore},
        {"notify", parked_on_notify},
        {"watch", parked_on_watch},
        {"broadcast", parked_on_broadcast},
        {"cancellation", parked_on_cancellation},
        {"manual_clock", parked_on_manual_clock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto witness = std::make_shared<int>(0);
        const std::weak_ptr<int> frame_alive = witness;
        Parked parked = c.make(std::move(witness));
        {
            Runtime runtime(2, 1);
            auto strand = asio::make_strand(runtime.executor());
            asio::co_spawn(strand, std::move(parked.wait), asio::detached);
            testing::settle(strand);  // the coroutine is queued in the primitive now
            ASSERT_FALSE(frame_alive.expired());
        }
        ASSERT_TRUE(frame_alive.expired()) << "the parked coroutine outlived its runtime";
        parked.give();  // finds no coroutine to resume, and must not try the runtime that is gone
        EXPECT_TRUE(parked.given_back());
    }
}

// A wait parked on one runtime is not touched by another runtime that comes and goes meanwhile.
TEST(RuntimeShutdown, LeavesWaitsOfOtherRuntimesAlone) {
    Runtime runtime(2, 1);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto witness = std::make_shared<int>(0);
    const std::weak_ptr<int> frame_alive = witness;
    auto strand = asio::make_strand(runtime.executor());
    auto done = asio::co_spawn(strand, park(mutex.lock(), std::move(witness)), asio::use_future);
    testing::settle(strand);

    { Runtime other(2, 1); }
    EXPECT_FALSE(frame_alive.expired());
    held->unlock();
    done.get();
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace quorvane::rt
