// Run supervision: exactly one task per active run. The run-task map's lock serialises
// ensure_run_task against a task's decision to stop, so a control action committed before
// ensure_run_task is always seen by some task.

#include "quorvane/app/service.hpp"

#include <atomic>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "quorvane/migration/journal.hpp"

namespace quorvane::app {

namespace {

bool is_active(const std::string& state) {
    return state == "running" || state == "waiting";
}

std::int64_t unix_now(const rt::Clock& clock) {
    return clock.now().unix_seconds();
}

// Marks the task's entry completed however the task ends (returned, thrown or destroyed).
struct CompletionMark {
    std::shared_ptr<std::atomic<bool>> done;
    ~CompletionMark() { done->store(true, std::memory_order_release); }
};

}  // namespace

asio::awaitable<void> MigrationService::ensure_run_task(std::string run) {
    auto executor = co_await asio::this_coro::executor;
    auto guard = co_await run_tasks_mutex_.lock();
    if (!guard) co_return;
    auto it = run_tasks_.find(run);
    // A task that ends normally removes its own entry under this lock; one that ended abnormally
    // left its entry with `done` set.
    if (it != run_tasks_.end() && !it->second.done->load(std::memory_order_acquire)) co_return;
    TaskEntry entry{std::make_shared<std::atomic<bool>>(false)};
    run_tasks_[run] = entry;
    // Spawned while the lock is held: the new task's first look waits for this holder to finish.
    asio::co_spawn(
        executor,
        [](std::shared_ptr<MigrationService> service, std::string run,
           std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
            CompletionMark mark{std::move(done)};
            co_await run_task(std::move(service), std::move(run));
        }(shared_from_this(), run, entry.done),
        asio::detached);
}

asio::awaitable<bool> MigrationService::has_live_task(std::string run) {
    auto guard = co_await run_tasks_mutex_.lock();
    if (!guard) co_return false;
    auto it = run_tasks_.find(run);
    co_return it != run_tasks_.end() && !it->second.done->load(std::memory_order_acquire);
}

// The plan's two accounts, their providers (source first), then the engine; the first failure.
asio::awaitable<std::optional<CoreError>> step_once(std::shared_ptr<MigrationService> service,
                                                    std::string run) {
    auto plan = co_await migration::journal::load_plan(service->journal_, run);
    if (!plan) co_return core_error_of(plan.error());
    const auto source_id = plan->source;
    const auto target_id = plan->target;
    auto source = co_await service->cached_provider(source_id);
    if (!source) co_return source.error();
    auto destination = co_await service->cached_provider(target_id);
    if (!destination) co_return destination.error();
    auto stepped =
        co_await service->options_.step(service->journal_, run, std::move(*source), std::move(*destination));
    if (!stepped) co_return core_error_of(stepped.error());
    co_return std::nullopt;
}

asio::awaitable<void> run_task(std::shared_ptr<MigrationService> service, std::string run) {
    const auto& clock = service->options_.clock;
    for (;;) {
        // 1. The run's view, read while holding the task map, so that stopping and removing the
        //    entry is one decision that ensure_run_task cannot interleave with.
        std::optional<std::int64_t> retry_at;
        {
            auto guard = co_await service->run_tasks_mutex_.lock();
            if (!guard) co_return;
            auto view = co_await migration::journal::run_view(service->journal_, run);
            if (!view || !is_active(view->state)) {
                service->run_tasks_.erase(run);
                co_return;
            }
            retry_at = view->retry_at;
        }
        // 2. A retry time ahead: look again a second later.
        if (retry_at && *retry_at > unix_now(*clock)) {
            co_await clock->sleep(service->options_.wait_interval);
            continue;
        }
        // 3. One step.
        auto failure = co_await step_once(service, run);
        if (!failure) continue;

        // 4. Recorded with the error's message; a sign-in problem waits for the user, anything else
        //    is tried again later with freshly connected providers.
        const bool sign_in = failure->code == "Auth" || failure->code == "AuthRequired";
        std::optional<std::int64_t> next;
        if (!sign_in) next = unix_now(*clock) + service->options_.retry_delay.count();
        // A failure to record leaves the journal's state, which the next turn reads.
        (void)co_await migration::journal::record_retry(service->journal_, run, next, failure->message,
                                                        std::nullopt, sign_in);
        co_await service->clear_providers();
    }
}

asio::awaitable<void> supervisor_task(std::shared_ptr<MigrationService> service) {
    for (;;) {
        auto runs = co_await migration::journal::active_runs(service->journal());
        // A failed listing is dropped: the next turn tries again.
        if (runs) {
            for (auto& run : *runs)
                co_await service->ensure_run_task(std::move(run));
        }
        co_await service->clock()->sleep(service->supervisor_interval());
    }
}

}  // namespace quorvane::app
