#include <quorvane/runtime/broadcast.hpp>

#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

namespace quorvane::rt {
namespace {

using broadcast::RecvError;
using testing::Spawned;

template <class T>
using Received = std::expected<T, RecvError>;

template <class T>
asio::awaitable<Received<T>> recv(broadcast::Receiver<T>* receiver) {
    co_return co_await receiver->recv();
}

TEST(Broadcast, LaggingReceiverIsToldExactlyHowManyItMissed) {
    Runtime runtime(4, 1);
    auto [sender, receiver] = broadcast::channel<int>(4);
    for (int value = 0; value < 10; ++value)
        EXPECT_EQ(sender.send(value), 1u);

    EXPECT_EQ(runtime.block_on(recv(&receiver)), std::unexpected(RecvError{RecvError::lagged, 6}));
    for (int value = 6; value < 10; ++value) {
        SCOPED_TRACE(value);
        EXPECT_EQ(runtime.block_on(recv(&receiver)), value);
    }
    EXPECT_EQ(receiver.try_recv(), std::unexpected(RecvError{RecvError::empty}));
}

TEST(Broadcast, TryRecvReportsLagThenTheOldestValueHeld) {
    auto [sender, receiver] = broadcast::channel<int>(2);
    for (int value = 0; value < 5; ++value)
        sender.send(value);
    const Received<int> in_order[] = {
        std::unexpected(RecvError{RecvError::lagged, 3}),
        3,
        4,
        std::unexpected(RecvError{RecvError::empty}),
    };
    for (const auto& want : in_order)
        EXPECT_EQ(receiver.try_recv(), want);
}

TEST(Broadcast, SendCountsTheReceiversAndDropsWhenThereAreNone) {
    auto channel = broadcast::channel<int>(4);
    auto sender = std::move(channel.sender);
    {
        auto first = std::move(channel.receiver);
        EXPECT_EQ(sender.send(1), 1u);
        auto second = sender.subscribe();
        EXPECT_EQ(sender.receiver_count(), 2u);
        EXPECT_EQ(sender.send(2), 2u);
        EXPECT_EQ(first.try_recv(), 1);
        EXPECT_EQ(first.try_recv(), 2);
        EXPECT_EQ(second.try_recv(), 2);  // subscribed after 1 was sent
    }
    EXPECT_EQ(sender.send(3), 0u);
    auto late = sender.subscribe();
    EXPECT_EQ(late.try_recv(), std::unexpected(RecvError{RecvError::empty}));  // 3 was dropped
}

TEST(Broadcast, ClosedOnceEverySenderIsGoneAndEverythingIsRead) {
    Runtime runtime(4, 1);
    auto channel = broadcast::channel<int>(4);
    auto receiver = std::move(channel.receiver);
    {
        auto sender = std::move(channel.sender);
        auto copy = sender;
        sender.send(1);
        copy.send(2);
    }
    EXPECT_EQ(runtime.block_on(recv(&receiver)), 1);
    EXPECT_EQ(runtime.block_on(recv(&receiver)), 2);
    EXPECT_EQ(runtime.block_on(recv(&receiver)), std::unexpected(RecvError{RecvError::closed}));
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndOnClose) {
    Runtime runtime(4, 1);
    auto channel = broadcast::channel<int>(4);
    auto receiver = std::move(channel.receiver);
    auto sender = std::move(channel.sender);

    Spawned<Received<int>> first(runtime, recv(&receiver));
    EXPECT_TRUE(first.pending());
    sender.send(7);
    EXPECT_EQ(first.get(), 7);

    Spawned<Received<int>> second(runtime, recv(&receiver));
    EXPECT_TRUE(second.pending());
    { auto gone = std::move(sender); }
    EXPECT_EQ(second.get(), std::unexpected(RecvError{RecvError::closed}));
}

TEST(Broadcast, CancelledRecvLosesNothing) {
    Runtime runtime(4, 1);
    auto [sender, receiver] = broadcast::channel<int>(4);
    Spawned<Received<int>> wait(runtime, recv(&receiver));
    wait.cancel();
    EXPECT_EQ(wait.get(), std::unexpected(RecvError{RecvError::cancelled}));
    sender.send(1);
    EXPECT_EQ(runtime.block_on(recv(&receiver)), 1);
}

TEST(Broadcast, ValueIsReleasedOnceEveryReceiverHasReadOrLeft) {
    auto [sender, first] = broadcast::channel<std::shared_ptr<int>>(4);
    auto second = sender.subscribe();
    auto third = sender.subscribe();
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watcher = value;
    sender.send(std::move(value));

    auto one = first.try_recv();
    ASSERT_TRUE(one);
    one->reset();
    EXPECT_FALSE(watcher.expired());
    {
        auto leaving = std::move(third);  // leaves without reading
    }
    EXPECT_FALSE(watcher.expired());
    auto two = second.try_recv();
    ASSERT_TRUE(two);
    EXPECT_EQ(**two, 1);
    two->reset();
    EXPECT_TRUE(watcher.expired());
}

// Two senders and three receivers on the runtime's threads; with room for everything, every receiver
// gets every value, and each sender's values in the order sent.
asio::awaitable<void> produce(broadcast::Sender<int> sender, int base, int count) {
    for (int i = 0; i < count; ++i)
        sender.send(base + i);
    co_return;
}

asio::awaitable<std::vector<int>> consume(broadcast::Receiver<int> receiver) {
    std::vector<int> values;
    for (;;) {
        auto value = co_await receiver.recv();
        if (!value) break;
        values.push_back(*value);
    }
    co_return values;
}

TEST(Broadcast, StressDeliversEverythingInOrderPerSender) {
    Runtime runtime(4, 1);
    constexpr int per_sender = 300;
    auto [sender, receiver] = broadcast::channel<int>(2 * per_sender);
    std::vector<std::future<std::vector<int>>> consumers;
    consumers.push_back(asio::co_spawn(runtime.executor(), consume(sender.subscribe()), asio::use_future));
    consumers.push_back(asio::co_spawn(runtime.executor(), consume(sender.subscribe()), asio::use_future));
    consumers.push_back(asio::co_spawn(runtime.executor(), consume(std::move(receiver)), asio::use_future));
    auto a = asio::co_spawn(runtime.executor(), produce(sender, 0, per_sender), asio::use_future);
    auto b =
        asio::co_spawn(runtime.executor(), produce(std::move(sender), 100000, per_sender), asio::use_future);
    a.get();
    b.get();

    for (auto& consumer : consumers) {
        const auto values = consumer.get();
        ASSERT_EQ(values.size(), 2u * per_sender);
        int next_a = 0;
        int next_b = 100000;
        for (int value : values) {
            if (value < 100000) {
                EXPECT_EQ(value, next_a++);
            } else {
                EXPECT_EQ(value, next_b++);
            }
        }
    }
}

}  // namespace
}  // namespace quorvane::rt
