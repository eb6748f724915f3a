#include <quorvane/runtime/runtime.hpp>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorvane::rt {
namespace {

asio::awaitable<int> answer() {
    co_return 42;
}
asio::awaitable<void> nothing() {
    co_return;
}
asio::awaitable<int> fails() {
    throw std::runtime_error("coroutine failed");
    co_return 0;
}
asio::awaitable<Runtime*> own_runtime() {
    auto executor = co_await asio::this_coro::executor;
    co_return Runtime::of(executor);
}

// A result type without a default constructor, which co_spawn on its own cannot carry.
struct Token {
    explicit Token(int v) : value(v) {}
    int value;
};
asio::awaitable<Token> token() {
    co_return Token(3);
}

TEST(Runtime, BlockOnReturnsTheResult) {
    Runtime runtime(2, 1);
    EXPECT_EQ(runtime.block_on(answer()), 42);
    EXPECT_EQ(runtime.block_on(token()).value, 3);
    runtime.block_on(nothing());
}

TEST(Runtime, BlockOnRethrowsTheCoroutinesException) {
    Runtime runtime(2, 1);
    try {
        runtime.block_on(fails());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "coroutine failed");
    }
}

TEST(Runtime, IsFoundFromItsExecutors) {
    Runtime runtime(2, 1);
    EXPECT_EQ(runtime.block_on(own_runtime()), &runtime);
    EXPECT_EQ(Runtime::of(runtime.executor()), &runtime);
    EXPECT_EQ(Runtime::of(asio::make_strand(runtime.executor())), &runtime);
    EXPECT_EQ(Runtime::of(runtime.blocking_executor()), &runtime);

    asio::io_context elsewhere;
    EXPECT_EQ(Runtime::of(elsewhere.get_executor()), nullptr);
    EXPECT_EQ(Runtime::of(asio::any_io_executor()), nullptr);
}

TEST(Runtime, RunsAtLeastTwoThreads) {
    Runtime runtime(1, 1);
    // Each handler blocks its thread until both have arrived: this completes only with two threads.
    std::latch both(2);
    std::promise<void> first;
    std::promise<void> second;
    asio::post(runtime.executor(), [&] {
        both.arrive_and_wait();
        first.set_value();
    });
    asio::post(runtime.executor(), [&] {
        both.arrive_and_wait();
        second.set_value();
    });
    first.get_future().wait();
    second.get_future().wait();
}

TEST(Runtime, StopIsIdempotentAndJoinsEverything) {
    auto runtime = std::make_unique<Runtime>(2, 1);
    EXPECT_EQ(runtime->block_on(answer()), 42);
    runtime->stop();
    runtime->stop();
    runtime.reset();
}

}  // namespace
}  // namespace quorvane::rt
