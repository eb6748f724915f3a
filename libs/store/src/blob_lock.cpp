#include <quorvane/store/blob_lock.hpp>

#include <exception>

namespace quorvane::store {

BlobLock::Guard::Guard(BlobLock& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

BlobLock::Guard::~Guard() {
    if (owner_ == nullptr) return;
    // Leaving by an exception means the holder stopped half-way through its file and row work.
    if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    owner_->mutex_.unlock();
}

std::expected<BlobLock::Guard, StoreError> BlobLock::lock() {
    mutex_.lock();
    if (poisoned_.load()) {
        mutex_.unlock();
        return std::unexpected(StoreError::conflict(blob_lock_poisoned));
    }
    return Guard(*this);
}

}  // namespace quorvane::store
