#include <quorvane/store/blob.hpp>

#include <quorvane/store/blob_file.hpp>

#include "blob_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace quorvane::store {
namespace {

using contracts::Fingerprint;
using testing::BlobStoreTest;
using testing::file_text;
using testing::write_file;

constexpr std::string_view empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(BlobPath, NestsTwoFoldersOfTheAddressBelowBlobs) {
    const auto address = Fingerprint::sha256(std::string_view(""));
    EXPECT_EQ(blobs::blob_path("/p", address),
              std::filesystem::path("/p/blobs/e3/b0") / std::string(empty_digest));
}

TEST_F(BlobStoreTest, PutStoresEachContentAsItsOwnVerifiedFile) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "Subject: hi\r\n\r\nbody\r\n"},
        {"every_byte_value",
         [] {
             std::string s;
             for (int i = 0; i < 256 * 1024; ++i)
                 s.push_back(static_cast<char>(i * 7));
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto address = put(c.bytes);
        EXPECT_EQ(address, Fingerprint::sha256(c.bytes));
        const auto path = blobs::blob_path(store().profile_dir(), address);
        EXPECT_EQ(file_text(path), c.bytes);
        EXPECT_EQ(mode_of(path) & 0077, 0u);
        EXPECT_EQ(blob_row(address),
                  std::to_string(c.bytes.size()) + "|" + std::to_string(c.bytes.size()) + "|0|1");
        auto read = blobs::read_blob(store(), address);
        ASSERT_TRUE(read) << read.error().diagnostic();
        EXPECT_EQ(*read, c.bytes);
    }
    EXPECT_EQ(put("").hex(), empty_digest);
}

TEST_F(BlobStoreTest, SecondPutOfKnownContentOnlyCountsAReference) {
    const auto first = put("same bytes");
    ASSERT_EQ(write_sql("UPDATE blobs SET created_at=7"), "");
    const auto second = put("same bytes");
    EXPECT_EQ(first, second);
    EXPECT_EQ(query("SELECT size,refcount,created_at FROM blobs"), "10|2|7");
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(blobs::blobs_root(store().profile_dir())))
        if (entry.is_regular_file()) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector{blobs::blob_path(store().profile_dir(), first)});
}

TEST_F(BlobStoreTest, PlantedFileWithOtherContentIsRefusedAndLeftAlone) {
    const std::string bytes = "the real content";
    const auto path = blobs::blob_path(store().profile_dir(), Fingerprint::sha256(bytes));
    write_file(path, "something else");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto stored = blobs::put_blob(store(), bytes);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), StoreError::conflict("Blob content does not match address"));
    }
    EXPECT_EQ(file_text(path), "something else");
    EXPECT_EQ(query("SELECT count(*) FROM blobs"), "0");
}

TEST_F(BlobStoreTest, BoundedReadReturnsUpToTheLimitAndRefusesMore) {
    const std::string bytes(1000, 'x');
    const auto address = put(bytes);
    const auto empty = put("");
    const struct {
        const char* name;
        Fingerprint address;
        std::uint64_t limit;
        std::optional<std::size_t> size;  // none: refused
    } cases[] = {
        {"limit_equals_size", address, 1000, 1000},
        {"limit_one_below", address, 999, std::nullopt},
        {"limit_zero", address, 0, std::nullopt},
        {"largest_limit", address, std::numeric_limits<std::uint64_t>::max(), 1000},
        {"empty_blob_limit_zero", empty, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = blobs::read_blob_bounded(store(), c.address, c.limit);
        if (c.size) {
            ASSERT_TRUE(read) << read.error().diagnostic();
            EXPECT_EQ(read->size(), *c.size);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), StoreError::invalid("Resource exceeds size limit"));
        }
    }
}

TEST_F(BlobStoreTest, ReadsCheckTheFileAgainstItsAddress) {
    const auto missing = Fingerprint::sha256(std::string_view("never stored"));
    const auto tampered = put("original");
    write_file(blobs::blob_path(store().profile_dir(), tampered), "tampered");
    const struct {
        const char* name;
        Fingerprint address;
        std::optional<StoreError> want;  // none: an Io failure
    } cases[] = {
        {"missing_file", missing, std::nullopt},
        {"content_changed", tampered, StoreError::conflict("Blob integrity check failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto read :
             {blobs::read_blob(store(), c.address), blobs::read_blob_bounded(store(), c.address, 100)}) {
            ASSERT_FALSE(read);
            if (c.want) {
                EXPECT_EQ(read.error(), *c.want);
            } else {
                ASSERT_TRUE(read.error().is<StoreError::Io>()) << read.error().diagnostic();
                EXPECT_EQ(read.error().get_if<StoreError::Io>()->code, std::errc::no_such_file_or_directory);
            }
        }
    }
    // The tampered blob stays registered; the end-of-test check would read it.
    write_file(blobs::blob_path(store().profile_dir(), tampered), "original");
}

TEST_F(BlobStoreTest, ReleaseNeverTakesACountBelowZero) {
    const auto address = put("released");
    ASSERT_TRUE(blobs::release_blob(store(), address));
    hold(address, -1);
    const struct {
        const char* name;
        Fingerprint address;
    } cases[] = {
        {"count_already_zero", address},
        {"no_row", Fingerprint::sha256(std::string_view("unknown"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto released = blobs::release_blob(store(), c.address);
        ASSERT_FALSE(released);
        EXPECT_EQ(released.error(), StoreError::conflict("Blob is not retained"));
    }
    EXPECT_EQ(blob_row(address), "8|8|0|0");
    EXPECT_TRUE(std::filesystem::exists(blobs::blob_path(store().profile_dir(), address)));
}

TEST_F(BlobStoreTest, ReleaseRefReportsTheRowsItChanged) {
    const auto address = put("counted");
    auto connection = store().write_connection();
    ASSERT_TRUE(connection);
    const auto unknown = Fingerprint::sha256(std::string_view("unknown"));
    EXPECT_EQ(blobs::release_blob_ref(**connection, unknown.bytes), 0u);
    EXPECT_EQ(blobs::release_blob_ref(**connection, address.bytes), 1u);
    EXPECT_EQ(blobs::release_blob_ref(**connection, address.bytes), 0u);
    hold(address, -1);
}

TEST_F(BlobStoreTest, CollectionRemovesEveryUnreferencedBlobAcrossBatches) {
    std::vector<Fingerprint> addresses;
    for (int i = 0; i < 130; ++i) {
        addresses.push_back(put("blob " + std::to_string(i)));
        ASSERT_TRUE(blobs::release_blob(store(), addresses.back()));
        hold(addresses.back(), -1);
    }
    const auto kept = put("kept");
    auto collected = blobs::collect_blobs(store());
    ASSERT_TRUE(collected) << collected.error().diagnostic();
    EXPECT_EQ(*collected, 130u);
    EXPECT_EQ(query("SELECT count(*) FROM blobs"), "1");
    for (const auto& address : addresses)
        EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(store().profile_dir(), address)));
    EXPECT_TRUE(std::filesystem::exists(blobs::blob_path(store().profile_dir(), kept)));
    EXPECT_EQ(blobs::collect_blobs(store()), 0u);
}

TEST_F(BlobStoreTest, CollectionKeepsABlobThatAColumnStillNames) {
    const struct {
        const char* name;
        const char* naming_sql;  // {h}: the blob's hexadecimal address
        const char* unnaming_sql;
    } cases[] = {
        {"message_body", "UPDATE messages SET blob_hash=x'{h}' WHERE id=1",
         "UPDATE messages SET blob_hash=NULL"},
        {"job_item",
         "INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) "
         "VALUES(1,'\"x\"','{}','{}',0,0);"
         "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) VALUES(1,1,'message',1,x'{h}')",
         "DELETE FROM jobs"},
        {"canonical_message_of_image",
         "INSERT INTO message_images VALUES(1,zeroblob(32),x'{h}',x'{h}','image/png',0)",
         "DELETE FROM message_images"},
    };
    ASSERT_EQ(write_sql(testing::message_rows_sql(1, "imap", 1, "")), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto address = put(std::string("named by ") + c.name);
        ASSERT_TRUE(blobs::release_blob(store(), address));
        hold(address, -1);
        const auto substitute = [&](std::string sql) {
            for (auto at = sql.find("{h}"); at != std::string::npos; at = sql.find("{h}"))
                sql.replace(at, 3, address.hex());
            return sql;
        };
        ASSERT_EQ(write_sql(substitute(c.naming_sql)), "");
        // message_images rows hold a reference of their image; this test only wants the naming.
        ASSERT_EQ(write_sql("UPDATE blobs SET refcount=0"), "");
        EXPECT_EQ(blobs::collect_blobs(store()), 0u);
        EXPECT_EQ(blob_row(address), std::to_string(9 + std::string(c.name).size()) + "|" +
                                         std::to_string(9 + std::string(c.name).size()) + "|0|0");
        ASSERT_EQ(write_sql(c.unnaming_sql), "");
        EXPECT_EQ(blobs::collect_blobs(store()), 1u);
        EXPECT_EQ(blob_row(address), "");
    }
}

TEST_F(BlobStoreTest, CollectionOfAFileAlreadyGoneRemovesTheRow) {
    const auto address = put("gone");
    ASSERT_TRUE(blobs::release_blob(store(), address));
    hold(address, -1);
    std::filesystem::remove(blobs::blob_path(store().profile_dir(), address));
    EXPECT_EQ(blobs::collect_blobs(store()), 1u);
    EXPECT_EQ(blob_row(address), "");
}

TEST_F(BlobStoreTest, CollectingACountedCacheBlobLowersTheUsage) {
    const auto counted = put(std::string(300, 'c'));
    const auto other = put(std::string(50, 'o'));
    ASSERT_EQ(write_sql("INSERT INTO mobile_cache_blobs VALUES(x'" + counted.hex() +
                        "');"
                        "INSERT INTO mobile_cache_blobs VALUES(x'" +
                        other.hex() + "')"),
              "");
    EXPECT_EQ(query("SELECT bytes FROM content_usage"), "350");
    ASSERT_TRUE(blobs::release_blob(store(), counted));
    hold(counted, -1);
    EXPECT_EQ(blobs::collect_blobs(store()), 1u);
    EXPECT_EQ(query("SELECT bytes FROM content_usage"), "50");
}

TEST_F(BlobStoreTest, HashOfWrongLengthStopsCollectionAndRollsBack) {
    ASSERT_EQ(
        write_sql(
            "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(zeroblob(31),0,0,0,0)"),
        "");
    auto collected = blobs::collect_blobs(store());
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error(), StoreError::invalid("Blob hash length"));
    EXPECT_EQ(query("SELECT length(hash),refcount FROM blobs"), "31|0");
    ASSERT_EQ(write_sql("DELETE FROM blobs"), "");
}

TEST_F(BlobStoreTest, CollectionLeavesFilesWithoutARowAlone) {
    const auto unregistered = blobs::write_blob_file(store(), "written, never registered");
    ASSERT_TRUE(unregistered);
    const auto folder = blobs::blob_path(store().profile_dir(), *unregistered).parent_path();
    write_file(folder / ".tmpAbC123", "half");
    EXPECT_EQ(blobs::collect_blobs(store()), 0u);
    EXPECT_TRUE(std::filesystem::exists(blobs::blob_path(store().profile_dir(), *unregistered)));
    EXPECT_EQ(file_text(folder / ".tmpAbC123"), "half");
    // Registering later finds the file and verifies it instead of writing it again.
    EXPECT_EQ(put("written, never registered"), *unregistered);
}

TEST_F(BlobStoreTest, ConcurrentPutsOfOneContentShareOneFile) {
    const std::string bytes(64 * 1024, 'z');
    std::vector<std::thread> writers;
    std::vector<std::expected<Fingerprint, StoreError>> results(4, std::unexpected(StoreError::not_found()));
    for (std::size_t i = 0; i < results.size(); ++i)
        writers.emplace_back([&, i] { results[i] = blobs::put_blob(store(), bytes); });
    for (auto& writer : writers)
        writer.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().diagnostic();
        EXPECT_EQ(*result, Fingerprint::sha256(bytes));
    }
    hold(Fingerprint::sha256(bytes), 4);
    EXPECT_EQ(query("SELECT refcount FROM blobs"), "4");
}

TEST_F(BlobStoreTest, HolderFailingByExceptionPoisonsTheBlobLock) {
    try {
        auto guard = store().blob_lock().lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto stored = blobs::put_blob(store(), "after");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), StoreError::conflict("Blob lock poisoned"));
    auto collected = blobs::collect_blobs(store());
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error(), StoreError::conflict("Blob lock poisoned"));
}

TEST(TemporaryFile, IsDeletedUnlessGivenItsNameAndNeverReplacesAFile) {
    testing::TempDir dir;
    const auto target = dir.path() / "target";
    write_file(target, "first");
    std::filesystem::path temporary;
    {
        auto file = blobs::TemporaryFile::create(dir.path());
        ASSERT_TRUE(file);
        temporary = file->path();
        EXPECT_EQ(temporary.filename().string().substr(0, 4), ".tmp");
        EXPECT_EQ(temporary.filename().string().size(), 10u);
        EXPECT_EQ(mode_of(temporary) & 0077, 0u);
        ASSERT_TRUE(file->write_all("second"));
        ASSERT_TRUE(file->sync());
        auto persisted = file->persist(target);
        ASSERT_TRUE(persisted);
        EXPECT_EQ(*persisted, blobs::TemporaryFile::Persisted::already_present);
    }
    EXPECT_EQ(file_text(target), "first");
    EXPECT_FALSE(std::filesystem::exists(temporary));
    {
        auto dropped = blobs::TemporaryFile::create(dir.path());
        ASSERT_TRUE(dropped);
        temporary = dropped->path();
    }
    EXPECT_FALSE(std::filesystem::exists(temporary));
    auto stored = blobs::TemporaryFile::create(dir.path());
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->write_all("third"));
    EXPECT_EQ(stored->persist(dir.path() / "new"), blobs::TemporaryFile::Persisted::stored);
    EXPECT_EQ(file_text(dir.path() / "new"), "third");
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
        2);
}

}  // namespace
}  // namespace quorvane::store
