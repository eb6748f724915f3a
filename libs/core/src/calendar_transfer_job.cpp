// The calendar transfer job: cycle after cycle, everything read again from the store, one appointment
// carried forward per cycle while the transfer gate and the outbound leases of both accounts are held.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "busy_retry.hpp"
#include "quorvane/core/calendar_transfers.hpp"
#include "quorvane/core/transfers.hpp"
#include "quorvane/store/event_transfers.hpp"
#include "quorvane/store/outbound_lease.hpp"
#include "quorvane/store/sync.hpp"

namespace quorvane::core::calendar_transfers {

namespace {

using contracts::TransferStep;
using detail::on_store;

// How a cycle ended.
enum class CycleEnd : std::uint8_t {
    settled,           // the store settled the job: it is over
    next,              // start the next cycle at once
    await_providers,   // an account is not connected
    await_quiet_store  // a lease is held elsewhere, or local changes wait for their replay
};

asio::awaitable<std::expected<store::records::Job, CoreError>> stored_job(store::Store store,
                                                                          contracts::LocalId id) {
    auto read = [store, id] { return store::records::job(store, id); };
    co_return co_await on_store(std::move(read));
}

bool is_open(const contracts::EventTransferItem& item) {
    return item.step != TransferStep::done && item.step != TransferStep::skipped && !item.error;
}

// The accounts a job writes to, each once, in ascending id order: the order every holder of more than one
// lease takes them in.
std::vector<contracts::LocalId> involved_accounts(const store::records::Job& job) {
    const std::set<contracts::LocalId> ids{job.source.account_id, job.target.account_id};
    return {ids.begin(), ids.end()};
}

// All the leases, or none: one refused gives back those already taken.
std::expected<std::vector<store::outbound::OutboundLease>, store::StoreError> take_leases(
    const store::Store& store, const std::vector<contracts::LocalId>& accounts) {
    std::vector<store::outbound::OutboundLease> leases;
    for (const auto account : accounts) {
        auto lease = store::outbound::try_outbound_lease(store, account);
        if (!lease) return std::unexpected(std::move(lease.error()));
        leases.push_back(std::move(*lease));
    }
    return leases;
}

std::expected<bool, store::StoreError> replay_waiting(const store::Store& store,
                                                      const std::vector<contracts::LocalId>& accounts) {
    for (const auto account : accounts) {
        auto ready = store::sync::has_ready_outbound_work(store, account);
        if (!ready || *ready) return ready;
    }
    return false;
}

// The item's error: the account's own failure text is of no use once it has been reconnected.
std::string failure_text(const CoreError& error) {
    if (error.code == "Auth" || error.code == "Throttled" || error.code == "Network")
        return std::string(account_unavailable);
    return error.message;
}

// Finishes the moves whose source is deleted already, then asks the store whether the job is over.
asio::awaitable<std::expected<bool, CoreError>> settle(store::Store store, contracts::LocalId id,
                                                       contracts::EventTransferPlan plan) {
    for (std::size_t index = 0; index < plan.sources.size(); ++index) {
        const auto& item = plan.sources[index];
        if (item.step != TransferStep::source_deleted || item.error) continue;
        auto finish = [store, id, index] {
            return store::event_transfers::checkpoint_event_transfer(
                store, id, index, TransferStep::source_deleted, TransferStep::done, std::nullopt);
        };
        auto finished = co_await on_store(std::move(finish));
        if (!finished) co_return std::unexpected(std::move(finished.error()));
    }
    auto settle_job = [store, id] { return store::event_transfers::settle_event_transfer(store, id); };
    co_return co_await on_store(std::move(settle_job));
}

// One appointment under the gate and the leases, both held by the caller; its failure is recorded on
// the item, and only a failure to record it ends the job.
asio::awaitable<std::expected<CycleEnd, CoreError>> carry_one(
    Core core, contracts::LocalId id, std::shared_ptr<contracts::Provider> source,
    std::shared_ptr<contracts::Provider> destination) {
    auto active = co_await job_active(core, id);
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active) co_return CycleEnd::next;
    auto start = [store = core.store, id] { return store::event_transfers::start_event_transfer(store, id); };
    auto started = co_await on_store(std::move(start));
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto job = co_await stored_job(core.store, id);
    if (!job) co_return std::unexpected(std::move(job.error()));
    auto current = plan(*job);
    if (!current) co_return std::unexpected(std::move(current.error()));
    const auto open = std::ranges::find_if(current->sources, is_open);
    if (open == current->sources.end()) co_return CycleEnd::next;
    const auto index = static_cast<std::size_t>(open - current->sources.begin());

    auto store = core.store;
    auto carried = co_await transfer_appointment(std::move(core), std::move(*job), std::move(source),
                                                 std::move(destination), index);
    if (carried) co_return CycleEnd::next;
    auto fail = [store, id, index, text = failure_text(carried.error())] {
        return store::event_transfers::fail_event_transfer(store, id, index, text);
    };
    auto recorded = co_await on_store(std::move(fail));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return CycleEnd::next;
}

asio::awaitable<std::expected<CycleEnd, CoreError>> cycle(Core core, contracts::LocalId id,
                                                          ProviderSource providers) {
    auto job = co_await stored_job(core.store, id);
    if (!job) co_return std::unexpected(std::move(job.error()));
    auto first = plan(*job);
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto settled = co_await settle(core.store, id, std::move(*first));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (*settled) co_return CycleEnd::settled;

    auto source = providers(job->source.account_id);
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto destination = providers(job->target.account_id);
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    if (!*source || !*destination) co_return CycleEnd::await_providers;

    auto permit = co_await core.transfer_worker_gate->acquire();
    if (!permit) co_return std::unexpected(CoreError::invalid(std::string(transfer_queue_stopped)));
    const auto accounts = involved_accounts(*job);
    auto lease = [store = core.store, accounts] { return take_leases(store, accounts); };
    auto leases = co_await on_store(std::move(lease));
    if (!leases) {
        if (leases.error().code == "Busy") co_return CycleEnd::await_quiet_store;
        co_return std::unexpected(std::move(leases.error()));
    }
    auto check = [store = core.store, accounts] { return replay_waiting(store, accounts); };
    auto waiting = co_await on_store(std::move(check));
    if (!waiting) co_return std::unexpected(std::move(waiting.error()));
    if (*waiting) co_return CycleEnd::await_quiet_store;
    // The leases and the permit are given back when this frame ends, whatever the appointment did.
    co_return co_await carry_one(std::move(core), id, std::move(*source), std::move(*destination));
}

}  // namespace

ProviderSource transfer_providers(Core core) {
    return [core = std::move(core)](contracts::LocalId account) {
        return transfers::transfer_provider(core, account);
    };
}

asio::awaitable<std::expected<void, CoreError>> run_calendar_transfer(Core core, contracts::LocalId id,
                                                                      ProviderSource providers) {
    for (;;) {
        auto ended = co_await cycle(core, id, providers);
        if (!ended) co_return std::unexpected(std::move(ended.error()));
        switch (*ended) {
            case CycleEnd::settled:
                co_return std::expected<void, CoreError>{};
            case CycleEnd::next:
                break;
            case CycleEnd::await_providers:
                (void)co_await core.clock->sleep(provider_wait);
                break;
            case CycleEnd::await_quiet_store:
                (void)co_await core.clock->sleep(busy_wait);
                break;
        }
    }
}

asio::awaitable<std::expected<void, CoreError>> run_calendar_transfer(Core core, contracts::LocalId id) {
    auto providers = transfer_providers(core);
    co_return co_await run_calendar_transfer(std::move(core), id, std::move(providers));
}

}  // namespace quorvane::core::calendar_transfers
