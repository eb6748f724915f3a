#pragma once
// Helpers for the runtime's tests: starting a coroutine so that it has reached its first wait before the
// test goes on, cancelling it through asio from its own strand, and checking that it is still waiting.
// Nothing here waits for a duration: every wait is for an event the test itself causes.

#include <quorvane/runtime/detail/hold_result.hpp>
#include <quorvane/runtime/runtime.hpp>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::rt::testing {

using Strand = asio::strand<asio::io_context::executor_type>;

// Runs `fn` on `executor` and waits until it has run.
template <class Executor, class F>
void run_on(const Executor& executor, F fn) {
    std::promise<void> done;
    asio::post(executor, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// Returns once every handler queued on `executor` (a strand) before the call has run. A coroutine
// co_spawned onto the strand from this thread has then run up to its first suspension.
template <class Executor>
void settle(const Executor& executor) {
    run_on(executor, [] {});
}

// True while the future has no result. Not a timing check: the tests use it only where nothing but a
// later action of the test itself could complete the future.
template <class T>
bool is_pending(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

// A coroutine under test on its own strand of the runtime. The constructor returns once the coroutine
// has run up to its first suspension (for a runtime wait: once it is queued). If the test leaves it
// waiting, the destructor cancels it and waits for it to finish, so no coroutine outlives its signal.
template <class T>
class Spawned {
  public:
    Spawned(Runtime& runtime, asio::awaitable<T> work)
        : strand_(asio::make_strand(runtime.executor())),
          signal_(std::make_unique<asio::cancellation_signal>()),
          slot_(std::make_unique<std::optional<T>>()),
          result_(asio::co_spawn(strand_, detail::store_result(std::move(work), *slot_),
                                 asio::bind_cancellation_slot(signal_->slot(), asio::use_future))) {
        settle(strand_);
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    ~Spawned() {
        if (!result_.valid()) return;
        if (pending()) cancel();
        result_.wait();
    }

    // Emits terminal cancellation on the coroutine's strand, as asio requires, and returns once emitted.
    void cancel() {
        run_on(strand_, [this] { signal_->emit(asio::cancellation_type::terminal); });
    }
    [[nodiscard]] const Strand& strand() const { return strand_; }
    [[nodiscard]] asio::cancellation_signal& signal() { return *signal_; }
    [[nodiscard]] bool pending() const { return is_pending(result_); }
    T get() {
        result_.get();
        return std::move(**slot_);
    }

  private:
    Strand strand_;
    std::unique_ptr<asio::cancellation_signal> signal_;
    // Every Spawned<T> spawns an awaitable<void> that fills this slot: one instantiation of the
    // spawning machinery for all result types. Declared before result_, which outlives its coroutine.
    std::unique_ptr<std::optional<T>> slot_;
    std::future<void> result_;
};

// An ordered record of events from several coroutines.
template <class T>
class Log {
  public:
    void add(T entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    [[nodiscard]] std::vector<T> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<T> entries_;
};

}  // namespace quorvane::rt::testing
