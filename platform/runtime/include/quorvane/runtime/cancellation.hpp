#pragma once
// Cooperative cancellation shared between tasks: a CancellationToken is a flag that many holders observe
// and any of them can raise, with children that follow their parent. It is separate from asio's
// per-operation cancellation, which aborts one wait; a token says "stop this piece of work", and the work
// checks it or awaits it where it chooses.
//
// Also home of `Cancelled`, the value every runtime wait completes with when asio cancels it.

#include <asio/awaitable.hpp>

#include <memory>

namespace quorvane::rt {

// A wait was cancelled through asio per-operation cancellation (the awaiting coroutine's cancellation
// slot, e.g. by with_timeout or a parallel group) before it was satisfied.
struct Cancelled {
    friend bool operator==(Cancelled, Cancelled) = default;
};

namespace detail {
struct TokenState;
}

class CancellationToken {
  public:
    // A fresh token, not cancelled, with no parent.
    CancellationToken();

    // Copies observe and raise the same flag. There is deliberately no move: a moved-from token would
    // have no flag, and a token is only a shared pointer to copy.
    CancellationToken(const CancellationToken&) = default;
    CancellationToken& operator=(const CancellationToken&) = default;
    ~CancellationToken() = default;

    // Raises the flag, wakes every coroutine awaiting cancelled() and cancels every child. Idempotent.
    void cancel();
    [[nodiscard]] bool is_cancelled() const;

    // True once the token is cancelled (at once when it already is); false when the wait itself was
    // cancelled through asio before that.
    [[nodiscard]] asio::awaitable<bool> cancelled() const;

    // A token that is cancelled when this one is (at once when this one already is), and that can also be
    // cancelled on its own without affecting this one.
    [[nodiscard]] CancellationToken child() const;

  private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
    std::shared_ptr<detail::TokenState> state_;
};

}  // namespace quorvane::rt
