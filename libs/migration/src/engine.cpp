#include "quorvane/migration/engine.hpp"

#include <chrono>
#include <utility>

#include "quorvane/migration/classification.hpp"
#include "quorvane/migration/plan.hpp"

namespace quorvane::migration {

namespace {

using Outcome = std::expected<void, Error>;

bool is_conflict(const Error& failure) {
    const auto* provider = failure.provider_error();
    return provider && provider->is<contracts::ProviderError::Conflict>();
}

// The item that failed the last copies with a transient error, and how often in a row. A transient
// failure says the account is unreachable, and the run waits; but when it is always the same item,
// the item itself may be what fails (a message the server never sends whole), and waiting would
// hold the run for ever.
struct Streak {
    std::string key;
    std::size_t failures = 0;
    std::string last_error;  // display text of its last failure
};

// True once the run is finished: nothing was left to copy.
asio::awaitable<std::expected<bool, Error>> copy_work(EngineContext& context, const std::string& run,
                                                      const Plan& plan, Streak& streak) {
    auto pending = co_await journal::next_pending_item(context.journal, run);
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    if (!*pending) {
        auto finished = co_await journal::finish_run(context.journal, run);
        if (!finished) co_return std::unexpected(std::move(finished.error()));
        co_return true;
    }
    // After enough transient failures of one item, the next pending item is tried once in its
    // place: if that one copies, the account is reachable and the first item fails with its last
    // error (retry_failed brings it back); if not, the account is what fails, and the run waits.
    bool probing = false;
    if ((*pending)->key == streak.key && streak.failures >= engine::transient_failures_before_probe) {
        auto next = co_await journal::next_pending_item(context.journal, run, streak.key);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (*next) {
            pending = std::move(next);
            probing = true;
        }
    }
    const std::string key = (*pending)->key;
    auto copied = co_await engine::copy_step(std::move(**pending), context, run, plan);
    Outcome outcome;
    if (copied && probing) {
        // A copy cut short by a pause also ends without an error, and proves nothing.
        auto running = co_await journal::is_running(context.journal, run);
        if (!running) co_return std::unexpected(std::move(running.error()));
        if (*running) {
            outcome = co_await journal::finish_item(context.journal, run, streak.key, streak.last_error);
            streak = Streak{};
        }
    } else if (copied) {
        streak = Streak{};
    } else if (engine::sort_copy_failure(copied.error()) == engine::CopyFailure::Wait) {
        if (probing) {
            // The other item failed too: the stuck one gets its full count of attempts again.
            streak.failures = 0;
        } else if (key == streak.key) {
            ++streak.failures;
            streak.last_error = copied.error().message();
        } else {
            streak = Streak{.key = key, .failures = 1, .last_error = copied.error().message()};
        }
        outcome = co_await classify_failure(context.journal, run, context.source, context.destination,
                                            std::move(copied.error()), false);
    } else {
        // The item failed on its own account; a stuck item before it is probed again next turn.
        if (!probing) streak = Streak{};
        outcome = co_await journal::finish_item(context.journal, run, key, copied.error().message());
    }
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return false;
}

asio::awaitable<Outcome> inventory_work(EngineContext& context, const std::string& run, const Plan& plan) {
    auto open = co_await journal::next_open_collection(context.journal, run);
    if (!open) co_return std::unexpected(std::move(open.error()));
    if (!*open) co_return co_await journal::complete_inventory(context.journal, run);
    const std::string key = (*open)->collection.key;
    auto recorded = co_await engine::inventory_step((*open)->collection, (*open)->cursor, context, run, plan);
    if (recorded) co_return Outcome{};
    // The source changed under the listing: start the collection again, so that a page read
    // before the change cannot leave stale items behind.
    if (is_conflict(recorded.error())) {
        auto reset = co_await journal::reset_collection(context.journal, run, key);
        if (!reset) co_return reset;
    }
    co_return co_await classify_failure(context.journal, run, context.source, context.destination,
                                        std::move(recorded.error()), true);
}

}  // namespace

namespace engine {

// A lost journal worker is a failure of the step, not of the item: the item itself may be fine,
// and failing it would leave it to a manual "retry failed" for nothing.
CopyFailure sort_copy_failure(const Error& failure) {
    if (const auto* provider = failure.provider_error()) {
        const bool transient = provider->is<contracts::ProviderError::Auth>() ||
                               provider->is<contracts::ProviderError::Network>() ||
                               provider->is<contracts::ProviderError::Throttled>();
        return transient ? CopyFailure::Wait : CopyFailure::FailItem;
    }
    return failure.is<Error::Journal>() || failure.is<Error::WorkerStopped>() ? CopyFailure::Wait
                                                                              : CopyFailure::FailItem;
}

}  // namespace engine

asio::awaitable<std::expected<void, Error>> engine_step(EngineContext& context, std::string run) {
    auto loaded = co_await journal::load_plan(context.journal, run);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const Plan plan = std::move(*loaded);

    if (!context.destination || context.destination->kind() != contracts::AccountKind::Vantrel)
        co_return std::unexpected(invalid("Migration destination must be Vantrel Daderized"));
    auto distinct = co_await catalog::check_distinct_mailboxes(context.source, context.destination);
    if (!distinct) co_return distinct;

    const std::shared_ptr<rt::Clock> sleeper = context.clock ? context.clock : rt::default_clock();
    Streak streak;
    for (;;) {
        auto state = co_await journal::run_state(context.journal, run);
        if (!state) co_return std::unexpected(std::move(state.error()));
        if (state->state != "running" && state->state != "waiting") co_return Outcome{};
        // The journal's clock is the one retry times were recorded with; sleeping in one-second
        // turns keeps a pause or cancel during the wait effective within a second.
        if (state->retry_at &&
            journal::retry_pending(*state->retry_at, context.journal->clock().now().unix_seconds())) {
            // A sleep ends early only when the run task is being cancelled: stop rather than poll
            // the journal in a tight loop.
            const bool slept = co_await sleeper->sleep(std::chrono::seconds(1));
            if (!slept) co_return Outcome{};
            continue;
        }
        if (state->state == "waiting") {
            auto ended = co_await journal::end_wait(context.journal, run);
            if (!ended) co_return ended;
        }
        if (state->inventory_complete) {
            auto copied = co_await copy_work(context, run, plan, streak);
            if (!copied) co_return std::unexpected(std::move(copied.error()));
            if (*copied) co_return Outcome{};
        } else {
            auto inventoried = co_await inventory_work(context, run, plan);
            if (!inventoried) co_return inventoried;
        }
    }
}

}  // namespace quorvane::migration
