#include <quorvane/runtime/watch.hpp>

#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::rt {
namespace {

using testing::Spawned;
using watch::ChangedError;
using Changed = std::expected<void, ChangedError>;

template <class T>
asio::awaitable<Changed> changed(watch::Receiver<T>* receiver) {
    co_return co_await receiver->changed();
}

TEST(Watch, ChangedReportsANewerValueOnceAndMarksItSeen) {
    Runtime runtime(4, 1);
    auto [sender, receiver] = watch::channel(1);

    Spawned<Changed> first_wait(runtime, changed(&receiver));
    EXPECT_TRUE(first_wait.pending());  // the initial value counts as seen
    ASSERT_TRUE(sender.send(2));
    EXPECT_TRUE(first_wait.get());
    EXPECT_EQ(receiver.borrow(), 2);

    Spawned<Changed> second_wait(runtime, changed(&receiver));
    EXPECT_TRUE(second_wait.pending());
    ASSERT_TRUE(sender.send(3));
    ASSERT_TRUE(sender.send(4));
    EXPECT_TRUE(second_wait.get());
    EXPECT_EQ(receiver.borrow(), 4);  // intermediate values may be skipped
}

TEST(Watch, BorrowAndUpdateMarksTheValueSeen) {
    Runtime runtime(4, 1);
    auto [sender, receiver] = watch::channel(std::string("a"));
    ASSERT_TRUE(sender.send("b"));
    EXPECT_EQ(receiver.borrow(), "b");
    EXPECT_TRUE(runtime.block_on(changed(&receiver)));  // borrow() left it unseen

    ASSERT_TRUE(sender.send("c"));
    EXPECT_EQ(receiver.borrow_and_update(), "c");
    Spawned<Changed> wait(runtime, changed(&receiver));
    EXPECT_TRUE(wait.pending());
    sender.send_modify([](std::string& value) { value += "!"; });
    EXPECT_TRUE(wait.get());
    EXPECT_EQ(receiver.borrow(), "c!");
}

TEST(Watch, SendFailsWhenEveryReceiverIsGone) {
    auto channel = watch::channel(1);
    auto sender = std::move(channel.sender);
    {
        auto receiver = std::move(channel.receiver);
        auto copy = receiver;
        EXPECT_EQ(sender.receiver_count(), 2u);
    }
    EXPECT_EQ(sender.receiver_count(), 0u);
    EXPECT_EQ(sender.send(5), std::unexpected(watch::NoReceivers{}));
    EXPECT_EQ(sender.borrow(), 1);

    // A new subscriber revives the channel; the current value counts as seen for it.
    auto late = sender.subscribe();
    EXPECT_TRUE(sender.send(6));
    EXPECT_EQ(late.borrow(), 6);
}

TEST(Watch, SenderGoneReportsUnseenValueThenClosed) {
    Runtime runtime(4, 1);
    auto channel = watch::channel(1);
    auto receiver = std::move(channel.receiver);
    {
        auto sender = std::move(channel.sender);
        ASSERT_TRUE(sender.send(2));
    }
    EXPECT_TRUE(runtime.block_on(changed(&receiver)));
    EXPECT_EQ(receiver.borrow(), 2);
    EXPECT_EQ(runtime.block_on(changed(&receiver)), std::unexpected(ChangedError::closed));
}

TEST(Watch, SenderGoingAwayWakesAWaitingReceiver) {
    Runtime runtime(4, 1);
    auto channel = watch::channel(1);
    auto receiver = std::move(channel.receiver);
    Spawned<Changed> wait(runtime, changed(&receiver));
    { auto sender = std::move(channel.sender); }
    EXPECT_EQ(wait.get(), std::unexpected(ChangedError::closed));
}

TEST(Watch, CopiedReceiversTrackWhatEachHasSeen) {
    Runtime runtime(4, 1);
    auto [sender, receiver] = watch::channel(1);
    auto copy = receiver;
    EXPECT_EQ(sender.receiver_count(), 2u);
    ASSERT_TRUE(sender.send(2));

    EXPECT_TRUE(runtime.block_on(changed(&receiver)));
    Spawned<Changed> again(runtime, changed(&receiver));
    EXPECT_TRUE(again.pending());
    EXPECT_TRUE(runtime.block_on(changed(&copy)));  // the copy has not seen 2 yet
    ASSERT_TRUE(sender.send(3));
    EXPECT_TRUE(again.get());
}

TEST(Watch, CancelledWaitLeavesTheReceiverUsable) {
    Runtime runtime(4, 1);
    auto [sender, receiver] = watch::channel(1);
    Spawned<Changed> wait(runtime, changed(&receiver));
    wait.cancel();
    EXPECT_EQ(wait.get(), std::unexpected(ChangedError::cancelled));

    ASSERT_TRUE(sender.send(2));
    EXPECT_TRUE(runtime.block_on(changed(&receiver)));
    EXPECT_EQ(receiver.borrow(), 2);
}

}  // namespace
}  // namespace quorvane::rt
