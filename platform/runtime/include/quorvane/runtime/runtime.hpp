#pragma once
// The asynchronous runtime: one io_context run by several threads, on which every coroutine runs, and a
// separate thread pool for work that blocks (SQLite, the keychain, file I/O, blocking HTTP) so that such
// work never holds up the coroutines. rt::blocking (blocking.hpp) is the way onto the pool.

#include <quorvane/runtime/detail/hold_result.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::rt {

namespace detail {

// A callable waiting for a blocking-pool thread. Destroying it without run() tells its waiter that the
// task was lost; that is how a stopped pool fails the tasks it will never run.
class BlockingTask {
  public:
    virtual ~BlockingTask() = default;
    virtual void run() = 0;
};

}  // namespace detail

class Runtime {
  public:
    static constexpr std::size_t default_blocking_threads = 8;

    // `threads` run the io_context (at least 2, so a coroutine that blocks by mistake cannot stall
    // everything); `blocking_threads` make up the blocking pool (at least 1).
    explicit Runtime(std::size_t threads = std::thread::hardware_concurrency(),
                     std::size_t blocking_threads = default_blocking_threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops and joins everything (see stop()); must not run on one of the runtime's threads.
    ~Runtime();

    [[nodiscard]] asio::io_context::executor_type executor() { return io_.get_executor(); }
    [[nodiscard]] asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }

    // Runs `work` on the runtime and waits for it from the calling thread, which must not be one of the
    // runtime's (the program's entry, a test). Returns its result or rethrows its exception. The runtime
    // must not be stopped.
    template <class T>
    T block_on(asio::awaitable<T> work);
    void block_on(asio::awaitable<void> work);

    // Stops the blocking pool (stop_blocking()), then the io threads, and joins them. Coroutines that are
    // suspended stay suspended and are destroyed with the runtime. Idempotent. Called from one of the
    // runtime's own threads it only requests the stop; the joining is left to the destructor.
    void stop();

    // Stops the blocking pool only: tasks not yet started complete with WorkerLost, later ones fail at
    // once, running ones finish (this call waits for them) and their results are delivered as usual.
    void stop_blocking();

    // The runtime whose io_context or blocking pool `executor` belongs to (strands included), or nullptr.
    // This is how code running on the runtime finds it without being handed a reference.
    [[nodiscard]] static Runtime* of(const asio::any_io_executor& executor);

    // Queues `task` on the blocking pool, or drops it (its waiter sees WorkerLost) once the pool is
    // stopped. rt::blocking is the interface to use; this is its entry into the runtime.
    void submit_blocking(std::unique_ptr<detail::BlockingTask> task);

  private:
    void run_blocking(std::uint64_t id);

    // Declared before io_ so that io_, whose leftover handlers may still hold pool executors, goes first.
    asio::thread_pool pool_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
    std::vector<std::thread> threads_;
    std::mutex stop_mutex_;

    // Tasks queued on the pool and not yet started, by submission number; a pool thread claims its task
    // here before running it, and stop_blocking() takes what is left.
    std::mutex blocking_mutex_;
    bool blocking_open_ = true;
    std::uint64_t next_task_ = 0;
    std::map<std::uint64_t, std::unique_ptr<detail::BlockingTask>> queued_;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> work) {
    std::optional<T> result;
    block_on(detail::store_result(std::move(work), result));
    return std::move(*result);
}

}  // namespace quorvane::rt
