#include <quorvane/sqlite/blob.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

namespace quorvane::sqlite {

namespace {

// SQLite's BLOB calls count in int; one call moves at most this much, so any size fits.
constexpr std::size_t blob_chunk = 1 << 30;

}  // namespace

std::expected<BlobHandle, Error> BlobHandle::open(Connection& connection, std::string_view table,
                                                  std::string_view column, std::int64_t rowid,
                                                  bool writable) {
    const std::string table_name(table);
    const std::string column_name(column);
    sqlite3_blob* blob = nullptr;
    const int rc = sqlite3_blob_open(connection.handle(), "main", table_name.c_str(), column_name.c_str(),
                                     rowid, writable ? 1 : 0, &blob);
    if (rc != SQLITE_OK) {
        Error error = connection.last_error(rc);
        sqlite3_blob_close(blob);
        return std::unexpected(std::move(error));
    }
    return BlobHandle(blob, &connection);
}

BlobHandle::BlobHandle(BlobHandle&& other) noexcept
    : blob_(std::exchange(other.blob_, nullptr)), connection_(std::exchange(other.connection_, nullptr)) {}

BlobHandle& BlobHandle::operator=(BlobHandle&& other) noexcept {
    if (this != &other) {
        if (blob_ != nullptr) sqlite3_blob_close(blob_);
        blob_ = std::exchange(other.blob_, nullptr);
        connection_ = std::exchange(other.connection_, nullptr);
    }
    return *this;
}

BlobHandle::~BlobHandle() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

std::int64_t BlobHandle::size() const {
    return sqlite3_blob_bytes(blob_);
}

std::expected<void, Error> BlobHandle::read(std::span<std::uint8_t> into, std::int64_t offset) const {
    while (!into.empty()) {
        const std::size_t n = std::min(into.size(), blob_chunk);
        if (offset > INT_MAX) return std::unexpected(connection_->last_error(SQLITE_RANGE));
        const int rc = sqlite3_blob_read(blob_, into.data(), static_cast<int>(n), static_cast<int>(offset));
        if (rc != SQLITE_OK) return std::unexpected(connection_->last_error(rc));
        into = into.subspan(n);
        offset += static_cast<std::int64_t>(n);
    }
    return {};
}

std::expected<void, Error> BlobHandle::write(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), blob_chunk);
        if (offset > INT_MAX) return std::unexpected(connection_->last_error(SQLITE_RANGE));
        const int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(n), static_cast<int>(offset));
        if (rc != SQLITE_OK) return std::unexpected(connection_->last_error(rc));
        bytes = bytes.subspan(n);
        offset += static_cast<std::int64_t>(n);
    }
    return {};
}

}  // namespace quorvane::sqlite
