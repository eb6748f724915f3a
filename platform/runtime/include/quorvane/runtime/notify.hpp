#pragma once
// Wake-ups between coroutines without data: one coroutine waits in notified(), another calls notify_one()
// or notify_waiters(). notify_one() with nobody waiting is remembered as a single permit, so a
// notification sent just before the other side starts waiting is not lost.

#include <quorvane/runtime/cancellation.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace quorvane::rt {

namespace detail {
struct NotifyState;
}

class Notify {
  public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    ~Notify();

    // Wakes the oldest waiter, or stores one permit when nobody waits (permits do not add up).
    void notify_one();

    // Wakes every coroutine waiting now; stores nothing for later ones.
    void notify_waiters();

    // Consumes the stored permit at once, or waits. Cancelled when asio cancels the wait first; a
    // notify_one() that reached a waiter in the same moment passes on to the next waiter (or is stored).
    [[nodiscard]] asio::awaitable<std::expected<void, Cancelled>> notified();

  private:
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace quorvane::rt
