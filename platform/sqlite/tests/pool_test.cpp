#include <quorvane/sqlite/pool.hpp>

#include <quorvane/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvane::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Counters {
    std::atomic<int> opened{0};
    std::atomic<int> prepared{0};
};

std::shared_ptr<Pool> build(const std::string& path, Counters& counters, PoolOptions options) {
    auto pool = Pool::build(
        [path, &counters] {
            ++counters.opened;
            return Connection::open(path);
        },
        [&counters](Connection& connection) -> std::expected<void, Error> {
            ++counters.prepared;
            return connection.set_pragma("foreign_keys", 1);
        },
        options);
    EXPECT_TRUE(pool);
    return pool.value_or(nullptr);
}

TEST(Pool, OpensOnDemandUpToMaxSizeAndPreparesEachConnectionOnce) {
    TempDir dir;
    Counters counters;
    auto pool = build(dir.file("db"), counters, PoolOptions{.max_size = 2, .min_idle = 1});
    EXPECT_EQ(pool->live_count(), 1u);  // built with its first connection
    {
        auto a = pool->lend(0ms);
        auto b = pool->lend(0ms);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(pool->live_count(), 2u);
        auto c = pool->lend(10ms);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(),
                  (PoolError{PoolError::timed_out, "Timed out waiting for a database connection"}));
    }
    auto again = pool->lend(0ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(counters.opened.load(), 2);
    EXPECT_EQ(counters.prepared.load(), 2);
    EXPECT_EQ(pool->live_count(), 2u);
}

TEST(Pool, ReturnedConnectionGoesToAWaiter) {
    TempDir dir;
    Counters counters;
    auto pool = build(dir.file("db"), counters, PoolOptions{.max_size = 1});
    auto held = pool->lend(0ms);
    ASSERT_TRUE(held);
    std::expected<Loan, PoolError> waited = std::unexpected(PoolError{});
    std::thread waiter([&] { waited = pool->lend(std::chrono::hours(1)); });
    { auto returned = std::move(*held); }
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(pool->live_count(), 1u);
}

TEST(Pool, BuildFailsWhenTheFirstConnectionCannotOpen) {
    TempDir dir;
    auto pool = Pool::build([path = dir.file("missing/db")] { return Connection::open(path); }, nullptr, {});
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), (PoolError{PoolError::build_failed, "unable to open database file"}));
}

TEST(Pool, TimeOutNamesTheLastOpenFailure) {
    TempDir dir;
    std::atomic<bool> broken{false};
    auto pool = Pool::build(
        [path = dir.file("db"), &broken]() -> std::expected<Connection, Error> {
            if (broken) return std::unexpected(Error{ErrorKind::sqlite, 14, "unable to open database file"});
            return Connection::open(path);
        },
        nullptr, PoolOptions{.max_size = 2});
    ASSERT_TRUE(pool);
    auto first = (*pool)->lend(0ms);
    ASSERT_TRUE(first);
    broken = true;
    auto second = (*pool)->lend(0ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "Timed out waiting for a database connection; last error: unable to open database file");
    EXPECT_EQ((*pool)->live_count(), 1u);
}

TEST(Pool, OpenTransactionIsRolledBackWhenTheLoanEnds) {
    TempDir dir;
    Counters counters;
    auto pool = build(dir.file("db"), counters, PoolOptions{.max_size = 1});
    {
        auto loan = pool->lend(0ms);
        ASSERT_TRUE(loan);
        ASSERT_TRUE((*loan)->execute_batch("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
    }
    auto loan = pool->lend(0ms);
    ASSERT_TRUE(loan);
    EXPECT_FALSE((*loan)->in_transaction());
    auto count = (*loan)->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count);
    ASSERT_EQ(count->step(), true);
    EXPECT_EQ(count->int64(0), 0);
}

TEST(Pool, LendsToACoroutineThroughTheBlockingPool) {
    TempDir dir;
    Counters counters;
    auto pool = build(dir.file("db"), counters, PoolOptions{.max_size = 1});
    rt::Runtime runtime(2, 1);
    auto borrow = [](std::shared_ptr<Pool> p) -> asio::awaitable<bool> {
        auto lending = p->lend_async(std::chrono::milliseconds(0));
        auto loan = co_await std::move(lending);
        co_return loan.has_value() && !(*loan)->in_transaction();
    };
    auto lent = runtime.block_on(borrow(pool));
    EXPECT_TRUE(lent);
}

}  // namespace
}  // namespace quorvane::sqlite
