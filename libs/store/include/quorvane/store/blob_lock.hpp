#pragma once
// BlobLock: the process-wide lock that makes "write a blob file, then take the reference that protects
// it" one step with respect to blob collection. Without it a collection batch could delete a file
// between its write (or its verification as an existing file) and the row update that keeps it.
//
// A holder that leaves its scope by an exception poisons the lock: the file and row it was working on
// may be in any state, so every later operation that needs the lock fails instead of trusting them.
//
// The lock is not re-entrant. Work that needs it and may be reached while its thread already holds it
// (dropping a cache reservation collects blobs) asks whether it does and, if so, defers itself to the
// moment the holder lets the lock go.

#include <quorvane/store/error.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::store {

inline constexpr std::string_view blob_lock_poisoned = "Blob lock poisoned";

class BlobLock {
  public:
    // Holds the lock until destroyed.
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

      private:
        friend class BlobLock;
        explicit Guard(BlobLock& owner);
        BlobLock* owner_;
        int exceptions_;  // exceptions in flight when the lock was taken
    };

    BlobLock() = default;
    BlobLock(const BlobLock&) = delete;
    BlobLock& operator=(const BlobLock&) = delete;

    // Waits for the lock; fails with Conflict("Blob lock poisoned") once a holder has failed with it.
    [[nodiscard]] std::expected<Guard, StoreError> lock();
    [[nodiscard]] bool poisoned() const { return poisoned_.load(); }
    // True while the calling thread holds the lock.
    [[nodiscard]] bool held_by_this_thread() const { return holder_.load() == std::this_thread::get_id(); }
    // Only for a thread that holds the lock: runs `action` on that thread right after it lets the lock
    // go, in the order given, without the lock.
    void after_unlock(std::function<void()> action);

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::atomic<std::thread::id> holder_{};
    std::vector<std::function<void()>> after_unlock_;  // touched only by the holder
};

}  // namespace quorvane::store
