#pragma once
// Running blocking work from a coroutine: `co_await rt::blocking(fn)` runs `fn` on the runtime's blocking
// pool and resumes the caller on its own executor afterwards. The runtime is found from the caller's
// executor (Runtime::of), so the caller must run on a runtime.
//
// Take everything `fn` needs by value: it runs on another thread, and may still be running after the
// awaiting coroutine has been cancelled and gone.
//
// Name the callable in its own statement. GCC 12.2 destroys a lambda written inside an expression that
// also contains co_await twice, freeing its captures twice:
//     auto load = [db = db_, account] { return db->folders_of(account); };
//     auto rows = co_await rt::blocking(std::move(load));        // not co_await rt::blocking([...] {...})

#include <quorvane/runtime/detail/wait_queue.hpp>
#include <quorvane/runtime/runtime.hpp>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quorvane::rt {

// The task was lost: the blocking pool was stopped before it ran, the callable threw, the caller does not
// run on a runtime, or the wait was cancelled through asio. Callers turn it into their own error
// ("Storage worker stopped").
struct WorkerLost {
    friend bool operator==(WorkerLost, WorkerLost) = default;
};

namespace detail {

template <class R>
using BlockingOutcome = std::expected<R, WorkerLost>;

// The awaiting side of one blocking task. Whoever comes first, the task's end or the waiter's
// cancellation, takes the resume; the other finds it gone.
template <class R>
class BlockingWait {
  public:
    explicit BlockingWait(Resume<BlockingOutcome<R>> resume) : resume_(std::move(resume)) {}

    void complete(BlockingOutcome<R> outcome) {
        Resume<BlockingOutcome<R>> resume;
        {
            std::lock_guard lock(mutex_);
            resume = std::exchange(resume_, nullptr);
        }
        if (resume) resume(std::move(outcome));
    }

  private:
    std::mutex mutex_;
    Resume<BlockingOutcome<R>> resume_;
};

template <class F>
class BlockingCall final : public BlockingTask {
  public:
    using Result = std::invoke_result_t<F>;

    BlockingCall(F fn, std::shared_ptr<BlockingWait<Result>> wait)
        : fn_(std::move(fn)), wait_(std::move(wait)) {}
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

    ~BlockingCall() override {
        if (wait_) wait_->complete(std::unexpected(WorkerLost{}));  // never ran: the pool stopped first
    }

    void run() override {
        auto wait = std::move(wait_);
        wait->complete(invoke());
    }

  private:
    BlockingOutcome<Result> invoke() {
        // An exception must not leave a pool thread: asio would rethrow it out of the pool's run loop and
        // take the process down. The caller learns that its task was lost, which is all it can act on.
        try {
            if constexpr (std::is_void_v<Result>) {
                std::invoke(std::move(fn_));
                return {};
            } else {
                return std::invoke(std::move(fn_));
            }
        } catch (...) {
            return std::unexpected(WorkerLost{});
        }
    }

    F fn_;
    std::shared_ptr<BlockingWait<Result>> wait_;
};

template <class T>
inline constexpr bool is_expected = false;
template <class T, class E>
inline constexpr bool is_expected<std::expected<T, E>> = true;

}  // namespace detail

// Runs `fn()` on the blocking pool. Cancelling the awaiting coroutine resumes it at once with WorkerLost;
// `fn` is not interrupted, it runs to completion and its result is dropped.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, WorkerLost>> blocking(F fn) {
    using R = std::invoke_result_t<F>;
    using Outcome = detail::BlockingOutcome<R>;
    static_assert(!std::is_reference_v<R>,
                  "a blocking task returns a value, not a reference into its thread");

    auto executor = co_await asio::this_coro::executor;
    Runtime* runtime = Runtime::of(executor);
    if (runtime == nullptr) co_return std::unexpected(WorkerLost{});
    auto start = [&fn, runtime](detail::Resume<Outcome> resume, detail::CancelHook hook) {
        auto wait = std::make_shared<detail::BlockingWait<R>>(std::move(resume));
        // Installed before the task is visible to a pool thread, which may finish it at once.
        hook.install([weak = std::weak_ptr<detail::BlockingWait<R>>(wait)] {
            if (auto w = weak.lock()) w->complete(std::unexpected(WorkerLost{}));
        });
        runtime->submit_blocking(std::make_unique<detail::BlockingCall<F>>(std::move(fn), std::move(wait)));
    };
    co_return co_await detail::suspend<R>(std::move(start), WorkerLost());
}

// For a callable that returns std::expected<T, E>: the same as blocking(fn), with a lost task reported as
// `lost_error` (converted to E) instead of a nested WorkerLost.
template <class F, class LostError>
asio::awaitable<std::invoke_result_t<F>> blocking_or(F fn, LostError lost_error) {
    static_assert(detail::is_expected<std::invoke_result_t<F>>,
                  "blocking_or needs a callable returning std::expected");
    auto result = co_await blocking(std::move(fn));
    if (!result) co_return std::unexpected(std::move(lost_error));
    co_return std::move(*result);
}

}  // namespace quorvane::rt
