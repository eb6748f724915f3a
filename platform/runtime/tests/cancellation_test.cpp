#include <quorvane/runtime/cancellation.hpp>

#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvane::rt {
namespace {

using testing::Spawned;

asio::awaitable<bool> cancelled(CancellationToken token) {
    co_return co_await token.cancelled();
}

TEST(CancellationToken, CopiesShareTheFlag) {
    CancellationToken token;
    CancellationToken copy = token;
    EXPECT_FALSE(token.is_cancelled());
    copy.cancel();
    EXPECT_TRUE(token.is_cancelled());
    token.cancel();  // idempotent
    EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
    const struct {
        const char* name;
        bool cancel_parent;
        bool cancel_child;
        bool parent_after;
        bool child_after;
        bool grandchild_after;
    } cases[] = {
        {"parent cancels child and grandchild", true, false, true, true, true},
        {"child cancels grandchild, not parent", false, true, false, true, true},
        {"nothing cancelled", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancellationToken parent;
        auto child = parent.child();
        auto grandchild = child.child();
        if (c.cancel_parent) parent.cancel();
        if (c.cancel_child) child.cancel();
        EXPECT_EQ(parent.is_cancelled(), c.parent_after);
        EXPECT_EQ(child.is_cancelled(), c.child_after);
        EXPECT_EQ(grandchild.is_cancelled(), c.grandchild_after);
    }
}

TEST(CancellationToken, ChildOfACancelledTokenIsBornCancelled) {
    CancellationToken parent;
    parent.cancel();
    EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, AwaitingCompletesOnCancel) {
    Runtime runtime(4, 1);
    CancellationToken parent;
    auto child = parent.child();
    Spawned<bool> on_parent(runtime, cancelled(parent));
    Spawned<bool> on_child(runtime, cancelled(child));
    EXPECT_TRUE(on_parent.pending());
    EXPECT_TRUE(on_child.pending());

    std::thread([parent]() mutable { parent.cancel(); }).join();
    EXPECT_TRUE(on_parent.get());
    EXPECT_TRUE(on_child.get());
    EXPECT_TRUE(runtime.block_on(cancelled(parent)));  // already cancelled: at once
}

TEST(CancellationToken, AbortedWaitReturnsFalseAndLeavesTheTokenUsable) {
    Runtime runtime(4, 1);
    CancellationToken token;
    Spawned<bool> aborted(runtime, cancelled(token));
    Spawned<bool> other(runtime, cancelled(token));
    aborted.cancel();
    EXPECT_FALSE(aborted.get());
    EXPECT_FALSE(token.is_cancelled());
    token.cancel();
    EXPECT_TRUE(other.get());
}

}  // namespace
}  // namespace quorvane::rt
