#include <quorvane/sqlite/connection.hpp>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <string>

namespace quorvane::sqlite {
namespace {

using testing::TempDir;

TEST(Connection, OpenFlags) {
    TempDir dir;
    const struct {
        const char* name;
        OpenFlags flags;
        int want_code;  // 0: opens
    } cases[] = {
        {"create", OpenFlags{}, 0},
        {"missing without create", OpenFlags{.create = false}, 14 /* SQLITE_CANTOPEN */},
        {"missing read-only", OpenFlags{.read_only = true}, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.file(c.name);
        auto connection = Connection::open(path, c.flags);
        EXPECT_EQ(connection ? 0 : connection.error().primary_code(), c.want_code);
    }
}

TEST(Connection, ReadOnlyConnectionRefusesWrites) {
    TempDir dir;
    const auto path = dir.file("db");
    {
        auto writer = Connection::open(path);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->execute_batch("CREATE TABLE t (x)"));
    }
    auto reader = Connection::open(path, OpenFlags{.read_only = true});
    ASSERT_TRUE(reader);
    auto written = reader->execute_batch("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().primary_code(), result_readonly);
    EXPECT_EQ(written.error().message, "attempt to write a readonly database");
}

TEST(Connection, PathWithNulIsRefused) {
    auto connection = Connection::open(std::string("a\0b", 3));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message, "path contains a NUL byte");
}

TEST(Connection, BatchStopsAtFirstFailureAndKeepsEarlierStatements) {
    auto db = Connection::open(":memory:");
    ASSERT_TRUE(db);
    auto ran = db->execute_batch(
        "CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); INSERT INTO t VALUES "
        "(2);");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, 2067 /* SQLITE_CONSTRAINT_UNIQUE */);
    EXPECT_EQ(ran.error().message, "UNIQUE constraint failed: t.x");
    auto count = db->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count);
    ASSERT_EQ(count->step(), true);
    EXPECT_EQ(count->int64(0), 1);
}

TEST(Connection, PragmaAndTransactionState) {
    auto db = Connection::open(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_pragma("user_version", 7));
    auto version = db->prepare("PRAGMA user_version");
    ASSERT_TRUE(version);
    ASSERT_EQ(version->step(), true);
    EXPECT_EQ(version->int64(0), 7);
    EXPECT_FALSE(db->in_transaction());
    ASSERT_TRUE(db->execute_batch("BEGIN"));
    EXPECT_TRUE(db->in_transaction());
    ASSERT_TRUE(db->execute_batch("ROLLBACK"));
    EXPECT_FALSE(db->in_transaction());
}

}  // namespace
}  // namespace quorvane::sqlite
