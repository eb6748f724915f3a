#include <quorvane/sqlite/transaction.hpp>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <atomic>
#include <thread>

namespace quorvane::sqlite {
namespace {

using testing::TempDir;

std::int64_t count_rows(Connection& db, std::string_view table) {
    auto count = db.prepare(std::string("SELECT count(*) FROM ") + std::string(table));
    EXPECT_TRUE(count);
    EXPECT_EQ(count->step(), true);
    return count->int64(0).value_or(-1);
}

Connection open_file(const std::string& path) {
    auto db = Connection::open(path);
    EXPECT_TRUE(db);
    EXPECT_TRUE(db->execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
    return std::move(*db);
}

TEST(Transaction, CommitKeepsAndAbandonRollsBack) {
    auto db = Connection::open(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t (x)"));
    {
        auto tx = Transaction::begin_immediate(*db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->execute_batch("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(tx->commit());
    }
    {
        auto tx = Transaction::begin_immediate(*db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->execute_batch("INSERT INTO t VALUES (2)"));
    }  // given up without commit
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(count_rows(*db, "t"), 1);
}

// A deferred foreign key is checked only at COMMIT, which then fails and leaves the transaction open.
TEST(Transaction, FailedCommitIsRolledBack) {
    auto db = Connection::open(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(
        "PRAGMA foreign_keys=ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
    auto tx = Transaction::begin_immediate(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute_batch("INSERT INTO child VALUES (99)"));
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code, 787 /* SQLITE_CONSTRAINT_FOREIGNKEY */);
    EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(count_rows(*db, "child"), 0);
    auto next = Transaction::begin_immediate(*db);
    EXPECT_TRUE(next);
}

std::atomic<int> busy_calls{0};
bool count_and_retry(int) {
    ++busy_calls;
    std::this_thread::yield();
    return true;
}
bool give_up(int) {
    return false;
}

TEST(Transaction, BusyHandlerWaitsForTheWriteLock) {
    TempDir dir;
    const auto path = dir.file("db");
    auto holder = open_file(path);
    ASSERT_TRUE(holder.execute_batch("CREATE TABLE t (x)"));
    auto writer = open_file(path);
    ASSERT_TRUE(writer.set_busy_handler(&count_and_retry));
    busy_calls = 0;

    auto held = Transaction::begin_immediate(holder);
    ASSERT_TRUE(held);
    ASSERT_TRUE(holder.execute_batch("INSERT INTO t VALUES (1)"));
    std::thread release([&] {
        while (busy_calls == 0)
            std::this_thread::yield();  // the writer is waiting in its handler
        EXPECT_TRUE(held->commit());
    });
    auto mine = Transaction::begin_immediate(writer);
    release.join();
    ASSERT_TRUE(mine);
    ASSERT_TRUE(writer.execute_batch("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(mine->commit());
    EXPECT_GT(busy_calls.load(), 0);
    EXPECT_EQ(count_rows(writer, "t"), 2);
}

TEST(Transaction, HandlerThatGivesUpReportsBusy) {
    TempDir dir;
    const auto path = dir.file("db");
    auto holder = open_file(path);
    ASSERT_TRUE(holder.execute_batch("CREATE TABLE t (x)"));
    auto writer = open_file(path);
    ASSERT_TRUE(writer.set_busy_handler(&give_up));
    auto held = Transaction::begin_immediate(holder);
    ASSERT_TRUE(held);
    auto mine = Transaction::begin_immediate(writer);
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().primary_code(), result_busy);
    EXPECT_EQ(mine.error().message, "database is locked");
}

}  // namespace
}  // namespace quorvane::sqlite
