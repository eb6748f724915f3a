#include "quorvane/transfer/run.hpp"

#include <quorvane/contracts/transfer_plan.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/store/jobs.hpp>
#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/store/sync.hpp>
#include <quorvane/store/transfers.hpp>
#include <quorvane/transfer/item.hpp>

#include "pool.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::transfer {

namespace {

using contracts::ProviderError;
using store::transfers::TransferItemStep;
using SteadyTime = std::chrono::steady_clock::time_point;

// How one pass over an item ended.
enum class ItemEnd {
    next,   // go on with the next seq
    again,  // back to the item start for the same seq
    stop,   // the run returns without error
};

using Leases = std::vector<store::outbound::OutboundLease>;

// The leases of every account of the set, in ascending order, all or none.
asio::awaitable<Result<Leases>> take_leases(store::Store store, std::set<contracts::LocalId> accounts) {
    auto take = [store, accounts]() -> std::expected<Leases, store::StoreError> {
        Leases leases;
        for (const auto account : accounts) {
            auto lease = store::outbound::try_outbound_lease(store, account);
            if (!lease) return std::unexpected(std::move(lease.error()));
            leases.push_back(std::move(*lease));
        }
        return leases;
    };
    co_return co_await detail::on_pool(std::move(take));
}

// Whether an account of the set has local changes ready for replay, asked in ascending order.
asio::awaitable<Result<bool>> outbound_ready(store::Store store, std::set<contracts::LocalId> accounts) {
    for (const auto account : accounts) {
        auto ask = [store, account] { return store::sync::has_ready_outbound_work(store, account); };
        auto ready = co_await detail::on_pool(std::move(ask));
        if (!ready) co_return std::unexpected(std::move(ready.error()));
        if (*ready) co_return true;
    }
    co_return false;
}

// Sleeps until `deadline` in slices of at most wait_slice, checking the job after each (the caller has
// just checked it); false when the job stopped meanwhile.
asio::awaitable<Result<bool>> wait_until(store::Store store, contracts::LocalId job, SteadyTime deadline,
                                         std::shared_ptr<rt::Clock> clock) {
    for (;;) {
        const auto now = clock->steady_now();
        if (now >= deadline) co_return true;
        const auto remaining = std::min<std::chrono::nanoseconds>(deadline - now, wait_slice);
        (void)co_await clock->sleep(remaining);
        auto active = co_await job_active(store, job);
        if (!active) co_return std::unexpected(std::move(active.error()));
        if (!*active) co_return false;
    }
}

struct RunContext {
    store::Store store;
    std::shared_ptr<contracts::Provider> source;
    std::shared_ptr<contracts::Provider> destination;
    contracts::LocalId job;
    contracts::RemoteRef target;
    bool move = false;
    std::uint64_t limit = mime_limit;
    std::set<contracts::LocalId> accounts;
    std::shared_ptr<rt::Clock> clock;
};

asio::awaitable<Result<ItemEnd>> fail_item(RunContext context, std::uint32_t seq, TransferError error) {
    auto reloaded = co_await load_item(context.store, context.job, seq);
    if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
    auto fail = [store = context.store, job = context.job, seq, step = reloaded->step,
                 text = std::string(outcome_text(error))] {
        return store::transfers::fail_transfer_item(store, job, seq, step, text, false);
    };
    auto failed = co_await detail::on_pool(std::move(fail));
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    co_return ItemEnd::next;
}

// A failed attempt: wait and try again, pause the job, or fail the item.
asio::awaitable<Result<ItemEnd>> after_failure(RunContext context, std::uint32_t seq, std::uint32_t attempt,
                                               TransferError error) {
    auto active = co_await job_active(context.store, context.job);
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active) co_return ItemEnd::stop;

    const auto* provider_error = error.provider();
    const bool network = provider_error && provider_error->is<ProviderError::Network>();
    const auto* throttled = provider_error ? provider_error->get_if<ProviderError::Throttled>() : nullptr;
    if ((network || throttled) && attempt < pausing_attempt) {
        const std::chrono::nanoseconds delay =
            network ? std::chrono::nanoseconds(network_delay(attempt)) : throttled->retry_after;
        const auto deadline = rt::deadline_after(context.clock->steady_now(), delay);
        auto waited = co_await wait_until(context.store, context.job, deadline, context.clock);
        if (!waited) co_return std::unexpected(std::move(waited.error()));
        co_return *waited ? ItemEnd::again : ItemEnd::stop;
    }
    const bool auth = provider_error && provider_error->is<ProviderError::Auth>();
    if (network || throttled || auth) {
        auto pause = [store = context.store, job = context.job, text = std::string(outcome_text(error))] {
            return store::transfers::pause_transfer_run(store, job, text);
        };
        auto paused = co_await detail::on_pool(std::move(pause));
        if (!paused) co_return std::unexpected(std::move(paused.error()));
        co_return ItemEnd::stop;
    }
    co_return co_await fail_item(std::move(context), seq, std::move(error));
}

// One pass of the item loop for `seq`.
asio::awaitable<Result<ItemEnd>> item_pass(RunContext context, std::uint32_t seq) {
    auto active = co_await job_active(context.store, context.job);
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active) co_return ItemEnd::stop;
    auto item = co_await load_item(context.store, context.job, seq);
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (item->failed || item->skipped || item->step == TransferItemStep::done) co_return ItemEnd::next;

    // A message the destination cannot take is skipped before its content is read from the source.
    const bool not_imported =
        item->step == TransferItemStep::pending || item->step == TransferItemStep::staged;
    if (item->source.size > context.limit && not_imported) {
        auto skip = [store = context.store, job = context.job, seq, step = item->step] {
            return store::transfers::fail_transfer_item(store, job, seq, step, outcome_too_large, true);
        };
        auto skipped = co_await detail::on_pool(std::move(skip));
        if (!skipped) co_return std::unexpected(std::move(skipped.error()));
        co_return ItemEnd::next;
    }

    auto leases = co_await take_leases(context.store, context.accounts);
    if (!leases) {
        const auto* store_error = leases.error().store();
        if (!store_error || !store_error->is<store::StoreError::Busy>())
            co_return std::unexpected(std::move(leases.error()));
        (void)co_await context.clock->sleep(lease_retry);
        co_return ItemEnd::again;
    }
    auto ready = co_await outbound_ready(context.store, context.accounts);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    if (*ready) {
        leases->clear();
        (void)co_await context.clock->sleep(lease_retry);
        co_return ItemEnd::again;
    }
    auto still = co_await job_active(context.store, context.job);
    if (!still) co_return std::unexpected(std::move(still.error()));
    if (!*still) co_return ItemEnd::stop;
    auto begin = [store = context.store, job = context.job, seq] {
        return store::transfers::begin_transfer_attempt(store, job, seq);
    };
    auto attempt = co_await detail::on_pool(std::move(begin));
    if (!attempt) co_return std::unexpected(std::move(attempt.error()));

    auto carried = co_await transfer_item(context.store, context.job, std::move(*item), context.source,
                                          context.destination, context.target, context.move);
    leases->clear();
    if (carried) {
        auto after = co_await job_active(context.store, context.job);
        if (!after) co_return std::unexpected(std::move(after.error()));
        co_return *after ? ItemEnd::next : ItemEnd::stop;
    }
    co_return co_await after_failure(std::move(context), seq, *attempt, std::move(carried.error()));
}

}  // namespace

std::chrono::seconds network_delay(std::uint32_t attempt) {
    constexpr std::chrono::seconds delays[] = {std::chrono::seconds(5), std::chrono::seconds(15),
                                               std::chrono::seconds(60), std::chrono::seconds(300)};
    const std::uint32_t index = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt, 4) - 1;
    return delays[index];
}

std::uint64_t size_limit(std::optional<std::uint64_t> destination_maximum) {
    if (destination_maximum && *destination_maximum < mime_limit) return *destination_maximum;
    return mime_limit;
}

asio::awaitable<Result<void>> run_transfer(store::Store store, std::shared_ptr<contracts::Provider> source,
                                           std::shared_ptr<contracts::Provider> destination,
                                           contracts::LocalId job, std::shared_ptr<rt::Clock> clock) {
    auto settled = co_await settle(store, job);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (*settled) co_return Result<void>{};

    auto read = [store, job] { return store::records::job(store, job); };
    auto stored = co_await detail::on_pool(std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    using store::records::JobKind;
    if (stored->kind != JobKind::CopyMessages && stored->kind != JobKind::MoveMessages)
        co_return std::unexpected(invalid(std::string(not_a_message_transfer)));
    auto plan = json::from_value<contracts::TransferPlan>(stored->options);
    if (!plan) co_return std::unexpected(invalid(std::string(invalid_transfer_plan)));

    auto active = co_await job_active(store, job);
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active) co_return Result<void>{};

    const bool move = stored->kind == JobKind::MoveMessages;
    if (move && source->kind() == contracts::AccountKind::Pop3)
        co_return std::unexpected(TransferError(ProviderError::unsupported(std::string(read_only_source))));
    const auto destination_capabilities = co_await destination->capabilities();
    const auto source_capabilities = co_await source->capabilities();
    if (!source_capabilities.mail || !destination_capabilities.mail_import)
        co_return std::unexpected(TransferError(ProviderError::unsupported(std::string(mail_import_export))));
    if (!source->mail() || !destination->mail())
        co_return std::unexpected(
            TransferError(ProviderError::unsupported(std::string(mail_transfer_feature))));

    RunContext context{.store = store,
                       .source = std::move(source),
                       .destination = std::move(destination),
                       .job = job,
                       .target = plan->target,
                       .move = move,
                       .limit = size_limit(destination_capabilities.max_message_size),
                       .accounts = {stored->source.account_id, stored->target.account_id},
                       .clock = std::move(clock)};

    auto start = [store, job] { return store::transfers::start_transfer_run(store, job); };
    auto started = co_await detail::on_pool(std::move(start));
    if (!started) co_return std::unexpected(std::move(started.error()));

    const auto count = static_cast<std::uint32_t>(plan->sources.size());
    for (std::uint32_t seq = 0; seq < count;) {
        auto end = co_await item_pass(context, seq);
        if (!end) co_return std::unexpected(std::move(end.error()));
        if (*end == ItemEnd::stop) co_return Result<void>{};
        if (*end == ItemEnd::next) ++seq;
    }
    auto finish = [store, job] { return store::transfers::finish_transfer_run(store, job); };
    co_return co_await detail::on_pool(std::move(finish));
}

}  // namespace quorvane::transfer
