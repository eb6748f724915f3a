/*
 * Stores byte strings as files named by their SHA-256 and counts the references to them in the
 * blobs table. Storing puts the file in place first and then adds a reference; releasing only
 * lowers the count, and collection later removes files and rows that nothing names. Storing and
 * collecting hold the same blob lock, so a file cannot be collected between being written and
 * being counted. Reads go straight to the file and hash the content again before returning it.
 */
#include <quorvane/store/blob.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/blob_file.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::store::blobs {

namespace {

// The first reference inserts the row with a count of 1 and the byte count in both size columns. A
// later one with the same hash only raises the count and leaves the sizes and the creation time
// alone.
constexpr std::string_view retain_sql =
    "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES (?1,?2,?2,1,unixepoch()) "
    "ON CONFLICT(hash) DO UPDATE SET refcount=refcount+1";
// The refcount>0 condition keeps the count from going below zero: a release at zero changes no
// row, which callers see as a change count of 0.
constexpr std::string_view release_sql = "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0";
// A blob goes only when its count is 0 and no column that names blobs still names it: the count alone
// is not trusted, since a row may name a blob whose reference was given back by mistake.
constexpr std::string_view candidates_sql =
    "SELECT hash FROM blobs WHERE refcount=0\n"
    "        AND NOT EXISTS(SELECT 1 FROM messages WHERE blob_hash=blobs.hash)\n"
    "        AND NOT EXISTS(SELECT 1 FROM events WHERE ical_blob_hash=blobs.hash)\n"
    "        AND NOT EXISTS(SELECT 1 FROM contacts WHERE vcard_blob_hash=blobs.hash)\n"
    "        AND NOT EXISTS(SELECT 1 FROM contacts WHERE photo_blob_hash=blobs.hash)\n"
    "        AND NOT EXISTS(SELECT 1 FROM tasks WHERE vtodo_blob_hash=blobs.hash)\n"
    "        AND NOT EXISTS(SELECT 1 FROM job_items WHERE fingerprint=blobs.hash)\n"
    "        AND NOT EXISTS(SELECT 1 FROM message_images WHERE image_blob_hash=blobs.hash)\n"
    "        AND NOT EXISTS(SELECT 1 FROM message_images WHERE message_blob_hash=blobs.hash)\n"
    "        LIMIT 64";
// Run by collect_batch within the same transaction as the candidate query, so the conditions
// checked there still hold for the rows deleted here.
constexpr std::string_view delete_sql = "DELETE FROM blobs WHERE hash=?1";

// The file's whole content; with a limit, Invalid when the file is larger, judged first from its size
// and then from what was read (it may have grown meanwhile), never buffering more than limit + 1 bytes.
std::expected<contracts::Bytes, StoreError> read_file(const std::filesystem::path& path,
                                                      std::optional<std::uint64_t> limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(StoreError::last_os_error(path.string()));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(StoreError::last_os_error(path.string()));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (limit && size > *limit) return std::unexpected(StoreError::invalid(exceeds_size_limit));
    // One byte above the limit is enough to tell a file that is too large. With a limit of 10 the
    // cap is 11: a file of 10 bytes ends by itself, while one that has grown stops at 11 and is
    // refused below. At the largest value, adding 1 would wrap to 0 and the loop would read
    // nothing, so that limit is its own cap.
    const std::uint64_t cap = !limit ? std::numeric_limits<std::uint64_t>::max()
                              : *limit == std::numeric_limits<std::uint64_t>::max() ? *limit
                                                                                    : *limit + 1;
    contracts::Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, cap)));
    char buffer[64 * 1024];
    while (bytes.size() < cap) {
        // The last request is cut to what is left under the cap, so the buffer size cannot carry
        // the total past it.
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - bytes.size()));
        const auto got = ::read(fd, buffer, want);
        if (got < 0) {
            // A signal interrupted the read before any data arrived; the same request is simply
            // made again.
            if (errno == EINTR) continue;
            return std::unexpected(StoreError::last_os_error(path.string()));
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (limit && bytes.size() > *limit) return std::unexpected(StoreError::invalid(exceeds_size_limit));
    return bytes;
}

sqlite::Blob as_blob(const contracts::Fingerprint& address) {
    return sqlite::Blob{std::span<const std::uint8_t>(address.bytes)};
}

// One batch of collection: its own writer turn and transaction. Returns the blobs removed.
std::expected<std::uint64_t, StoreError> collect_batch(const Store& store) {
    // The blob lock is taken before the write connection, in the same order as in put_blob.
    // Keeping that order matters, since two paths taking them in opposite orders could wait for
    // each other.
    auto guard = store.blob_lock().lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto transaction = sqlite::Transaction::begin_immediate(**connection);
    if (!transaction) return std::unexpected(StoreError(std::move(transaction.error())));

    // The hashes are gathered before anything is deleted, and the inner block ends the query
    // first, so the deletes do not change tables that a running SELECT is still reading.
    std::vector<sqlite::Bytes> hashes;
    {
        auto select = (*connection)->prepare(candidates_sql);
        if (!select) return std::unexpected(StoreError(std::move(select.error())));
        for (;;) {
            auto row = select->step();
            if (!row) return std::unexpected(StoreError(std::move(row.error())));
            if (!*row) break;
            auto hash = select->bytes(0);
            if (!hash) return std::unexpected(StoreError(std::move(hash.error())));
            hashes.push_back(std::move(*hash));
        }
    }
    auto remove = (*connection)->prepare(delete_sql);
    if (!remove) return std::unexpected(StoreError(std::move(remove.error())));
    for (const auto& hash : hashes) {
        // The copy below writes into a fixed array, so a stored hash of any other length must be
        // refused before it.
        if (hash.size() != contracts::Fingerprint{}.bytes.size()) {
            return std::unexpected(StoreError::invalid(bad_hash_length));
        }
        contracts::Fingerprint address;
        std::copy(hash.begin(), hash.end(), address.bytes.begin());
        const auto path = blob_path(store.profile_dir(), address);
        // The file goes before its row. A file that is already gone counts as removed, so a row
        // whose file was unlinked by an earlier batch that failed before its commit can still be
        // deleted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(StoreError::last_os_error(path.string()));
        }
        // The one prepared delete serves every hash; it has to be reset before it can take a new
        // binding.
        remove->reset();
        if (auto bound = remove->bind(1, sqlite::Blob{hash}); !bound) {
            return std::unexpected(StoreError(std::move(bound.error())));
        }
        if (auto done = remove->execute(); !done) return std::unexpected(StoreError(std::move(done.error())));
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(StoreError(std::move(committed.error())));
    }
    return hashes.size();
}

}  // namespace

std::filesystem::path blobs_root(const std::filesystem::path& profile_dir) {
    return profile_dir / "blobs";
}

// Two folder levels from the first four hex digits keep single folders from growing too large. A
// hash starting 0123 lies at blobs/01/23/ under its full hex name.
std::filesystem::path blob_path(const std::filesystem::path& profile_dir,
                                const contracts::Fingerprint& address) {
    const auto hex = address.hex();
    return blobs_root(profile_dir) / hex.substr(0, 2) / hex.substr(2, 2) / hex;
}

// Puts the bytes under their address without touching the database; the reference is added
// separately by retain_blob_row. An existing file is never rewritten: if its content does not hash
// to the address, the result is a conflict and the file stays as it is.
std::expected<contracts::Fingerprint, StoreError> write_blob_file(const Store& store,
                                                                  std::string_view bytes) {
    const auto address = contracts::Fingerprint::sha256(bytes);
    const auto path = blob_path(store.profile_dir(), address);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(StoreError::io(ec, path.parent_path().string()));

    struct stat existing {};
    // lstat does not follow links, so even a dangling link counts as present and is left to the
    // read below, which then fails.
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno != ENOENT) return std::unexpected(StoreError::last_os_error(path.string()));
        // The temporary file is made in the target's own folder because a rename works only within
        // one file system. It is written and synced before it gets the final name, so a partly
        // written file is not seen under the address.
        auto file = TemporaryFile::create(path.parent_path());
        if (!file) return std::unexpected(std::move(file.error()));
        if (auto written = file->write_all(bytes); !written)
            return std::unexpected(std::move(written.error()));
        if (auto synced = file->sync(); !synced) return std::unexpected(std::move(synced.error()));
        // A writer that won the race leaves its file; it is verified below like any existing file.
        if (auto persisted = file->persist(path); !persisted) {
            return std::unexpected(std::move(persisted.error()));
        }
    }

    // Whatever lies under the address is trusted only after its content proved to be the address's.
    auto stored = read_file(path, std::nullopt);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (contracts::Fingerprint::sha256(*stored) != address) {
        return std::unexpected(StoreError::conflict(content_does_not_match_address));
    }
    return address;
}

// Adds one reference on the caller's connection, so it can be part of a larger transaction. The
// byte count takes effect only when the row is new.
std::expected<void, StoreError> retain_blob_row(sqlite::Connection& connection,
                                                const contracts::Fingerprint& address,
                                                std::uint64_t byte_count) {
    auto statement = connection.prepare(retain_sql);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    if (auto bound = statement->bind(1, as_blob(address)); !bound) {
        return std::unexpected(StoreError(std::move(bound.error())));
    }
    if (auto bound = statement->bind(2, static_cast<std::int64_t>(byte_count)); !bound) {
        return std::unexpected(StoreError(std::move(bound.error())));
    }
    if (auto done = statement->execute(); !done) return std::unexpected(StoreError(std::move(done.error())));
    return {};
}

// Gives one reference back and returns how many rows changed. From a count of 2, three calls
// return 1, 1 and 0; an unknown hash also returns 0. Neither the file nor the row is removed here,
// even when the count reaches zero.
std::expected<std::uint64_t, StoreError> release_blob_ref(sqlite::Connection& connection,
                                                          std::span<const std::uint8_t> hash) {
    auto statement = connection.prepare(release_sql);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    if (auto bound = statement->bind(1, sqlite::Blob{hash}); !bound) {
        return std::unexpected(StoreError(std::move(bound.error())));
    }
    if (auto done = statement->execute(); !done) return std::unexpected(StoreError(std::move(done.error())));
    return static_cast<std::uint64_t>(connection.changes());
}

// Each successful call adds a reference, also for bytes already stored, so each needs its own
// release. The lock is held until the row is written: without it, collect_batch could find an old
// row at zero and unlink the file just verified. If the row fails, the file stays, and a later
// call with the same bytes reuses it.
std::expected<contracts::Fingerprint, StoreError> put_blob(const Store& store, std::string_view bytes) {
    auto guard = store.blob_lock().lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto address = write_blob_file(store, bytes);
    if (!address) return address;
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // One statement: autocommit is its transaction.
    if (auto retained = retain_blob_row(**connection, *address, bytes.size()); !retained) {
        return std::unexpected(std::move(retained.error()));
    }
    return address;
}

// A missing file comes back as the system's error, and content that does not match its address as
// a conflict, so callers can tell the two apart.
std::expected<contracts::Bytes, StoreError> read_blob(const Store& store,
                                                      const contracts::Fingerprint& address) {
    auto bytes = read_file(blob_path(store.profile_dir(), address), std::nullopt);
    if (!bytes) return bytes;
    if (contracts::Fingerprint::sha256(*bytes) != address) {
        return std::unexpected(StoreError::conflict(integrity_check_failed));
    }
    return bytes;
}

// Like read_blob, but a file above the limit is refused before any hashing. A file of exactly the
// limit is accepted.
std::expected<contracts::Bytes, StoreError> read_blob_bounded(const Store& store,
                                                              const contracts::Fingerprint& address,
                                                              std::uint64_t limit) {
    auto bytes = read_file(blob_path(store.profile_dir(), address), limit);
    if (!bytes) return bytes;
    if (contracts::Fingerprint::sha256(*bytes) != address) {
        return std::unexpected(StoreError::conflict(integrity_check_failed));
    }
    return bytes;
}

// Here a release that changes nothing is an error, unlike in release_blob_ref, which leaves that
// judgement to its caller.
std::expected<void, StoreError> release_blob(const Store& store, const contracts::Fingerprint& address) {
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto changed = release_blob_ref(**connection, address.bytes);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(StoreError::conflict(not_retained));
    return {};
}

// Runs batches until one removes nothing. With 130 candidates the batches remove 64, 64, 2 and 0.
// The lock and the transaction end with each batch, so other writers can get in between. On an
// error the count of earlier batches is not returned, though their removals stay.
std::expected<std::uint64_t, StoreError> collect_blobs(const Store& store) {
    std::uint64_t total = 0;
    for (;;) {
        auto removed = collect_batch(store);
        if (!removed) return removed;
        total += *removed;
        if (*removed == 0) return total;
        std::this_thread::yield();
    }
}

}  // namespace quorvane::store::blobs
