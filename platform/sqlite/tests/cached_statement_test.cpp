#include <quorvane/sqlite/cached_statement.hpp>

#include <quorvane/sqlite/connection.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::sqlite {
namespace {

Connection cache_database() {
    auto connection = Connection::open(":memory:");
    EXPECT_TRUE(connection.has_value());
    EXPECT_TRUE(connection->execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
    EXPECT_TRUE(connection->execute_batch("INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c')"));
    return std::move(*connection);
}

TEST(CachedStatement, PreparesOnceAndComesBackResetWithoutBindings) {
    auto db = cache_database();
    constexpr std::string_view sql = "SELECT v FROM t WHERE k=?1";
    const sqlite3_stmt* first_handle = nullptr;
    {
        auto first = db.prepare_cached(sql);
        ASSERT_TRUE(first) << first.error().message;
        ASSERT_TRUE(first->bind(1, 2));
        auto row = first->step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(first->get<std::string>(0).value(), "b");
        first_handle = first->statement().handle();
        // Left stepped and bound: the loan's end must reset both.
    }
    auto again = db.prepare_cached(sql);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->statement().handle(), first_handle);
    EXPECT_EQ(db.cached_statements(), 1U);
    // The binding of the first use is gone: NULL matches no key.
    auto row = again->step();
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
}

TEST(CachedStatement, SameTextWhileOnLoanGetsAStatementOfItsOwn) {
    auto db = cache_database();
    constexpr std::string_view sql = "SELECT k FROM t WHERE k>=?1 ORDER BY k";
    auto outer = db.prepare_cached(sql);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->bind(1, 1));
    int rows = 0;
    for (;;) {
        auto row = outer->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        ++rows;
        // A nested use of the same text must not reset the outer loop's statement.
        auto inner = db.prepare_cached(sql);
        ASSERT_TRUE(inner);
        EXPECT_NE(inner->statement().handle(), outer->statement().handle());
        ASSERT_TRUE(inner->bind(1, 3));
        auto inner_row = inner->step();
        ASSERT_TRUE(inner_row && *inner_row);
        EXPECT_EQ(inner->get<std::int64_t>(0).value(), 3);
    }
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(db.cached_statements(), 1U);
}

TEST(CachedStatement, AReadLeftUnfinishedEndsWithItsLoan) {
    // An unfinished SELECT stays active until its statement is reset: it holds its read snapshot
    // (in WAL mode no checkpoint passes it) and SQLite refuses to drop a table it reads. A cached
    // statement's loan must end that, as finalising an uncached one does.
    auto db = cache_database();
    {
        auto scan = db.prepare_cached("SELECT k FROM t ORDER BY k");
        ASSERT_TRUE(scan);
        auto row = scan->step();
        ASSERT_TRUE(row && *row);
        EXPECT_FALSE(db.execute_batch("DROP TABLE t"));
    }
    EXPECT_TRUE(db.execute_batch("DROP TABLE t"));
}

TEST(CachedStatement, RefusesTextSqliteCannotPrepareAndCachesNothing) {
    auto db = cache_database();
    EXPECT_FALSE(db.prepare_cached("SELEKT nothing"));
    EXPECT_FALSE(db.prepare_cached(""));
    EXPECT_EQ(db.cached_statements(), 0U);
}

}  // namespace
}  // namespace quorvane::sqlite
