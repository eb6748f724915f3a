#include <quorvane/store/content_cache_staging.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/statements.hpp>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvane::store::content_cache {

namespace {

constexpr std::string_view insert_staging_sql = "INSERT INTO cache_staging VALUES(?1,?2,unixepoch())";
constexpr std::string_view delete_staging_sql = "DELETE FROM cache_staging WHERE id=?1";
constexpr std::string_view release_sql = "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0";
constexpr std::string_view count_sql = "SELECT count(*) FROM cache_staging";
constexpr std::string_view release_all_sql =
    "UPDATE blobs SET refcount=refcount-(SELECT count(*) FROM cache_staging s WHERE s.hash=blobs.hash) "
    "WHERE hash IN(SELECT hash FROM cache_staging)";
constexpr std::string_view delete_all_sql = "DELETE FROM cache_staging";

// Runs `sql` with the text `id` as ?1 and returns the rows it changed.
std::expected<std::int64_t, StoreError> delete_staging_row(sqlite::Connection& connection,
                                                           const std::string& id) {
    auto statement = connection.prepare(delete_staging_sql);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    if (auto bound = statement->bind(1, id); !bound)
        return std::unexpected(StoreError(std::move(bound.error())));
    if (auto done = statement->execute(); !done) return std::unexpected(StoreError(std::move(done.error())));
    return connection.changes();
}

// The drop of a guard: gives the reservation back in its own write. True when the write committed.
bool release_reservation(const Store& store, const std::string& id, const contracts::Fingerprint& hash) {
    auto connection = store.write_connection();
    if (!connection) return false;
    auto transaction = sqlite::Transaction::begin_immediate(**connection);
    if (!transaction) return false;
    auto deleted = delete_staging_row(**connection, id);
    if (!deleted) return false;
    // No row: a committed transaction consumed it, or the opening's recovery released it already.
    if (*deleted == 1) {
        auto release = (*connection)->prepare(release_sql);
        if (!release) return false;
        if (!release->bind(1, sqlite::Blob{std::span<const std::uint8_t>(hash.bytes)})) return false;
        if (!release->execute()) return false;
    }
    return transaction->commit().has_value();
}

}  // namespace

StagingLock::~StagingLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, StoreError> StagingLock::lock() {
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(StoreError::last_os_error(std::string(staging_lock_name)));
    }
    return {};
}

std::expected<bool, StoreError> StagingLock::try_lock() {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(StoreError::last_os_error(std::string(staging_lock_name)));
    }
    return true;
}

std::expected<StagingLock, StoreError> open_staging_lock(const std::filesystem::path& profile_dir) {
    const auto path = profile_dir / staging_lock_name;
    // Never truncated: the file only carries the lock, and another process may hold it right now.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(StoreError::last_os_error(path.string()));
    return StagingLock(fd);
}

std::expected<std::string, StoreError> stage_blob(sqlite::Connection& connection,
                                                  const contracts::Fingerprint& address,
                                                  std::uint64_t byte_count) {
    if (auto retained = blobs::retain_blob_row(connection, address, byte_count); !retained) {
        return std::unexpected(std::move(retained.error()));
    }
    auto id = new_staging_id(connection);
    if (!id) return id;
    auto insert = connection.prepare(insert_staging_sql);
    if (!insert) return std::unexpected(StoreError(std::move(insert.error())));
    if (auto bound = insert->bind(1, *id); !bound)
        return std::unexpected(StoreError(std::move(bound.error())));
    if (auto bound = insert->bind(2, sqlite::Blob{std::span<const std::uint8_t>(address.bytes)}); !bound) {
        return std::unexpected(StoreError(std::move(bound.error())));
    }
    if (auto done = insert->execute(); !done) return std::unexpected(StoreError(std::move(done.error())));
    return id;
}

CacheBlob::~CacheBlob() {
    auto id = std::exchange(id_, std::nullopt);
    if (!id) return;
    // Failures are swallowed: the row then stays, and the next opening's recovery releases it.
    if (!release_reservation(store_, *id, hash_)) return;
    auto& lock = store_.blob_lock();
    if (lock.held_by_this_thread()) {
        // The owner is still inside its blob-lock scope (a failed file write returns from there), and
        // collection takes that lock: it runs as soon as the owner lets the lock go.
        lock.after_unlock([store = store_] { (void)blobs::collect_blobs(store); });
        return;
    }
    (void)blobs::collect_blobs(store_);
}

std::expected<void, StoreError> CacheBlob::consume(sqlite::Connection& connection) const {
    if (!id_) return std::unexpected(StoreError::conflict(reservation_already_consumed));
    auto deleted = delete_staging_row(connection, *id_);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted != 1) return std::unexpected(StoreError::conflict(reservation_unavailable));
    return {};
}

std::expected<std::uint64_t, StoreError> recover_staging(sqlite::Connection& connection,
                                                         const std::filesystem::path& profile_dir) {
    auto lock = open_staging_lock(profile_dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto locked = lock->try_lock();
    if (!locked) return std::unexpected(std::move(locked.error()));
    // A caching operation is running somewhere: its reservations are live, not left over.
    if (!*locked) return 0;

    auto transaction = sqlite::Transaction::begin_immediate(connection);
    if (!transaction) return std::unexpected(StoreError(std::move(transaction.error())));
    std::int64_t count = 0;
    {
        auto select = connection.prepare(count_sql);
        if (!select) return std::unexpected(StoreError(std::move(select.error())));
        auto row = select->step();
        if (!row) return std::unexpected(StoreError(std::move(row.error())));
        auto value = select->int64(0);
        if (!value) return std::unexpected(StoreError(std::move(value.error())));
        count = *value;
    }
    if (count >= 1) {
        // Every row stands for one reference of its hash, whatever its age.
        if (auto done = connection.execute_batch(release_all_sql); !done) {
            return std::unexpected(StoreError(std::move(done.error())));
        }
        if (auto done = connection.execute_batch(delete_all_sql); !done) {
            return std::unexpected(StoreError(std::move(done.error())));
        }
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(StoreError(std::move(committed.error())));
    }
    return static_cast<std::uint64_t>(count);
}

}  // namespace quorvane::store::content_cache
