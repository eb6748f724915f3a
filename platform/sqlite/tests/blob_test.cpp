#include <quorvane/sqlite/blob.hpp>

#include <quorvane/sqlite/connection.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::sqlite {
namespace {

// One row whose value `v` is a zeroblob of `size` bytes, as a writer makes it before filling it.
Connection blob_database(int size) {
    auto connection = Connection::open(":memory:");
    EXPECT_TRUE(connection.has_value());
    EXPECT_TRUE(connection->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)"));
    auto insert = connection->prepare("INSERT INTO t VALUES ('a', zeroblob(?1))");
    EXPECT_TRUE(insert && insert->bind(1, size) && insert->execute());
    return std::move(*connection);
}

std::span<const std::uint8_t> octets(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(BlobHandle, WritesInPlaceAndReadsBackEveryOctet) {
    const std::string bytes("\0\xff\r\nmid\0dle", 11);
    auto db = blob_database(static_cast<int>(bytes.size()));
    {
        auto blob = BlobHandle::open(db, "t", "v", 1, true);
        ASSERT_TRUE(blob) << blob.error().message;
        EXPECT_EQ(blob->size(), static_cast<std::int64_t>(bytes.size()));
        // In two pieces, the second at its offset.
        ASSERT_TRUE(blob->write(octets(bytes.substr(0, 4)), 0));
        ASSERT_TRUE(blob->write(octets(bytes.substr(4)), 4));
    }
    auto read = db.prepare("SELECT v FROM t");
    ASSERT_TRUE(read && read->step().value_or(false));
    EXPECT_EQ(read->blob_string(0).value(), bytes);
    read->reset();

    auto blob = BlobHandle::open(db, "t", "v", 1, false);
    ASSERT_TRUE(blob);
    std::string back(bytes.size() - 3, '?');
    ASSERT_TRUE(blob->read(std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()), 3));
    EXPECT_EQ(back, bytes.substr(3));
}

TEST(BlobHandle, RefusesWhatTheValueCannotTake) {
    auto db = blob_database(4);
    auto blob = BlobHandle::open(db, "t", "v", 1, true);
    ASSERT_TRUE(blob);
    std::array<std::uint8_t, 4> buffer{};
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"write past the end", static_cast<bool>(blob->write(octets("abc"), 2))},
        {"read past the end", static_cast<bool>(blob->read(buffer, 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.ok);
    }
    auto read_only = BlobHandle::open(db, "t", "v", 1, false);
    ASSERT_TRUE(read_only);
    EXPECT_FALSE(read_only->write(octets("x"), 0));
    EXPECT_FALSE(BlobHandle::open(db, "t", "v", 2, false));
    EXPECT_FALSE(BlobHandle::open(db, "t", "nope", 1, false));
}

}  // namespace
}  // namespace quorvane::sqlite
