#pragma once
// BlobLock: the process-wide lock that makes "write a blob file, then take the reference that protects
// it" one step with respect to blob collection. Without it a collection batch could delete a file
// between its write (or its verification as an existing file) and the row update that keeps it.
//
// A holder that leaves its scope by an exception poisons the lock: the file and row it was working on
// may be in any state, so every later operation that needs the lock fails instead of trusting them.

#include <quorvane/store/error.hpp>

#include <atomic>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>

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

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace quorvane::store
