#pragma once
// Mutual exclusion between coroutines. Waiters are served strictly in arrival order: an unlock hands the
// lock straight to the oldest waiter, so a coroutine that arrives later can never take it first.
// The waiting coroutine suspends; it never blocks its thread.

#include <quorvane/runtime/cancellation.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

namespace quorvane::rt {

namespace detail {
struct MutexState;
}

class AsyncMutex {
  public:
    // Ownership of the lock. Unlocking (unlock() or destruction) hands it to the oldest waiter.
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

      private:
        friend struct detail::MutexState;
        explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::MutexState> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Cancelled when asio cancels the wait before the lock is granted; the mutex is left as if the
    // coroutine had never asked.
    [[nodiscard]] asio::awaitable<std::expected<Guard, Cancelled>> lock();

    // nullopt while the lock is held (waiters exist only then: an unlock hands over, it never frees).
    [[nodiscard]] std::optional<Guard> try_lock();

  private:
    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace quorvane::rt
