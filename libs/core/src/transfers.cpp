#include "quorvane/core/transfers.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "busy_retry.hpp"
#include "quorvane/runtime/timeout.hpp"
#include "quorvane/store/jobs.hpp"
#include "quorvane/store/transfers.hpp"
#include "quorvane/transfer/item.hpp"
#include "quorvane/transfer/run.hpp"

namespace quorvane::core::transfers {

namespace {

using store::records::Job;
using store::records::JobState;
using StatusReceiver = rt::broadcast::Receiver<scheduler::SyncStatus>;

// How long the driver waits for its accounts before it looks at the job again.
constexpr std::chrono::seconds mail_driver_pass{1};

asio::awaitable<std::expected<Job, CoreError>> read_mail_job(store::Store store, contracts::LocalId id) {
    auto read = [store, id] { return store::records::job(store, id); };
    co_return co_await detail::on_store(std::move(read));
}

bool paused_with_reason(const Job& job) {
    return job.state == JobState::paused && job.error.has_value();
}

bool names_account_of(const scheduler::SyncStatus& status, const Job& job) {
    return status.state == sync::actor::SyncState::idle &&
           (status.account == job.source.account_id || status.account == job.target.account_id);
}

// Waits one pass: a second, or less when a status arrives first. A receiver that lagged behind or was
// closed ends the pass only by the timer. Answers whether the job's accounts reported "idle".
asio::awaitable<bool> wait_for_accounts(StatusReceiver& statuses, Job job, std::shared_ptr<rt::Clock> clock) {
    const auto start = clock->steady_now();
    auto next = statuses.recv();
    auto received = co_await rt::with_timeout(mail_driver_pass, std::move(next), clock);
    if (!received) co_return false;
    if (*received) co_return names_account_of(**received, job);
    const auto elapsed = clock->steady_now() - start;
    if (elapsed < mail_driver_pass) (void)co_await clock->sleep(mail_driver_pass - elapsed);
    co_return false;
}

// Statuses that arrived during a run do not start passes of their own after it.
void drop_waiting(StatusReceiver& statuses) {
    for (;;) {
        auto status = statuses.try_recv();
        if (!status) return;
    }
}

}  // namespace

std::expected<std::shared_ptr<contracts::Provider>, CoreError> transfer_provider(const Core& core,
                                                                                 contracts::LocalId account) {
    if (core.local_folders && account == core.local_folders->account_id())
        return std::shared_ptr<contracts::Provider>(core.local_folders->share());
    return core.scheduler->connected_provider(account);
}

CoreError to_core_error(const transfer::TransferError& error) {
    if (const auto* provider = error.provider()) return core::to_core_error(*provider);
    if (const auto* stored = error.store()) return core::to_core_error(*stored);
    return CoreError::invalid(std::string(transfer::transfer_worker_stopped));
}

asio::awaitable<std::expected<void, CoreError>> run_mail_transfer(Core core, contracts::LocalId id) {
    auto statuses = core.scheduler->subscribe();
    bool ready = false;
    for (;;) {
        auto job = co_await read_mail_job(core.store, id);
        if (!job) co_return std::unexpected(std::move(job.error()));
        if (!paused_with_reason(*job)) {
            auto settled = co_await transfer::settle(core.store, id);
            if (!settled) co_return std::unexpected(to_core_error(settled.error()));
            if (*settled) co_return std::expected<void, CoreError>{};
        }
        const bool may_run = job->state == JobState::queued || job->state == JobState::running ||
                             (paused_with_reason(*job) && ready);
        if (may_run) {
            auto source = transfer_provider(core, job->source.account_id);
            if (!source) co_return std::unexpected(std::move(source.error()));
            auto destination = transfer_provider(core, job->target.account_id);
            if (!destination) co_return std::unexpected(std::move(destination.error()));
            if (*source && *destination) {
                auto permit = co_await core.transfer_worker_gate->acquire();
                if (!permit)
                    co_return std::unexpected(CoreError::invalid(std::string(transfer_queue_stopped)));
                auto fresh = co_await read_mail_job(core.store, id);
                if (!fresh) co_return std::unexpected(std::move(fresh.error()));
                if (paused_with_reason(*fresh) && ready) {
                    auto resume = [store = core.store, id] {
                        return store::transfers::control_transfer(store, id, JobState::queued);
                    };
                    auto resumed = co_await detail::on_store(std::move(resume));
                    if (!resumed) co_return std::unexpected(std::move(resumed.error()));
                }
                auto ran = co_await transfer::run_transfer(core.store, std::move(*source),
                                                           std::move(*destination), id, core.clock);
                if (!ran) co_return std::unexpected(to_core_error(ran.error()));
                permit->release();
                ready = false;
                drop_waiting(statuses);
                continue;
            }
        }
        const bool idle = co_await wait_for_accounts(statuses, *job, core.clock);
        if (idle) ready = true;
    }
}

}  // namespace quorvane::core::transfers
