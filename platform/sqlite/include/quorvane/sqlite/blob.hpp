#pragma once
// A BLOB read or written in place (SQLite's incremental BLOB I/O): the bytes go between the caller's
// buffer and the database pages without the whole value being held once more by SQLite, as a bound
// parameter or a column read is. A handle cannot change a BLOB's size: a write fills a value made
// beforehand (zeroblob(n)). Table and column names must be fixed identifiers of the program.

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/error.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

struct sqlite3_blob;

namespace quorvane::sqlite {

class BlobHandle {
  public:
    // The value of `column` in the row `rowid` of the main database's `table`, open for reading and,
    // when `writable`, for writing.
    [[nodiscard]] static std::expected<BlobHandle, Error> open(Connection& connection, std::string_view table,
                                                               std::string_view column, std::int64_t rowid,
                                                               bool writable);

    BlobHandle(BlobHandle&& other) noexcept;
    BlobHandle& operator=(BlobHandle&& other) noexcept;
    BlobHandle(const BlobHandle&) = delete;
    BlobHandle& operator=(const BlobHandle&) = delete;
    ~BlobHandle();

    [[nodiscard]] std::int64_t size() const;
    // Reads `into.size()` bytes from `offset`; reading past the end fails.
    [[nodiscard]] std::expected<void, Error> read(std::span<std::uint8_t> into, std::int64_t offset) const;
    // Writes `bytes` at `offset`; writing past the end fails.
    [[nodiscard]] std::expected<void, Error> write(std::span<const std::uint8_t> bytes, std::int64_t offset);

  private:
    BlobHandle(sqlite3_blob* blob, Connection* connection) : blob_(blob), connection_(connection) {}
    sqlite3_blob* blob_ = nullptr;
    Connection* connection_ = nullptr;  // for its error texts
};

}  // namespace quorvane::sqlite
