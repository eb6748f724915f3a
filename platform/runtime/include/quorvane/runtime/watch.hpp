#pragma once
// A single value that one sender updates and any number of receivers observe: receivers read the latest
// value and can wait for the next change, but intermediate values may be skipped. Suited to state
// ("the current progress") rather than to events (see broadcast.hpp for those).

#include <quorvane/runtime/cancellation.hpp>
#include <quorvane/runtime/detail/wait_queue.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quorvane::rt {

namespace watch {

enum class ChangedError {
    closed,     // the sender is gone and every value it sent has been seen
    cancelled,  // asio cancelled the wait first
};

// send() found no receiver; the value was not stored.
struct NoReceivers {
    friend bool operator==(NoReceivers, NoReceivers) = default;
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

// The initial value counts as seen by the first receiver.
template <class T>
[[nodiscard]] Channel<T> channel(T initial);

}  // namespace watch

namespace detail {

template <class T>
struct WatchShared {
    using Outcome = std::expected<void, Cancelled>;
    static Outcome cancelled_outcome() { return std::unexpected(Cancelled{}); }

    explicit WatchShared(T initial) : value(std::move(initial)) {}

    // Wakes every waiter; each re-checks the version itself.
    void wake_all(Completions<Outcome>& done) {
        while (!waiters.empty())
            done.add(waiters.pop_front().resume, Outcome{});
    }

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;  // counts the values sent
    bool sender_alive = true;
    std::size_t receivers = 0;
    WaitQueue<std::monostate, Outcome> waiters;
};

}  // namespace detail

namespace watch {

template <class T>
class Sender {
  public:
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // Receivers then see ChangedError::closed once they have seen the last value.
    ~Sender() { close(); }

    // Replaces the value and wakes every receiver waiting in changed(). Fails, without storing the value,
    // when no receiver is left.
    std::expected<void, NoReceivers> send(T value) {
        using Outcome = typename detail::WatchShared<T>::Outcome;
        detail::Completions<Outcome> done;
        std::optional<T> previous;  // destroyed after the lock is released: its destructor may do anything
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0) return std::unexpected(NoReceivers{});
        previous.emplace(std::exchange(shared_->value, std::move(value)));
        ++shared_->version;
        shared_->wake_all(done);
        return {};
    }

    // Changes the value in place with `modify(T&)`, then wakes receivers as send() does, whether or not
    // any receiver is left. `modify` runs under the channel's lock: it must be short and must not use
    // this channel.
    template <class F>
    void send_modify(F modify) {
        using Outcome = typename detail::WatchShared<T>::Outcome;
        detail::Completions<Outcome> done;
        std::lock_guard lock(shared_->mutex);
        modify(shared_->value);
        ++shared_->version;
        shared_->wake_all(done);
    }

    [[nodiscard]] T borrow() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    // A new receiver for which the current value counts as seen.
    [[nodiscard]] Receiver<T> subscribe() const {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        return Receiver<T>(shared_, shared_->version);
    }

    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }

  private:
    friend Channel<T> channel<T>(T initial);
    explicit Sender(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {}

    void close() {
        if (!shared_) return;
        using Outcome = typename detail::WatchShared<T>::Outcome;
        auto shared = std::move(shared_);
        detail::Completions<Outcome> done;
        std::lock_guard lock(shared->mutex);
        shared->sender_alive = false;
        shared->wake_all(done);
    }

    std::shared_ptr<detail::WatchShared<T>> shared_;
};

// Copies are further receivers, starting with the same value marked seen; each tracks what it has seen.
template <class T>
class Receiver {
  public:
    Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_) { attach(); }
    Receiver& operator=(const Receiver& other) {
        if (this != &other) {
            detach();
            shared_ = other.shared_;
            seen_ = other.seen_;
            attach();
        }
        return *this;
    }
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            detach();
            shared_ = std::move(other.shared_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~Receiver() { detach(); }

    // The latest value; does not mark it seen.
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    // The latest value, marked seen.
    [[nodiscard]] T borrow_and_update() {
        std::lock_guard lock(shared_->mutex);
        seen_ = shared_->version;
        return shared_->value;
    }

    // Completes when a value newer than the last one seen has been sent (at once if one already has)
    // and marks it seen; read it with borrow(). Values sent before the sender went away are reported
    // before ChangedError::closed. The receiver must outlive the wait.
    [[nodiscard]] asio::awaitable<std::expected<void, ChangedError>> changed() {
        using Outcome = typename detail::WatchShared<T>::Outcome;
        auto shared = shared_;
        for (;;) {
            std::optional<std::expected<void, ChangedError>> verdict;
            {
                std::lock_guard lock(shared->mutex);
                if (shared->version != seen_) {
                    seen_ = shared->version;
                    verdict.emplace();
                } else if (!shared->sender_alive) {
                    verdict.emplace(std::unexpected(ChangedError::closed));
                }
            }
            if (verdict) co_return *verdict;
            auto start = [&shared, seen = seen_](detail::Resume<Outcome> resume, detail::CancelHook hook) {
                detail::Completions<Outcome> done;
                std::lock_guard lock(shared->mutex);
                if (shared->version != seen || !shared->sender_alive) {
                    done.add(std::move(resume), Outcome{});
                    return;
                }
                hook.install(detail::cancel_waiter(shared, shared->waiters.push({}, std::move(resume))));
            };
            auto woken = co_await detail::suspend<void>(std::move(start), Cancelled());
            if (!woken) co_return std::unexpected(ChangedError::cancelled);
        }
    }

  private:
    friend class Sender<T>;
    friend Channel<T> channel<T>(T initial);
    Receiver(std::shared_ptr<detail::WatchShared<T>> shared, std::uint64_t seen)
        : shared_(std::move(shared)), seen_(seen) {}

    void attach() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
    }

    void detach() {
        if (!shared_) return;
        auto shared = std::move(shared_);
        std::lock_guard lock(shared->mutex);
        --shared->receivers;
    }

    std::shared_ptr<detail::WatchShared<T>> shared_;
    std::uint64_t seen_ = 0;
};

template <class T>
Channel<T> channel(T initial) {
    auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
    shared->receivers = 1;
    return Channel<T>{Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace watch

}  // namespace quorvane::rt
