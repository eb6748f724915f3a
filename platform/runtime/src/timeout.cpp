#include <quorvane/runtime/timeout.hpp>

#include <quorvane/runtime/strand_cancellation.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/cancellation_condition.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace quorvane::rt::detail {
namespace {

// A parallel group emits from wherever it is launched or an operation completes. So the work, the
// watchdog and the group waiting for them all live on one strand, and a cancellation of the caller
// reaches them through `link`, which is finished once the race is decided.
//
// Runs on the strand. Builds the group before awaiting it, which keeps its temporaries out of the
// co_await expression (see detail/wait_queue.hpp on GCC 12.2). The group completes once both the work
// and the watchdog have ended.
asio::awaitable<bool> race(asio::awaitable<void> work, asio::awaitable<bool> watchdog, TimeoutStrand strand,
                           std::shared_ptr<StrandCancellation> link) {
    auto group = asio::experimental::make_parallel_group(
                     asio::co_spawn(strand, std::move(work), asio::experimental::deferred),
                     asio::co_spawn(strand, std::move(watchdog), asio::experimental::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, work_error, sleep_error, elapsed] = co_await std::move(group);
    link->finished = true;
    // The watchdog won only if it really elapsed; a watchdog that was itself cancelled means the
    // caller was, and then the work's own answer to that cancellation is the result.
    if (order[0] == 1 && !sleep_error && elapsed) co_return false;
    if (work_error) std::rethrow_exception(work_error);
    co_return true;
}

}  // namespace

asio::awaitable<bool> finish_by(TimeoutStrand strand, Deadline deadline, asio::awaitable<void> work,
                                std::shared_ptr<Clock> clock) {
    auto link = std::make_shared<StrandCancellation>();
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.slot().is_connected()) {
        // Cleared by asio when the awaited race below completes and this coroutine resumes.
        cancellation.slot().template emplace<ForwardCancellation>(link, strand);
    }
    auto decided = asio::co_spawn(strand, race(std::move(work), clock->sleep_until(deadline), strand, link),
                                  asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable));
    const bool finished = co_await std::move(decided);
    co_return finished;
}

}  // namespace quorvane::rt::detail
