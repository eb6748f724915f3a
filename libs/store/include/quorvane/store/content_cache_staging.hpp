#pragma once
// Staging of content-cache blobs. Caching a downloaded message body takes two write transactions with a
// file write between them: the first admits the content and takes a reference on its blob, the second
// attaches the blob to its message. In between, a row of `cache_staging` stands for that reference
// (taken in the transaction that inserted the row), so the blob survives collection, and a process that
// dies in between leaves a row that the next opening releases.
//
// The life of a reservation, for the caching operation that owns it:
//   1. open_staging_lock and lock() it; keep it until the operation has ended, successfully or not.
//   2. Take the store's blob lock.
//   3. In one immediate transaction under the writer turn, with the owner's admission statements:
//      stage_blob; commit. From here a CacheBlob with the id owns the reference.
//   4. blobs::write_blob_file, then let go of the blob lock. A failed write may return at once, still
//      inside the lock's scope: a guard dropped while its thread holds the blob lock collects only
//      once that lock is let go, which then takes writer turns like the drop itself (see 7).
//   5. In the final transaction, consume() together with the statements that make the message name the
//      blob; commit; then mark_consumed().
//   6. On any failure after 3, drop the guard unmarked: dropping releases the reservation.
//   7. Give back the writer turn before the guard goes (the queue is not re-entrant and the drop takes
//      a turn), and close the staging lock last.
//
// The staging lock ("content-staging.lock", flock) serialises caching across every process and thread
// of a profile, since each operation opens the file anew; the recovery at opening only tries it, so it
// never releases a reservation whose owner is still running.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::store::content_cache {

inline constexpr std::string_view staging_lock_name = "content-staging.lock";
inline constexpr std::string_view reservation_already_consumed = "Cache reservation already consumed";
inline constexpr std::string_view reservation_unavailable = "Cache reservation unavailable";

// The open staging lock file; closing it (destruction) releases any lock taken through it.
class StagingLock {
  public:
    StagingLock(StagingLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StagingLock& operator=(StagingLock&&) = delete;
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;
    ~StagingLock();

    // Exclusive, waiting as long as it takes.
    [[nodiscard]] std::expected<void, StoreError> lock();
    // Exclusive without waiting: false when another open of the file holds it.
    [[nodiscard]] std::expected<bool, StoreError> try_lock();

  private:
    friend std::expected<StagingLock, StoreError> open_staging_lock(const std::filesystem::path& profile_dir);
    explicit StagingLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Opens (creating when missing, never truncating, 0600 less the umask) without locking.
[[nodiscard]] std::expected<StagingLock, StoreError> open_staging_lock(
    const std::filesystem::path& profile_dir);

// Step 3's statements inside the caller's open transaction: one reference on the blob and a staging row
// for it. Returns the staging id for the CacheBlob that owns the reservation once the caller committed.
[[nodiscard]] std::expected<std::string, StoreError> stage_blob(sqlite::Connection& connection,
                                                                const contracts::Fingerprint& address,
                                                                std::uint64_t byte_count);

// The guard of one committed reservation. Dropping it while it still has its id gives the reference back
// in its own write and then collects blobs (deferred to the release of the blob lock when the dropping
// thread holds it); failures there are swallowed and leave the row for the next opening's recovery.
class CacheBlob {
  public:
    CacheBlob(Store store, std::string id, contracts::Fingerprint hash)
        : id_(std::move(id)), store_(std::move(store)), hash_(hash) {}
    CacheBlob(CacheBlob&& other) noexcept
        : id_(std::exchange(other.id_, std::nullopt)), store_(other.store_), hash_(other.hash_) {}
    CacheBlob& operator=(CacheBlob&&) = delete;
    CacheBlob(const CacheBlob&) = delete;
    CacheBlob& operator=(const CacheBlob&) = delete;
    ~CacheBlob();

    // Deletes the staging row inside the caller's transaction: the reference passes to what that
    // transaction writes. Keeps the id, so a rollback leaves the guard owning the row again.
    // Conflict("Cache reservation already consumed") after mark_consumed;
    // Conflict("Cache reservation unavailable") when the row is gone.
    [[nodiscard]] std::expected<void, StoreError> consume(sqlite::Connection& connection) const;
    // After the consuming transaction committed: the guard owns nothing any more.
    void mark_consumed() { id_.reset(); }

    [[nodiscard]] const std::optional<std::string>& id() const { return id_; }
    [[nodiscard]] const contracts::Fingerprint& hash() const { return hash_; }

  private:
    std::optional<std::string> id_;
    Store store_;
    contracts::Fingerprint hash_;
};

// At opening, with the start-up connection (which holds the writer turn): when the staging lock is free,
// gives back the reference of every staging row, deletes the rows and returns their number; when a
// caching operation holds the lock, returns 0 and changes nothing.
[[nodiscard]] std::expected<std::uint64_t, StoreError> recover_staging(
    sqlite::Connection& connection, const std::filesystem::path& profile_dir);

}  // namespace quorvane::store::content_cache
