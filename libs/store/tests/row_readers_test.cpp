#include <quorvane/store/row_readers.hpp>

#include <quorvane/sqlite/connection.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

sqlite::Connection memory() {
    auto db = sqlite::Connection::open(":memory:");
    EXPECT_TRUE(db);
    return std::move(*db);
}

TEST(RowReaders, StoreValueTypes) {
    auto db = memory();
    const struct {
        const char* name;
        const char* sql;  // one row, the value in column 1 (column 0 is a filler)
        std::string want;
    } cases[] = {
        {"id of 1", "SELECT 0, 1", "id 1"},
        {"id of 0", "SELECT 0, 0", "Integer 0 out of range at index 1"},
        {"id of -5", "SELECT 0, -5", "Integer -5 out of range at index 1"},
        {"id of NULL", "SELECT 0, NULL AS id", "Invalid column type Null at index: 1, name: id"},
        {"digest of 32 bytes", "SELECT 0, zeroblob(32)",
         "digest 0000000000000000000000000000000000000000000000000000000000000000"},
        {"digest of 31 bytes", "SELECT 0, zeroblob(31)",
         "Conversion error from type at index: 1, a SHA-256 digest needs 32 bytes, found 31"},
        {"digest of text", "SELECT 0, 'x' AS h", "Invalid column type Text at index: 1, name: h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = db.prepare(c.sql);
        ASSERT_TRUE(row);
        ASSERT_EQ(row->step(), true);
        std::string got;
        if (std::string_view(c.name).starts_with("id")) {
            auto id = local_id(*row, 1);
            got = id ? "id " + id->to_string() : id.error().message;
        } else {
            auto digest = fingerprint(*row, 1);
            got = digest ? "digest " + digest->hex() : digest.error().message;
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(RowReaders, FirstFailingRowEndsTheRead) {
    auto db = memory();
    ASSERT_TRUE(
        db.execute_batch("CREATE TABLE c (id INTEGER, remote_id TEXT); "
                         "INSERT INTO c VALUES (1,'a'),(0,'b'),(3,'c');"));
    auto select = db.prepare("SELECT id,remote_id FROM c ORDER BY rowid");
    ASSERT_TRUE(select);
    auto read = read_rows(
        *select, [](const sqlite::Statement& row) -> std::expected<contracts::RemoteRef, sqlite::Error> {
            auto id = local_id(row, 0);
            if (!id) return std::unexpected(id.error());
            return remote_ref(row, *id, 1, 1);
        });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Integer 0 out of range at index 0");

    auto all = db.prepare("SELECT id FROM c WHERE id>0 ORDER BY id");
    ASSERT_TRUE(all);
    auto ids = read_rows(*all, [](const sqlite::Statement& row) { return local_id(row, 0); });
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), 2u);
    EXPECT_EQ(ids->back().value(), 3);
}

TEST(RowReaders, CollectLocalIds) {
    auto ids = collect_local_ids({3, 1, 2});
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 3u);
    EXPECT_EQ(ids->front().value(), 1);
    auto refused = collect_local_ids({0, 5});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), StoreError::invalid("ID must be a positive SQLite row ID"));
}

TEST(RowReaders, SearchTerms) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"two words", "say \"hi\"", {"\"say\"", "\"\"\"hi\"\"\""}},
        {"only white space", " \t\r\n\u00a0\u3000", {}},
        {"a lone double quote", "\"", {"\"\"\"\""}},
        {"unicode spaces split", "a\u2003b\u205fc", {"\"a\"", "\"b\"", "\"c\""}},
        {"accented letters stay", "caf\u00e9  na\u00efve", {"\"caf\u00e9\"", "\"na\u00efve\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search_terms(c.text), c.want);
    }
}

}  // namespace
}  // namespace quorvane::store
