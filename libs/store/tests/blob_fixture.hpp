#pragma once
// Helpers of the blob and content-cache tests: an opened store in a private profile folder, a ledger of
// the references the test holds itself, and the reference-count check that every blob test ends with.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/store.hpp>

#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace quorvane::store::testing {

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string hex_of(const sqlite::Bytes& bytes) {
    contracts::Fingerprint f;
    if (bytes.size() != f.bytes.size()) return "<" + std::to_string(bytes.size()) + " bytes>";
    std::copy(bytes.begin(), bytes.end(), f.bytes.begin());
    return f.hex();
}

// The rows that name a blob and so each hold one reference of it, in the tables these tests write.
// References the test itself took (put_blob with no row) are kept in the ledger instead.
inline constexpr std::string_view naming_rows_sql =
    "SELECT count(*) FROM ("
    " SELECT blob_hash AS h FROM messages WHERE blob_hash IS NOT NULL"
    " UNION ALL SELECT image_blob_hash FROM message_images"
    " UNION ALL SELECT hash FROM cache_staging"
    ") WHERE h=?1";

class BlobStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = Store::open(profile());
        ASSERT_TRUE(opened) << opened.error().diagnostic();
        store_.emplace(std::move(*opened));
    }

    // The reference-count invariant after every test: each blob's count equals the rows naming it plus
    // the references the test holds, and each referenced blob's file holds exactly its content.
    void TearDown() override {
        if (!store_) return;
        check_references();
    }

    void check_references() {
        auto connection = store_->read_connection();
        ASSERT_TRUE(connection);
        auto blobs = (*connection)->prepare("SELECT hash,refcount FROM blobs ORDER BY hash");
        ASSERT_TRUE(blobs);
        std::map<std::string, std::int64_t> counted;
        while (*blobs->step()) {
            const auto hash = *blobs->bytes(0);
            auto naming = (*connection)->prepare(naming_rows_sql);
            ASSERT_TRUE(naming);
            ASSERT_TRUE(naming->bind(1, sqlite::Blob{hash}));
            ASSERT_TRUE(*naming->step());
            const auto hex = hex_of(hash);
            const auto held = held_.contains(hex) ? held_.at(hex) : 0;
            EXPECT_EQ(*blobs->int64(1), *naming->int64(0) + held) << "references of " << hex;
            counted[hex] = *blobs->int64(1);
            if (*blobs->int64(1) > 0 && hash.size() == 32) {
                contracts::Fingerprint f;
                std::copy(hash.begin(), hash.end(), f.bytes.begin());
                EXPECT_TRUE(blobs::read_blob(*store_, f)) << "file of referenced blob " << hex;
            }
        }
        for (const auto& [hex, count] : held_) {
            if (count > 0) {
                EXPECT_TRUE(counted.contains(hex)) << "held blob without a row: " << hex;
            }
        }
    }

    // Each blob's count equals the rows that `naming_rows` finds naming it (by lower-case hexadecimal
    // digest) plus the references the test holds.
    template <class NamingRows>
    void expect_counts_named_by(NamingRows naming_rows) {
        auto connection = store_->read_connection();
        ASSERT_TRUE(connection);
        auto named = naming_rows(**connection);
        auto blobs = (*connection)->prepare("SELECT hash,refcount FROM blobs");
        ASSERT_TRUE(blobs);
        while (*blobs->step()) {
            const auto hex = hex_of(*blobs->bytes(0));
            const auto held = held_.contains(hex) ? held_.at(hex) : 0;
            EXPECT_EQ(*blobs->int64(1), named[hex] + held) << "references of blob " << hex;
        }
    }

    [[nodiscard]] std::filesystem::path profile() const { return dir_.path() / "profile"; }
    [[nodiscard]] const Store& store() const { return *store_; }

    // put_blob, counted as a reference the test holds.
    contracts::Fingerprint put(std::string_view bytes) {
        auto address = blobs::put_blob(*store_, bytes);
        EXPECT_TRUE(address) << address.error().diagnostic();
        if (!address) return {};
        ++held_[address->hex()];
        return *address;
    }
    void hold(const contracts::Fingerprint& f, std::int64_t change) { held_[f.hex()] += change; }

    // A statement on the write connection (own turn); "error: ..." on failure, else "".
    std::string write_sql(std::string_view sql) {
        auto connection = store_->write_connection();
        if (!connection) return "error: " + connection.error().message();
        auto done = (*connection)->execute_batch(sql);
        return done ? std::string() : "error: " + done.error().message;
    }
    std::string query(std::string_view sql) {
        auto connection = store_->read_connection();
        if (!connection) return "error: " + connection.error().message();
        return rows_of(**connection, sql);
    }
    // "size|stored_size|compressed|refcount" of the blob, or "" without a row.
    std::string blob_row(const contracts::Fingerprint& f) {
        return query("SELECT size,stored_size,compressed,refcount FROM blobs WHERE hex(hash)=upper('" +
                     f.hex() + "')");
    }

    TempDir dir_;
    std::optional<Store> store_;
    std::map<std::string, std::int64_t> held_;
};

// An account of kind `kind`, a folder and a message row naming blob `hex` (or no blob when empty).
inline std::string message_rows_sql(int account, std::string_view kind, int message, std::string_view hex) {
    const std::string hash = hex.empty() ? "NULL" : "x'" + std::string(hex) + "'";
    return "INSERT OR IGNORE INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
           "VALUES(" +
           std::to_string(account) + ",'" + std::string(kind) + "','A','a@example.org','#000000','{}',0);" +
           "INSERT OR IGNORE INTO folders(id,account_id,name,full_path) VALUES(" + std::to_string(account) +
           "," + std::to_string(account) + ",'Inbox','Inbox');" +
           "INSERT INTO "
           "messages(id,account_id,folder_id,remote_id,blob_hash,received_at,from_json,body_cached) "
           "VALUES(" +
           std::to_string(message) + "," + std::to_string(account) + "," + std::to_string(account) + ",'r" +
           std::to_string(message) + "'," + hash + ",0,'[]'," + (hex.empty() ? "0" : "1") + ");";
}

}  // namespace quorvane::store::testing
