#include <quorvane/store/store.hpp>

#include <quorvane/store/connection_settings.hpp>
#include <quorvane/text/sha256.hpp>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/file.h>
#include <sys/stat.h>

namespace quorvane::store::store_test {
namespace {

using testing::open_database;
using testing::rows_of;
using testing::Sqlite3Shell;
using testing::TempDir;

contracts::LocalId id(std::int64_t value) {
    return *contracts::LocalId::from_row_id(value);
}

Store open_store(const std::filesystem::path& dir) {
    auto store = Store::open(dir);
    EXPECT_TRUE(store) << store.error().diagnostic();
    return std::move(*store);
}

std::string read_rows(const Store& store, std::string_view sql) {
    auto connection = store.read_connection();
    EXPECT_TRUE(connection) << connection.error().diagnostic();
    return rows_of(**connection, sql);
}

// One settings row, written as a store write that announces it.
std::expected<int, StoreError> put_setting(const Store& store, std::string key, std::string value) {
    return store.write([&](sqlite::Connection& connection) -> std::expected<Written<int>, StoreError> {
        auto upsert = connection.prepare(
            "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
            "value_json=excluded.value_json");
        if (!upsert) return std::unexpected(std::move(upsert.error()));
        (void)upsert->bind(1, key);
        (void)upsert->bind(2, value);
        if (auto done = upsert->execute(); !done) return std::unexpected(std::move(done.error()));
        return Written<int>{1, {StoreChange{.ids = {id(1)}, .account_id = id(1)}}};
    });
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(StoreOpen, ProfileFolderIsOwnerOnly) {
    TempDir dir;
    const struct {
        const char* name;
        std::filesystem::path folder;
        bool create_first;
    } cases[] = {
        {"missing folder and parents", dir.path() / "a" / "b" / "profile", false},
        {"existing folder with wider rights", dir.path() / "wide", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.create_first) {
            std::filesystem::create_directories(c.folder);
            ::chmod(c.folder.c_str(), 0755);
        }
        auto store = open_store(c.folder);
        EXPECT_EQ(mode_of(c.folder), 0700u);
        EXPECT_TRUE(std::filesystem::exists(c.folder / "database-startup.lock"));
        EXPECT_EQ(store.profile_dir(), std::filesystem::canonical(c.folder));
    }
}

TEST(StoreOpen, ConnectionsArePreparedAsConfigured) {
    TempDir dir;
    auto store = open_store(dir.path());
    const std::string pragmas =
        "SELECT (SELECT journal_mode FROM pragma_journal_mode), (SELECT foreign_keys FROM "
        "pragma_foreign_keys), "
        "(SELECT synchronous FROM pragma_synchronous), (SELECT query_only FROM pragma_query_only)";
    {
        auto writer = store.write_connection();
        ASSERT_TRUE(writer);
        EXPECT_EQ(rows_of(**writer, pragmas), "wal|1|2|0");
    }
    EXPECT_EQ(read_rows(store, pragmas), "wal|1|2|1");
}

TEST(StoreConnections, ReadConnectionRefusesWritesAndIsMadeQueryOnlyOnEveryLoan) {
    TempDir dir;
    auto store = open_store(dir.path());
    {
        auto reader = store.read_connection();
        ASSERT_TRUE(reader);
        auto written = (*reader)->execute_batch("INSERT INTO settings VALUES ('k','1')");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().primary_code(), sqlite::result_readonly);
        EXPECT_EQ(written.error().message, "attempt to write a readonly database");
        ASSERT_TRUE(set_query_only(**reader, false));
    }
    EXPECT_EQ(read_rows(store, "PRAGMA query_only"), "1");
}

TEST(StoreConnections, NinthReaderWaitsForAReturnedConnection) {
    TempDir dir;
    auto store = open_store(dir.path());
    std::vector<sqlite::Loan> readers;
    for (int i = 0; i < 8; ++i) {
        auto reader = store.read_connection();
        ASSERT_TRUE(reader);
        readers.push_back(std::move(*reader));
    }
    EXPECT_EQ(store.read_pool_live_count(), 8u);
    auto ninth = std::async(std::launch::async, [&] { return store.read_connection().has_value(); });
    readers.pop_back();
    EXPECT_TRUE(ninth.get());
    EXPECT_EQ(store.read_pool_live_count(), 8u);
}

TEST(StoreConnections, ProfileNamespaceIsTheDigestOfTheCanonicalFolder) {
    TempDir dir;
    const auto real = dir.path() / "real";
    const auto link = dir.path() / "link";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, link);
    auto through_link = open_store(link);
    auto direct = open_store(real);
    const auto canonical = std::filesystem::canonical(real).string();
    EXPECT_EQ(through_link.profile_namespace(), direct.profile_namespace());
    EXPECT_EQ(direct.profile_namespace(), contracts::Fingerprint::sha256(std::string_view(canonical)).hex());
}

// The sqlite3 shell holds the write lock in another process; a store write waits in the busy handler
// and goes through once the shell commits.
TEST(StoreWrites, WaitWhileAnotherProcessHoldsTheWriteLock) {
    TempDir dir;
    auto store = open_store(dir.path());
    Sqlite3Shell shell(dir.path() / "quorvane.db");
    shell.send("BEGIN IMMEDIATE;\nINSERT INTO settings VALUES ('shell','1');\nSELECT 'locked';\n");
    ASSERT_NE(shell.read_until("locked").find("locked"), std::string::npos);

    const auto calls_before = busy_handler_calls();
    auto written = std::async(std::launch::async, [&] { return put_setting(store, "store", "2"); });
    while (busy_handler_calls() == calls_before)
        std::this_thread::yield();  // the store write waits
    shell.send("COMMIT;\n");
    EXPECT_EQ(shell.finish(), "locked\n");
    auto result = written.get();
    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_EQ(read_rows(store, "SELECT key,value_json FROM settings ORDER BY key"), "shell|1\nstore|2");
}

TEST(StoreWrites, TwoHandlesOfOneFolderShareTheWriterTurn) {
    TempDir dir;
    auto first = open_store(dir.path());
    auto second = open_store(dir.path());
    auto queue = WriterQueue::for_profile(first.profile_dir());
    ASSERT_TRUE(queue);
    auto held = first.write_connection();
    ASSERT_TRUE(held);
    auto written = std::async(std::launch::async, [&] { return put_setting(second, "second", "1"); });
    while ((*queue)->snapshot().normal_waiting == 0)
        std::this_thread::yield();  // second waits for first
    { auto released = std::move(*held); }
    ASSERT_TRUE(written.get());
    EXPECT_EQ(read_rows(first, "SELECT key FROM settings"), "second");
}

// A deferred foreign key fails at COMMIT; the write is rolled back, publishes nothing, and the
// connection is ready for the next write.
TEST(StoreWrites, FailedCommitRollsBackAndPublishesNothing) {
    TempDir dir;
    auto store = open_store(dir.path());
    auto changes = store.subscribe_changes();
    auto failed = store.write([](sqlite::Connection& connection) -> std::expected<Written<int>, StoreError> {
        if (auto ran = connection.execute_batch("PRAGMA defer_foreign_keys=1; INSERT INTO "
                                                "identities(account_id,email) VALUES (999,'x@example.org');");
            !ran) {
            return std::unexpected(std::move(ran.error()));
        }
        return Written<int>{1, {StoreChange{}}};
    });
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<StoreError::Sql>());
    EXPECT_EQ(failed.error().get_if<StoreError::Sql>()->error.code, 787 /* SQLITE_CONSTRAINT_FOREIGNKEY */);
    EXPECT_EQ(failed.error().message(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(changes.try_recv().error().kind, rt::broadcast::RecvError::empty);
    EXPECT_EQ(read_rows(store, "SELECT count(*) FROM identities"), "0");
    ASSERT_TRUE(put_setting(store, "after", "1"));
}

TEST(StoreWrites, NoticesFollowTheCommitOnly) {
    TempDir dir;
    auto store = open_store(dir.path());
    auto changes = store.subscribe_changes();

    auto failed = store.write([&](sqlite::Connection& connection) -> std::expected<Written<int>, StoreError> {
        EXPECT_TRUE(connection.execute_batch("INSERT INTO settings VALUES ('lost','1')"));
        return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), StoreError::invalid(id_not_positive));
    EXPECT_EQ(changes.try_recv().error().kind, rt::broadcast::RecvError::empty);

    auto committed =
        store.write([&](sqlite::Connection& connection) -> std::expected<Written<int>, StoreError> {
            EXPECT_TRUE(connection.execute_batch("INSERT INTO settings VALUES ('kept','1')"));
            EXPECT_EQ(changes.try_recv().error().kind, rt::broadcast::RecvError::empty);  // not before COMMIT
            return Written<int>{
                7,
                {StoreChange{.ids = {id(3)}, .account_id = id(2), .area = ChangeArea::Accounts},
                 StoreChange{.account_id = id(2), .area = ChangeArea::SetupProfiles}}};
        });
    ASSERT_EQ(committed, 7);
    auto first = changes.try_recv();
    auto second = changes.try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->ids, std::vector<contracts::LocalId>{id(3)});
    EXPECT_EQ(second->area, ChangeArea::SetupProfiles);
    EXPECT_TRUE(second->ids.empty());  // an empty id list is delivered as such
    EXPECT_EQ(read_rows(store, "SELECT key FROM settings"), "kept");
}

TEST(StoreChanges, LaggingReceiverMissesTheOldestNotices) {
    TempDir dir;
    auto store = open_store(dir.path());
    store.notify_change(StoreChange{});  // nobody listens yet: dropped
    auto changes = store.subscribe_changes();
    for (std::int64_t i = 1; i <= 300; ++i)
        store.notify_change(StoreChange{.ids = {id(i)}});
    auto lagged = changes.try_recv();
    ASSERT_FALSE(lagged);
    EXPECT_EQ(lagged.error(), (rt::broadcast::RecvError{rt::broadcast::RecvError::lagged, 44}));
    for (std::int64_t i = 45; i <= 300; ++i) {
        auto notice = changes.try_recv();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->ids.front(), id(i));
    }
    EXPECT_EQ(changes.try_recv().error().kind, rt::broadcast::RecvError::empty);
}

// True once the kernel lists a process or descriptor waiting for a flock on `file`.
bool someone_waits_for_lock_on(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return false;
    std::ifstream locks("/proc/locks");
    const auto inode = ":" + std::to_string(info.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

TEST(StoreOpen, WaitsForTheStartupLockHeldElsewhere) {
    TempDir dir;
    const auto lock_path = dir.path() / "database-startup.lock";
    { std::ofstream create(lock_path); }
    // A descriptor of its own: flock excludes other open file descriptions, also within one process.
    const int held = ::open(lock_path.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto opening = std::async(std::launch::async, [&] { return Store::open(dir.path()); });
    while (!someone_waits_for_lock_on(lock_path))
        std::this_thread::yield();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quorvane.db"));  // nothing done behind the lock
    ::close(held);
    auto store = opening.get();
    ASSERT_TRUE(store) << store.error().diagnostic();
    EXPECT_EQ(read_rows(*store, "SELECT version FROM schema_version"), "25");
}

TEST(StoreOpen, InterruptedSynchronisationIsRecountedAndItsMarkerDropped) {
    TempDir dir;
    { auto first = open_store(dir.path()); }
    {
        auto connection = open_database(dir.path() / "quorvane.db");
        ASSERT_TRUE(connection.execute_batch(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
            "(7,'imap','a','a','#1','{}',0),(8,'imap','b','b','#1','{}',0);"
            "INSERT INTO folders(id,account_id,name,full_path,total_count,unread_count) VALUES "
            "(70,7,'A','A',99,99),(80,8,'B','B',99,99);"
            "INSERT INTO messages(account_id,folder_id,received_at,from_json,seen) VALUES "
            "(7,70,1,'[]',0),(7,70,1,'[]',1),(8,80,1,'[]',0);"
            "INSERT INTO settings VALUES "
            "('internal.sync_staging.7','true'),('internal.sync_staging.9','true');"));
    }
    auto store = open_store(dir.path());
    EXPECT_EQ(read_rows(store, "SELECT id,total_count,unread_count FROM folders ORDER BY id"),
              "70|2|1\n80|99|99");
    EXPECT_EQ(read_rows(store, "SELECT key FROM settings ORDER BY key"), "internal.sync_staging.9");
}

}  // namespace
}  // namespace quorvane::store::store_test
