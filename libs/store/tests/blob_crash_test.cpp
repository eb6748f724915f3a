// Crash tests: a child process (this test binary run again with a filter that selects only the child's
// test) stops at a chosen point while it writes a blob or stages cache content and is killed with
// SIGKILL there. The next opening must recover: no blob is lost, none is left half-written under its
// name, and the reference counts match the rows again.

#include <quorvane/store/blob.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/blob_file.hpp>
#include <quorvane/store/content_cache_staging.hpp>

#include <quorvane/testing/crash_child.hpp>
#include "blob_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::store {
namespace {

using contracts::Fingerprint;

constexpr const char* point_variable = "QUORVANE_BLOB_CRASH_POINT";
constexpr const char* profile_variable = "QUORVANE_BLOB_CRASH_PROFILE";
constexpr const char* signal_variable = "QUORVANE_BLOB_CRASH_FD";

// The content the child is writing when it dies: large enough that half of it is a real partial file.
std::string crash_content() {
    std::string bytes(256 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31) ^ (i >> 8));
    return bytes;
}

[[noreturn]] void reached(int fd) {
    quorvane::testing::wait_for_the_kill(fd);
}

// Stages `bytes` as a caching operation does (steps 2 and 3) and returns the committed staging id.
std::string stage(const Store& store, const std::string& bytes) {
    auto connection = store.write_connection();
    if (!connection) std::abort();
    auto transaction = sqlite::Transaction::begin_immediate(**connection);
    if (!transaction) std::abort();
    auto id = content_cache::stage_blob(**connection, Fingerprint::sha256(bytes), bytes.size());
    if (!id || !transaction->commit()) std::abort();
    return *id;
}

// The child's side: runs up to `point` and stops there. Any unexpected failure aborts, which the parent
// sees as a child that ended without reaching its point.
void run_to_point(std::string_view point, const std::filesystem::path& profile, int fd) {
    auto opened = Store::open(profile);
    if (!opened) std::abort();
    const Store store = std::move(*opened);
    const auto bytes = crash_content();
    const auto path = blobs::blob_path(store.profile_dir(), Fingerprint::sha256(bytes));

    if (point.starts_with("temporary_")) {
        std::filesystem::create_directories(path.parent_path());
        auto file = blobs::TemporaryFile::create(path.parent_path());
        if (!file) std::abort();
        if (point == "temporary_created") reached(fd);
        if (!file->write_all(std::string_view(bytes).substr(0, bytes.size() / 2))) std::abort();
        if (point == "temporary_half_written") reached(fd);
        if (!file->write_all(std::string_view(bytes).substr(bytes.size() / 2)) || !file->sync()) std::abort();
        reached(fd);  // temporary_synced
    }
    if (point == "file_named_unregistered") {
        auto guard = store.blob_lock().lock();
        if (!guard || !blobs::write_blob_file(store, bytes)) std::abort();
        reached(fd);
    }
    if (point == "registered") {
        if (!blobs::put_blob(store, bytes)) std::abort();
        reached(fd);
    }
    // The caching operation's life, held under the staging lock as its owner holds it.
    auto lock = content_cache::open_staging_lock(store.profile_dir());
    if (!lock || !lock->lock()) std::abort();
    std::optional<BlobLock::Guard> guard;
    if (auto taken = store.blob_lock().lock(); taken) guard.emplace(std::move(*taken));
    const content_cache::CacheBlob blob(store, stage(store, bytes), Fingerprint::sha256(bytes));
    if (point == "staged_without_file") reached(fd);
    if (!blobs::write_blob_file(store, bytes)) std::abort();
    guard.reset();
    if (point == "staged_with_file" || point == "caching_in_progress") reached(fd);
    {
        auto connection = store.write_connection();
        if (!connection) std::abort();
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction || !blob.consume(**connection)) std::abort();
        if (!(*connection)->execute_batch(testing::message_rows_sql(1, "imap", 1, blob.hash().hex())))
            std::abort();
        if (!transaction->commit()) std::abort();
    }
    reached(fd);  // consumed_not_marked
}

TEST(BlobCrashChild, DISABLED_RunToThePoint) {
    const char* point = std::getenv(point_variable);
    const char* profile = std::getenv(profile_variable);
    const char* fd = std::getenv(signal_variable);
    ASSERT_TRUE(point && profile && fd);
    run_to_point(point, profile, std::atoi(fd));
}

// A running child that has reached its point.
class Child : public quorvane::testing::CrashChild {
  public:
    Child(std::string_view point, const std::filesystem::path& profile)
        : CrashChild("BlobCrashChild.DISABLED_RunToThePoint",
                     {point_variable, profile_variable, signal_variable}, point, profile) {}
};

class BlobCrashTest : public testing::BlobStoreTest {
  protected:
    void reopen() {
        store_.reset();
        auto opened = Store::open(profile());
        ASSERT_TRUE(opened) << opened.error().diagnostic();
        store_.emplace(std::move(*opened));
    }

    // Every file under a blob's name holds exactly the content of that name.
    void expect_no_half_written_blob() {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(blobs::blobs_root(profile()))) {
            if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".tmp")) continue;
            EXPECT_EQ(Fingerprint::sha256(testing::file_text(entry.path())).hex(),
                      entry.path().filename().string());
        }
    }
};

TEST_F(BlobCrashTest, NextOpeningRecoversFromAWriterKilledAtEachPoint) {
    const struct {
        const char* point;
        const char* rows_after_reopen;  // "refcount|staging rows" of the content being written; "" no row
        bool file_after_reopen;
        bool named_by_message;
    } cases[] = {
        {"temporary_created", "", false, false}, {"temporary_half_written", "", false, false},
        {"temporary_synced", "", false, false},  {"file_named_unregistered", "", true, false},
        {"registered", "1|0", true, false},      {"staged_without_file", "", false, false},
        {"staged_with_file", "", false, false},  {"consumed_not_marked", "1|0", true, true},
    };
    const auto bytes = crash_content();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const auto committed = put("committed before the crash");
        const auto address = Fingerprint::sha256(bytes);
        store_.reset();
        {
            Child child(c.point, profile());
            ASSERT_TRUE(child.reached());
            EXPECT_TRUE(child.kill());
        }
        reopen();
        expect_no_half_written_blob();
        EXPECT_EQ(query("SELECT b.refcount||'|'||(SELECT count(*) FROM cache_staging) FROM blobs b WHERE "
                        "hex(hash)=upper('" +
                        address.hex() + "')"),
                  c.rows_after_reopen);
        EXPECT_EQ(std::filesystem::exists(blobs::blob_path(profile(), address)), c.file_after_reopen);
        EXPECT_EQ(blobs::read_blob(store(), committed), "committed before the crash");
        if (std::string_view(c.rows_after_reopen) == "1|0" && !c.named_by_message) hold(address, 1);
        check_references();
        // Whatever the crash left, storing the content again works and reads back whole.
        EXPECT_EQ(put(bytes), address);
        EXPECT_EQ(blobs::read_blob(store(), address), bytes);
        check_references();
        for (int i = 0; i < held_[address.hex()]; ++i)
            ASSERT_TRUE(blobs::release_blob(store(), address));
        held_[address.hex()] = 0;
        ASSERT_TRUE(blobs::release_blob(store(), committed));
        held_[committed.hex()] = 0;
        if (c.named_by_message) {
            // The message gives its reference back as the mail-data modules do when a row goes.
            ASSERT_EQ(write_sql("DELETE FROM messages"), "");
            ASSERT_TRUE(blobs::release_blob(store(), address));
        }
        ASSERT_EQ(blobs::collect_blobs(store()), 2u);
    }
}

TEST_F(BlobCrashTest, OpeningWhileAnotherProcessCachesLeavesItsReservation) {
    const auto address = Fingerprint::sha256(crash_content());
    store_.reset();
    Child child("caching_in_progress", profile());
    ASSERT_TRUE(child.reached());
    reopen();
    EXPECT_EQ(query("SELECT count(*) FROM cache_staging"), "1");
    EXPECT_EQ(blob_row(address), "262144|262144|0|1");
    EXPECT_TRUE(child.kill());
    reopen();
    EXPECT_EQ(query("SELECT count(*) FROM cache_staging"), "0");
    EXPECT_EQ(blob_row(address), "");
    EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(profile(), address)));
}

}  // namespace
}  // namespace quorvane::store
