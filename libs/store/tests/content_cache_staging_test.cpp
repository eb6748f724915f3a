#include <quorvane/store/content_cache_staging.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/store/writer.hpp>

#include "blob_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace quorvane::store {
namespace {

using contracts::Fingerprint;
using testing::file_text;
using testing::write_file;

// Far beyond what the work below takes even under the sanitizers on a loaded machine: reaching it means
// the work is stuck, not slow.
constexpr auto deadlock_deadline = std::chrono::seconds(60);

// Runs `work` on a thread of its own and waits for it no longer than the deadline. A thread stuck on a
// lock cannot be joined or abandoned safely, so a missed deadline reports the failure and ends the
// process at once instead of leaving the test run hanging.
template <class Work>
auto finishing(const char* what, Work work) {
    std::packaged_task<std::invoke_result_t<Work>()> task(std::move(work));
    auto result = task.get_future();
    std::thread thread(std::move(task));
    if (result.wait_for(deadlock_deadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish: deadlocked";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    thread.join();
    return result.get();
}

class StagingTest : public testing::BlobStoreTest {
  protected:
    // Steps 2 to 4 of a reservation's life: the blob staged and committed, then its file written.
    content_cache::CacheBlob reserve(std::string_view bytes) {
        const auto address = Fingerprint::sha256(bytes);
        std::string id;
        {
            auto guard = store().blob_lock().lock();
            EXPECT_TRUE(guard);
            {
                auto connection = store().write_connection();
                EXPECT_TRUE(connection);
                auto transaction = sqlite::Transaction::begin_immediate(**connection);
                EXPECT_TRUE(transaction);
                auto staged = content_cache::stage_blob(**connection, address, bytes.size());
                EXPECT_TRUE(staged) << staged.error().diagnostic();
                id = staged.value_or("");
                EXPECT_TRUE(transaction->commit());
            }
            EXPECT_TRUE(blobs::write_blob_file(store(), bytes));
        }
        return content_cache::CacheBlob(store(), id, address);
    }

    // The final transaction: consume and a message row that names the blob; committed when asked.
    std::optional<StoreError> consume_for_message(const content_cache::CacheBlob& blob, int message,
                                                  bool commit) {
        auto connection = store().write_connection();
        if (!connection) return connection.error();
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction) return StoreError(transaction.error());
        if (auto consumed = blob.consume(**connection); !consumed) return consumed.error();
        if (auto done = (*connection)
                            ->execute_batch(testing::message_rows_sql(1, "imap", message, blob.hash().hex()));
            !done) {
            return StoreError(done.error());
        }
        if (commit) {
            if (auto committed = transaction->commit(); !committed) return StoreError(committed.error());
        } else {
            transaction->rollback();
        }
        return std::nullopt;
    }

    // A caching operation whose blob file write fails, written as its owner writes it: the reservation is
    // built inside the blob lock's scope and the failure returns from there, so the reservation is
    // dropped while the lock is still held. Answers the write's failure.
    std::optional<StoreError> cache_with_failing_write(std::string_view bytes) {
        auto staging = content_cache::open_staging_lock(store().profile_dir());
        if (!staging) return staging.error();
        if (auto locked = staging->lock(); !locked) return locked.error();
        auto guard = store().blob_lock().lock();
        if (!guard) return guard.error();
        const auto address = Fingerprint::sha256(bytes);
        std::string id;
        {
            auto connection = store().write_connection();
            if (!connection) return connection.error();
            auto transaction = sqlite::Transaction::begin_immediate(**connection);
            if (!transaction) return StoreError(transaction.error());
            auto staged = content_cache::stage_blob(**connection, address, bytes.size());
            if (!staged) return staged.error();
            if (auto committed = transaction->commit(); !committed) return StoreError(committed.error());
            id = std::move(*staged);
        }
        const content_cache::CacheBlob reservation(store(), id, address);
        auto written = blobs::write_blob_file(store(), bytes);
        if (!written) return written.error();
        return std::nullopt;
    }

    std::uint64_t writer_tickets() {
        auto queue = WriterQueue::for_profile(store().profile_dir());
        return queue ? (*queue)->snapshot().next_ticket : 0;
    }

    std::uint64_t recover() {
        auto connection = testing::open_database(store().profile_dir() / "quorvane.db");
        auto released = content_cache::recover_staging(connection, store().profile_dir());
        EXPECT_TRUE(released) << released.error().diagnostic();
        return released.value_or(0);
    }
};

TEST_F(StagingTest, SettledReservationIsLeftAloneWhenDropped) {
    std::uint64_t tickets = 0;
    {
        auto blob = reserve("settled body");
        EXPECT_EQ(consume_for_message(blob, 1, true), std::nullopt);
        blob.mark_consumed();
        EXPECT_EQ(blob.id(), std::nullopt);
        tickets = writer_tickets();
    }
    EXPECT_EQ(writer_tickets(), tickets);  // dropping took no writer turn
    EXPECT_EQ(query("SELECT count(*) FROM cache_staging"), "0");
    EXPECT_EQ(query("SELECT refcount FROM blobs"), "1");
}

TEST_F(StagingTest, ReservationConsumedInARolledBackTransactionIsReleasedByItsDrop) {
    const auto address = Fingerprint::sha256(std::string_view("abandoned body"));
    {
        auto blob = reserve("abandoned body");
        EXPECT_EQ(consume_for_message(blob, 1, false), std::nullopt);
        EXPECT_EQ(query("SELECT count(*) FROM cache_staging"), "1");
        EXPECT_EQ(query("SELECT refcount FROM blobs"), "1");
    }
    EXPECT_EQ(query("SELECT count(*) FROM cache_staging"), "0");
    // The drop gave the reference back and collected: nothing else referred to the blob.
    EXPECT_EQ(blob_row(address), "");
    EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(store().profile_dir(), address)));
}

TEST_F(StagingTest, FailedBlobWriteReturningInsideTheBlobLockReleasesItsReservation) {
    const std::string bytes = "body whose file cannot be written";
    const auto address = Fingerprint::sha256(bytes);
    // The fault: the blob's address already holds other content, so the write refuses to trust it.
    const auto path = blobs::blob_path(store().profile_dir(), address);
    write_file(path, "not the body");

    const auto failure =
        finishing("a failed caching operation", [&] { return cache_with_failing_write(bytes); });
    EXPECT_EQ(failure, StoreError::conflict(blobs::content_does_not_match_address));

    // The reservation was given back, and collection ran once the lock was let go: the blob's row and
    // the file that squatted its address are gone.
    EXPECT_EQ(query("SELECT count(*) FROM cache_staging"), "0");
    EXPECT_EQ(blob_row(address), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    // The lock is free and sound: the same content is stored normally afterwards.
    finishing("storing the content again", [&] { put(bytes); });
    EXPECT_EQ(blob_row(address), "33|33|0|1");
}

TEST_F(StagingTest, ConsumeRefusesAReservationItCannotHandOver) {
    auto blob = reserve("consumed twice");
    ASSERT_EQ(consume_for_message(blob, 1, true), std::nullopt);
    const struct {
        const char* name;
        bool mark_first;
        std::string_view want;
    } cases[] = {
        {"row_already_gone", false, "Cache reservation unavailable"},
        {"marked_consumed", true, "Cache reservation already consumed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mark_first) blob.mark_consumed();
        auto connection = store().write_connection();
        ASSERT_TRUE(connection);
        auto consumed = blob.consume(**connection);
        ASSERT_FALSE(consumed);
        EXPECT_EQ(consumed.error(), StoreError::conflict(c.want));
    }
}

TEST_F(StagingTest, RecoveryReleasesEveryLeftoverRowWhenTheLockIsFree) {
    const struct {
        const char* name;
        int rows_of_one_blob;
        bool lock_held_elsewhere;
        std::uint64_t want_released;
        const char* want_rows_after;
    } cases[] = {
        {"nothing_staged", 0, false, 0, "0"},
        {"one_row", 1, false, 1, "0"},
        {"two_rows_of_one_blob", 2, false, 2, "0"},
        {"caching_in_progress", 2, true, 0, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = std::string("staged by ") + c.name;
        const auto address = Fingerprint::sha256(bytes);
        const auto held_before = put(bytes);  // a reference that must survive the recovery
        for (int i = 0; i < c.rows_of_one_blob; ++i) {
            // A reservation whose owner died: staged and committed, never guarded.
            auto connection = store().write_connection();
            ASSERT_TRUE(connection);
            ASSERT_TRUE(content_cache::stage_blob(**connection, address, bytes.size()));
        }
        std::optional<content_cache::StagingLock> other;
        if (c.lock_held_elsewhere) {
            auto lock = content_cache::open_staging_lock(store().profile_dir());
            ASSERT_TRUE(lock);
            ASSERT_TRUE(lock->lock());
            other.emplace(std::move(*lock));
        }
        EXPECT_EQ(recover(), c.want_released);
        EXPECT_EQ(query("SELECT count(*) FROM cache_staging"), c.want_rows_after);
        EXPECT_EQ(query("SELECT refcount FROM blobs WHERE hex(hash)=upper('" + held_before.hex() + "')"),
                  c.lock_held_elsewhere ? std::to_string(1 + c.rows_of_one_blob) : "1");
        other.reset();
        recover();
    }
}

TEST_F(StagingTest, OpeningReleasesLeftoverReservationsAndCollectsTheirBlobs) {
    const std::string bytes = "left by a crash";
    const auto address = Fingerprint::sha256(bytes);
    for (int i = 0; i < 2; ++i) {
        auto connection = store().write_connection();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(content_cache::stage_blob(**connection, address, bytes.size()));
    }
    ASSERT_TRUE(blobs::write_blob_file(store(), bytes));
    EXPECT_EQ(blob_row(address), "15|15|0|2");
    auto reopened = Store::open(profile());
    ASSERT_TRUE(reopened) << reopened.error().diagnostic();
    EXPECT_EQ(query("SELECT count(*) FROM cache_staging"), "0");
    EXPECT_EQ(blob_row(address), "");
    EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(store().profile_dir(), address)));
}

TEST_F(StagingTest, StagingLockFileIsPrivateAndNeverTruncated) {
    const auto path = store().profile_dir() / "content-staging.lock";
    write_file(path, "kept");
    ::chmod(path.c_str(), 0600);
    {
        auto lock = content_cache::open_staging_lock(store().profile_dir());
        ASSERT_TRUE(lock);
        ASSERT_TRUE(lock->lock());
        auto second = content_cache::open_staging_lock(store().profile_dir());
        ASSERT_TRUE(second);
        EXPECT_EQ(second->try_lock(), false);  // separate opens exclude each other in one process too
    }
    EXPECT_EQ(file_text(path), "kept");
    std::filesystem::remove(path);
    auto created = content_cache::open_staging_lock(store().profile_dir());
    ASSERT_TRUE(created);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
    EXPECT_EQ(created->try_lock(), true);
}

}  // namespace
}  // namespace quorvane::store
