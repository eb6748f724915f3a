#pragma once
// How a runtime primitive parks a coroutine: a FIFO of suspended waits that the primitive completes under
// its own std::mutex, and the asio glue that suspends the coroutine there with per-operation cancellation.
// Not part of the public interface; the primitives' headers and sources share it.
//
// Every primitive follows the same protocol, which is what keeps grants and cancellations exact:
//  - it decides "grant now" or "enqueue" under its mutex, and installs the cancellation hook before that
//    mutex is released, so no granting thread can resume a coroutine whose hook is still being installed;
//  - a cancelled waiter is removed under the same mutex, so exactly one of "granted" and "cancelled" takes
//    it out of the queue;
//  - waiters are resumed only after the mutex is released (Completions) and always through the waiter's
//    own executor, never inline in the thread that granted, which may be holding other locks or may not
//    belong to the runtime at all;
//  - a grant that reaches a coroutine whose cancellation was requested while it waited is dropped by
//    `suspend`, and the grant's destructor passes it on (to the next waiter, or back to the primitive).
//
// A parked wait belongs to the execution context of the coroutine's executor (the runtime's io_context):
// when that context shuts down, with the runtime, every wait still parked in a primitive loses its
// coroutine, which is destroyed there, as asio destroys its own pending operations. A primitive that
// outlives the runtime then finds the wait empty and resumes nothing; what it hands such a wait (a lock,
// a permit) is dropped at once and so goes back to the primitive.
//
// asio's cancellation slots are not thread-safe: a cancellation signal must be emitted from the executor
// (strand) the awaiting coroutine runs on, as asio requires for every operation. The primitives' own state
// is safe from any thread.
//
// GCC 12.2 destroys a lambda (or a braced aggregate with a non-trivial destructor) twice when it is written
// inside a full-expression that also contains co_await. Every such callable here is therefore named in a
// statement of its own before the co_await; keep it that way.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::rt::detail {

// Completes one suspended wait with its outcome. Called at most once.
template <class Outcome>
using Resume = std::move_only_function<void(Outcome)>;

// Takes a waiter out of its queue on cancellation and resumes it as cancelled.
using Canceller = std::move_only_function<void()>;

struct ParkedRegistry;

// One suspended wait, as the parked waits of its execution context see it.
class ParkedWait {
  public:
    ParkedWait(const ParkedWait&) = delete;
    ParkedWait& operator=(const ParkedWait&) = delete;
    virtual ~ParkedWait();  // leaves its context's parked waits

  protected:
    ParkedWait() = default;

  private:
    friend class ParkedWaits;
    // Destroys the coroutine's handler, and with it the coroutine, unless the wait has completed.
    virtual void abandon() = 0;

    std::shared_ptr<ParkedRegistry> registry_;
    std::uint64_t key_ = 0;
};

// The waits parked in the primitives on behalf of coroutines of one execution context. Its shutdown,
// which the context runs on destruction, abandons every one of them.
class ParkedWaits final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit ParkedWaits(asio::execution_context& context);

    static void enter(asio::execution_context& context, const std::shared_ptr<ParkedWait>& wait);

  private:
    void shutdown() override;

    // Shared with the waits, which may outlive the context and leave it afterwards.
    std::shared_ptr<ParkedRegistry> registry_;
};

// The handler of a suspended coroutine, held until the wait completes or its context shuts down.
template <class Outcome, class Handler>
class ParkedHandler final : public ParkedWait {
  public:
    explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}

    // Posted under the lock, so that a concurrent shutdown waits until the post is queued (and then
    // destroys it with the rest of the context's queue) instead of letting it reach a context that is gone.
    void complete(Outcome outcome) {
        std::lock_guard lock(mutex_);
        if (!handler_) return;  // abandoned: `outcome` is destroyed once the lock is released
        auto handler = std::move(*handler_);
        handler_.reset();
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
        });
    }

  private:
    void abandon() override {
        std::optional<Handler> handler;
        {
            std::lock_guard lock(mutex_);
            if (!handler_) return;
            handler.emplace(std::move(*handler_));
            handler_.reset();
        }
        // Destroyed here, outside the lock: the coroutine's frames unwind and may release what they hold.
    }

    std::mutex mutex_;
    std::optional<Handler> handler_;
};

// The coroutine resumes on its own executor, posted: the caller of a Resume may hold a lock or run on a
// thread outside the runtime (a blocking-pool thread, a test thread advancing a clock).
template <class Outcome, class Handler>
Resume<Outcome> make_resume(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto parked = std::make_shared<ParkedHandler<Outcome, Handler>>(std::move(handler));
    ParkedWaits::enter(asio::query(executor, asio::execution::context), parked);
    return [parked](Outcome outcome) { parked->complete(std::move(outcome)); };
}

// The awaiting coroutine's cancellation slot, as seen by a primitive that is about to enqueue it.
class CancelHook {
  public:
    explicit CancelHook(asio::cancellation_slot slot) : slot_(slot) {}

    // `cancel` runs at most once, on the first signal that passes the coroutine's cancellation filter.
    // Every signal type is honoured: removing a waiter has no side effect, which satisfies even "total".
    void install(Canceller cancel) {
        if (slot_.is_connected()) slot_.template emplace<OnSignal>(std::move(cancel));
    }

  private:
    struct OnSignal {
        Canceller cancel;
        void operator()(asio::cancellation_type_t type) {
            if (type == asio::cancellation_type::none || !cancel) return;
            std::exchange(cancel, nullptr)();
        }
    };
    asio::cancellation_slot slot_;
};

// FIFO of suspended waits; not synchronised: the owning primitive guards it with its mutex. Keys are
// handed out in arrival order, so the smallest key is the oldest waiter.
template <class Request, class Outcome>
class WaitQueue {
  public:
    using Key = std::uint64_t;
    struct Waiter {
        Request request;
        Resume<Outcome> resume;
    };

    [[nodiscard]] Key push(Request request, Resume<Outcome> resume) {
        const Key key = next_key_++;
        waiters_.emplace(key, Waiter{std::move(request), std::move(resume)});
        return key;
    }

    // nullopt when the waiter has already left the queue (granted before the cancellation got the lock).
    [[nodiscard]] std::optional<Waiter> erase(Key key) {
        auto it = waiters_.find(key);
        if (it == waiters_.end()) return std::nullopt;
        Waiter waiter = std::move(it->second);
        waiters_.erase(it);
        return waiter;
    }

    [[nodiscard]] bool empty() const { return waiters_.empty(); }
    [[nodiscard]] std::size_t size() const { return waiters_.size(); }
    template <class Pred>
    [[nodiscard]] std::size_t count_if(Pred pred) const {
        return static_cast<std::size_t>(
            std::ranges::count_if(waiters_, [&](const auto& entry) { return pred(entry.second); }));
    }
    [[nodiscard]] Waiter& front() { return waiters_.begin()->second; }

    Waiter pop_front() {
        Waiter waiter = std::move(waiters_.begin()->second);
        waiters_.erase(waiters_.begin());
        return waiter;
    }

    // Removes the waiters for which `pred(waiter)` holds, oldest first; the others keep their keys.
    template <class Pred>
    [[nodiscard]] std::vector<Waiter> extract_if(Pred pred) {
        std::vector<Waiter> taken;
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (pred(std::as_const(it->second))) {
                taken.push_back(std::move(it->second));
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

  private:
    std::map<Key, Waiter> waiters_;
    Key next_key_ = 0;
};

// Resumptions decided under a primitive's mutex and run once it is released. Declare it before the
// std::unique_lock/lock_guard so that it is destroyed, and runs, after the lock is gone; that also holds
// on every early return. Running may destroy outcomes that were never delivered, and such a destructor
// (a guard) takes the primitive's mutex again.
template <class Outcome>
class Completions {
  public:
    Completions() = default;
    Completions(const Completions&) = delete;
    Completions& operator=(const Completions&) = delete;
    ~Completions() { run(); }

    void add(Resume<Outcome> resume, Outcome outcome) {
        items_.emplace_back(std::move(resume), std::move(outcome));
    }

    void run() {
        auto items = std::move(items_);
        items_.clear();
        for (auto& [resume, outcome] : items)
            resume(std::move(outcome));
    }

  private:
    std::vector<std::pair<Resume<Outcome>, Outcome>> items_;
};

// Canceller for waiter `key` of `state`. State provides: `mutex`, `waiters` (a WaitQueue), `Outcome`,
// `static Outcome cancelled_outcome()`, and optionally `grant(Completions<Outcome>&, shared_ptr<State>)`, run
// after a removal because the removed waiter may have been holding back the ones behind it (a large
// semaphore request, a writer ahead of readers). The state is held weakly: the slot that keeps the
// canceller belongs to the coroutine, which the queue itself keeps alive.
template <class State>
Canceller cancel_waiter(const std::shared_ptr<State>& state, std::uint64_t key) {
    return [weak = std::weak_ptr<State>(state), key] {
        auto self = weak.lock();
        if (!self) return;
        Completions<typename State::Outcome> done;
        std::lock_guard lock(self->mutex);
        auto waiter = self->waiters.erase(key);
        if (!waiter) return;
        done.add(std::move(waiter->resume), State::cancelled_outcome());
        if constexpr (requires { self->grant(done, self); }) self->grant(done, self);
    };
}

// Suspends the calling coroutine until a primitive resumes it. `start(Resume<Outcome>, CancelHook)` is
// called once, after the coroutine has suspended, and must either resume at once or enqueue the resume
// and install a canceller, following the protocol above.
//
// A cancellation requested while the coroutine waited wins over a grant that arrived at the same moment:
// the grant is dropped here (its destructor hands it on) and `cancelled` is returned. A cancellation that
// was already pending before the wait began is not reported by this wait; with asio's default
// throw_if_cancelled the co_await has already thrown in that case, as it does for every asio operation.
template <class Value, class Error, class Start>
asio::awaitable<std::expected<Value, Error>> suspend(Start start, Error cancelled) {
    using Outcome = std::expected<Value, Error>;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool cancelled_before = cancellation.cancelled() != asio::cancellation_type::none;
    auto initiate = [&start](auto handler) {
        CancelHook hook(asio::get_associated_cancellation_slot(handler));
        start(make_resume<Outcome>(std::move(handler)), std::move(hook));
    };
    Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        initiate, asio::use_awaitable);
    if (outcome.has_value() && !cancelled_before &&
        cancellation.cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(std::move(cancelled));
    }
    co_return outcome;
}

}  // namespace quorvane::rt::detail
