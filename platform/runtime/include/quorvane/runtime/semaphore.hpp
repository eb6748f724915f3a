#pragma once
// Counting semaphore for coroutines. Strictly first come, first served: a request that does not fit yet
// blocks every later request, even smaller ones that would fit, so large requests are not starved.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

namespace quorvane::rt {

namespace detail {
struct SemaphoreState;
}

enum class AcquireError {
    closed,     // the semaphore was closed before the permits were granted
    cancelled,  // asio cancelled the wait first
};

class Semaphore {
  public:
    // Permits held; they go back to the semaphore on release() or destruction.
    class Permit {
      public:
        Permit() = default;  // holds nothing
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

        void release();
        [[nodiscard]] std::size_t count() const { return count_; }

      private:
        friend struct detail::SemaphoreState;
        Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
            : state_(std::move(state)), count_(count) {}
        std::shared_ptr<detail::SemaphoreState> state_;
        std::size_t count_ = 0;
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // Waits for `n` permits at once. A request for more permits than will ever exist waits until
    // close() or cancellation.
    [[nodiscard]] asio::awaitable<std::expected<Permit, AcquireError>> acquire(std::size_t n = 1);

    // nullopt when closed, when `n` permits are not available, or when anyone is queued (fairness).
    [[nodiscard]] std::optional<Permit> try_acquire(std::size_t n = 1);

    [[nodiscard]] std::size_t available() const;
    void add_permits(std::size_t n);

    // Fails every pending and later acquire with AcquireError::closed. Permits already held stay valid.
    void close();
    [[nodiscard]] bool is_closed() const;

  private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quorvane::rt
