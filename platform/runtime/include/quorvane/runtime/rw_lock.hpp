#pragma once
// Read-write lock between coroutines: many readers or one writer. Fair in arrival order: a waiting writer
// blocks readers that arrive after it, so a steady stream of readers cannot starve writers, and
// consecutive waiting readers are admitted together.

#include <quorvane/runtime/cancellation.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

namespace quorvane::rt {

namespace detail {
struct RwLockState;
}

class RwLock {
  public:
    enum class Mode { read, write };

    // Shared (read) or exclusive (write) ownership. Releasing (unlock() or destruction) admits the
    // waiters at the head of the queue that can now proceed.
    class Guard {
      public:
        Guard() = default;  // owns nothing
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        void unlock();
        [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }
        [[nodiscard]] Mode mode() const { return mode_; }

      private:
        friend struct detail::RwLockState;
        Guard(std::shared_ptr<detail::RwLockState> state, Mode mode)
            : state_(std::move(state)), mode_(mode) {}
        std::shared_ptr<detail::RwLockState> state_;
        Mode mode_ = Mode::read;
    };

    RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;
    ~RwLock();

    // Cancelled when asio cancels the wait first; readers queued behind a cancelled writer are admitted.
    [[nodiscard]] asio::awaitable<std::expected<Guard, Cancelled>> read();
    [[nodiscard]] asio::awaitable<std::expected<Guard, Cancelled>> write();

    // nullopt when the lock is not free for this mode, or when anyone is queued (fairness).
    [[nodiscard]] std::optional<Guard> try_read();
    [[nodiscard]] std::optional<Guard> try_write();

  private:
    std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace quorvane::rt
