#include <quorvane/runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::rt {

namespace {

// Registered in the runtime's io_context and pool, so that Runtime::of can go from any executor of
// theirs (a strand too) back to the runtime.
class RuntimeLink final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    // use_service needs the one-argument form; make_service in the constructor passes the runtime.
    explicit RuntimeLink(asio::execution_context& context, Runtime* runtime = nullptr)
        : service(context), runtime_(runtime) {}
    [[nodiscard]] Runtime* runtime() const { return runtime_; }

  private:
    void shutdown() override {}
    Runtime* runtime_;
};

asio::execution_context::id RuntimeLink::id;

}  // namespace

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : pool_(std::max<std::size_t>(blocking_threads, 1)),
      io_(static_cast<int>(std::max<std::size_t>(threads, 2))),
      keep_running_(asio::make_work_guard(io_)) {
    asio::make_service<RuntimeLink>(io_, this);
    asio::make_service<RuntimeLink>(pool_, this);
    const auto count = std::max<std::size_t>(threads, 2);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    stop_blocking();
    std::lock_guard lock(stop_mutex_);
    keep_running_.reset();
    io_.stop();
    // A coroutine that stops its own runtime cannot wait for its own thread.
    if (io_.get_executor().running_in_this_thread()) return;
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void Runtime::stop_blocking() {
    std::map<std::uint64_t, std::unique_ptr<detail::BlockingTask>> abandoned;
    {
        std::lock_guard lock(blocking_mutex_);
        blocking_open_ = false;
        abandoned = std::move(queued_);
        queued_.clear();
    }
    abandoned.clear();  // each task tells its waiter WorkerLost
    pool_.stop();
    // A task that stops the pool from inside it must not wait for itself.
    if (!pool_.get_executor().running_in_this_thread()) {
        std::lock_guard lock(stop_mutex_);
        pool_.join();
    }
}

Runtime* Runtime::of(const asio::any_io_executor& executor) {
    if (!executor) return nullptr;
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<RuntimeLink>(context)) return nullptr;
    return asio::use_service<RuntimeLink>(context).runtime();
}

void Runtime::submit_blocking(std::unique_ptr<detail::BlockingTask> task) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(blocking_mutex_);
        if (!blocking_open_) return;  // `task` is destroyed on the way out: WorkerLost
        id = next_task_++;
        queued_.emplace(id, std::move(task));
    }
    asio::post(pool_, [this, id] { run_blocking(id); });
}

void Runtime::run_blocking(std::uint64_t id) {
    std::unique_ptr<detail::BlockingTask> task;
    {
        std::lock_guard lock(blocking_mutex_);
        auto it = queued_.find(id);
        if (it == queued_.end()) return;  // stop_blocking() took it first
        task = std::move(it->second);
        queued_.erase(it);
    }
    task->run();
}

void Runtime::block_on(asio::awaitable<void> work) {
    asio::co_spawn(io_, std::move(work), asio::use_future).get();
}

}  // namespace quorvane::rt
