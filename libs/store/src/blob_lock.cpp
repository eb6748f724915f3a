#include <quorvane/store/blob_lock.hpp>

#include <exception>

namespace quorvane::store {

BlobLock::Guard::Guard(BlobLock& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

BlobLock::Guard::~Guard() {
    if (owner_ == nullptr) return;
    // Leaving by an exception means the holder stopped half-way through its file and row work.
    if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    auto deferred = std::exchange(owner_->after_unlock_, {});
    owner_->holder_.store(std::thread::id());
    owner_->mutex_.unlock();
    for (auto& action : deferred)
        action();
}

std::expected<BlobLock::Guard, StoreError> BlobLock::lock() {
    mutex_.lock();
    if (poisoned_.load()) {
        mutex_.unlock();
        return std::unexpected(StoreError::conflict(blob_lock_poisoned));
    }
    holder_.store(std::this_thread::get_id());
    return Guard(*this);
}

void BlobLock::after_unlock(std::function<void()> action) {
    after_unlock_.push_back(std::move(action));
}

}  // namespace quorvane::store
