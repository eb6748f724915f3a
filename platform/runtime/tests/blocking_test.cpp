#include <quorvane/runtime/blocking.hpp>

#include <quorvane/runtime/runtime.hpp>

#include "test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvane::rt {
namespace {

using testing::Spawned;

// Opened once by the test; blocking tasks wait on it to stay "running" as long as the test needs.
class Gate {
  public:
    void open() { opened_.set_value(); }
    void pass() const { opened_future_.wait(); }

  private:
    std::promise<void> opened_;
    std::shared_future<void> opened_future_ = opened_.get_future().share();
};

asio::awaitable<std::expected<int, WorkerLost>> blocked_answer(Gate* gate, std::promise<void>* started) {
    auto answer = [gate, started] {
        started->set_value();
        gate->pass();
        return 42;
    };
    co_return co_await blocking(std::move(answer));
}

TEST(Blocking, ReturnsTheValue) {
    Runtime runtime(2, 2);
    auto result = runtime.block_on(blocking([] { return std::string("done"); }));
    EXPECT_EQ(result, std::string("done"));
}

TEST(Blocking, RunsVoidCallables) {
    Runtime runtime(2, 2);
    std::atomic<bool> ran{false};
    auto result = runtime.block_on(blocking([&ran] { ran = true; }));
    EXPECT_TRUE(result);
    EXPECT_TRUE(ran);
}

TEST(Blocking, ThrowingCallableIsALostTask) {
    Runtime runtime(2, 2);
    auto result = runtime.block_on(blocking([]() -> int { throw std::runtime_error("disk gone"); }));
    EXPECT_EQ(result, std::unexpected(WorkerLost{}));
}

// Where each side of a blocking call ran.
struct Hops {
    bool callable_on_pool = false;
    bool caller_back_on_its_strand = false;
};

asio::awaitable<Hops> hops(Runtime* runtime) {
    auto own = co_await asio::this_coro::executor;
    auto where = [runtime] { return runtime->blocking_executor().running_in_this_thread(); };
    auto on_pool = co_await blocking(std::move(where));
    co_return Hops{on_pool.value_or(false), own.target<testing::Strand>()->running_in_this_thread()};
}

TEST(Blocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
    Runtime runtime(2, 2);
    Spawned<Hops> caller(runtime, hops(&runtime));
    const auto where = caller.get();
    EXPECT_TRUE(where.callable_on_pool);
    EXPECT_TRUE(where.caller_back_on_its_strand);
}

TEST(Blocking, StoppedPoolLosesQueuedAndLaterTasks) {
    Runtime runtime(2, 1);
    Gate gate;
    std::promise<void> started;
    auto started_future = started.get_future();
    Spawned<std::expected<int, WorkerLost>> running(runtime, blocked_answer(&gate, &started));
    started_future.wait();  // the only pool thread is now busy
    Spawned<std::expected<int, WorkerLost>> queued(runtime, blocking([] { return 1; }));

    // stop_blocking() waits for the running task, so it runs on its own thread until the gate opens.
    std::thread stopper([&runtime] { runtime.stop_blocking(); });
    EXPECT_EQ(queued.get(), std::unexpected(WorkerLost{}));
    gate.open();
    stopper.join();
    EXPECT_EQ(running.get(), 42);  // a task already running finishes and is delivered

    EXPECT_EQ(runtime.block_on(blocking([] { return 2; })), std::unexpected(WorkerLost{}));
}

TEST(Blocking, CancelledCallerDoesNotInterruptTheCallable) {
    Runtime runtime(2, 2);
    Gate gate;
    std::promise<void> started;
    std::promise<void> finished;
    auto started_future = started.get_future();
    auto finished_future = finished.get_future();
    auto work = [](Gate* g, std::promise<void>* s,
                   std::promise<void>* f) -> asio::awaitable<std::expected<int, WorkerLost>> {
        auto task = [g, s, f] {
            s->set_value();
            g->pass();
            f->set_value();
            return 1;
        };
        co_return co_await blocking(std::move(task));
    };
    Spawned<std::expected<int, WorkerLost>> caller(runtime, work(&gate, &started, &finished));
    started_future.wait();

    caller.cancel();
    EXPECT_EQ(caller.get(), std::unexpected(WorkerLost{}));  // resumed while the callable still runs
    gate.open();
    finished_future.wait();  // and the callable ran to its end
}

TEST(Blocking, OutsideARuntimeTheTaskIsLost) {
    asio::io_context context;
    auto result = asio::co_spawn(context, blocking([] { return 1; }), asio::use_future);
    context.run();
    EXPECT_EQ(result.get(), std::unexpected(WorkerLost{}));
}

TEST(Blocking, BlockingOrFlattensAndNamesTheLostTask) {
    using Result = std::expected<int, std::string>;
    const struct {
        const char* name;
        std::function<Result()> fn;
        Result want;
    } cases[] = {
        {"value", [] { return Result(5); }, Result(5)},
        {"own error", [] { return Result(std::unexpected("Item not found")); },
         std::unexpected("Item not found")},
        {"lost", []() -> Result { throw std::runtime_error("boom"); },
         std::unexpected("Storage worker stopped")},
    };
    Runtime runtime(2, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = runtime.block_on(blocking_or(c.fn, std::string("Storage worker stopped")));
        EXPECT_EQ(result, c.want);
    }
}

}  // namespace
}  // namespace quorvane::rt
