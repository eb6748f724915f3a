#pragma once
// Events from any number of senders to every receiver, in a bounded ring. A receiver that falls more than
// `capacity` values behind loses the oldest ones: it is told how many it missed (RecvError::lagged), then
// continues with the oldest value still held. Senders are never slowed down by slow receivers.
//
// Each value is copied to every receiver but the last, which gets it moved; a value is released once
// every receiver that was subscribed when it was sent has read or skipped it.

#include <quorvane/runtime/cancellation.hpp>
#include <quorvane/runtime/detail/wait_queue.hpp>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::rt {

namespace broadcast {

struct RecvError {
    enum Kind {
        lagged,     // `missed` values were overwritten before this receiver read them
        closed,     // every sender is gone and everything sent has been read
        empty,      // try_recv only: nothing to read yet
        cancelled,  // recv only: asio cancelled the wait first
    };
    Kind kind = closed;
    std::uint64_t missed = 0;
    friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

// `capacity` values are held at most (at least 1).
template <class T>
[[nodiscard]] Channel<T> channel(std::size_t capacity);

}  // namespace broadcast

namespace detail {

template <class T>
struct BroadcastShared {
    using Outcome = std::expected<void, Cancelled>;
    static Outcome cancelled_outcome() { return std::unexpected(Cancelled{}); }

    struct Slot {
        std::optional<T> value;
        std::size_t unread = 0;  // receivers that have neither read nor skipped it
    };

    explicit BroadcastShared(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}

    Slot& slot_at(std::uint64_t position) { return slots[position % slots.size()]; }

    // One reader less for the value at `position`; the last one takes it.
    T take(std::uint64_t position) {
        Slot& slot = slot_at(position);
        if (--slot.unread > 0) return *slot.value;
        T value = std::move(*slot.value);
        slot.value.reset();
        return value;
    }

    void wake_all(Completions<Outcome>& done) {
        while (!waiters.empty())
            done.add(waiters.pop_front().resume, Outcome{});
    }

    std::mutex mutex;
    std::vector<Slot> slots;
    std::uint64_t head = 0;  // position of the oldest value still held
    std::uint64_t tail = 0;  // position of the next value sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitQueue<std::monostate, Outcome> waiters;
};

}  // namespace detail

namespace broadcast {

// Copies are further senders; receivers see RecvError::closed once every sender is gone.
template <class T>
class Sender {
  public:
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            shared_ = other.shared_;
            attach();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Delivers `value` to every current receiver and returns how many there were. With none, the value
    // is dropped and 0 returned: nobody listening is not an error for events.
    std::size_t send(T value) {
        using Outcome = typename detail::BroadcastShared<T>::Outcome;
        detail::Completions<Outcome> done;
        std::optional<T> overwritten;  // destroyed after the lock is released
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0) return 0;
        auto& slot = shared_->slot_at(shared_->tail);
        if (shared_->tail - shared_->head == shared_->slots.size()) {
            overwritten = std::move(slot.value);
            ++shared_->head;
        }
        slot.value = std::move(value);
        slot.unread = shared_->receivers;
        ++shared_->tail;
        shared_->wake_all(done);
        return shared_->receivers;
    }

    // A receiver that sees the values sent from now on.
    [[nodiscard]] Receiver<T> subscribe() const {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        return Receiver<T>(shared_, shared_->tail);
    }

    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }

  private:
    friend Channel<T> channel<T>(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::BroadcastShared<T>> shared) : shared_(std::move(shared)) {}

    void attach() {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }

    void detach() {
        if (!shared_) return;
        using Outcome = typename detail::BroadcastShared<T>::Outcome;
        auto shared = std::move(shared_);
        detail::Completions<Outcome> done;
        std::lock_guard lock(shared->mutex);
        if (--shared->senders == 0) shared->wake_all(done);
    }

    std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

// Move-only: a second reader at the same position is made with Sender::subscribe().
template <class T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            detach();
            shared_ = std::move(other.shared_);
            next_ = other.next_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }

    // The next value, or lagged/closed/empty.
    [[nodiscard]] std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(shared_->mutex);
        if (next_ < shared_->head) {
            const std::uint64_t missed = shared_->head - next_;
            next_ = shared_->head;
            return std::unexpected(RecvError{RecvError::lagged, missed});
        }
        if (next_ == shared_->tail) {
            return std::unexpected(RecvError{shared_->senders == 0 ? RecvError::closed : RecvError::empty});
        }
        return shared_->take(next_++);
    }

    // Waits for the next value; never yields RecvError::empty. The receiver must outlive the wait.
    [[nodiscard]] asio::awaitable<std::expected<T, RecvError>> recv() {
        using Outcome = typename detail::BroadcastShared<T>::Outcome;
        auto shared = shared_;
        for (;;) {
            auto received = try_recv();
            if (received || received.error().kind != RecvError::empty) co_return received;
            auto start = [&shared, position = next_](detail::Resume<Outcome> resume,
                                                     detail::CancelHook hook) {
                detail::Completions<Outcome> done;
                std::lock_guard lock(shared->mutex);
                if (shared->tail != position || shared->senders == 0) {
                    done.add(std::move(resume), Outcome{});
                    return;
                }
                hook.install(detail::cancel_waiter(shared, shared->waiters.push({}, std::move(resume))));
            };
            auto woken = co_await detail::suspend<void>(std::move(start), Cancelled());
            if (!woken) co_return std::unexpected(RecvError{RecvError::cancelled});
        }
    }

  private:
    friend class Sender<T>;
    friend Channel<T> channel<T>(std::size_t capacity);
    Receiver(std::shared_ptr<detail::BroadcastShared<T>> shared, std::uint64_t next)
        : shared_(std::move(shared)), next_(next) {}

    // Gives up the values this receiver still had to read, so that they can be released.
    void detach() {
        if (!shared_) return;
        auto shared = std::move(shared_);
        std::vector<T> released;  // destroyed after the lock is released
        std::lock_guard lock(shared->mutex);
        for (auto position = std::max(next_, shared->head); position < shared->tail; ++position) {
            auto& slot = shared->slot_at(position);
            if (--slot.unread == 0) {
                released.push_back(std::move(*slot.value));
                slot.value.reset();
            }
        }
        --shared->receivers;
    }

    std::shared_ptr<detail::BroadcastShared<T>> shared_;
    std::uint64_t next_ = 0;
};

template <class T>
Channel<T> channel(std::size_t capacity) {
    auto shared = std::make_shared<detail::BroadcastShared<T>>(capacity);
    shared->senders = 1;
    shared->receivers = 1;
    return Channel<T>{Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace broadcast

}  // namespace quorvane::rt
