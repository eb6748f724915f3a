#include "quorvane/migration/engine.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine_destination.hpp"
#include "quorvane/migration/classification.hpp"
#include "quorvane/migration/plan.hpp"

namespace quorvane::migration {

namespace {

using Outcome = std::expected<void, Error>;

bool is_conflict(const Error& failure) {
    const auto* provider = failure.provider_error();
    return provider && provider->is<contracts::ProviderError::Conflict>();
}

// The source answered a read of one of its items or collections with "not found".
bool source_not_found(const Error& failure) {
    const auto* step = failure.get_if<Error::ProviderStep>();
    return step && step->side == side::source && step->error.is<contracts::ProviderError::NotFound>();
}

// Whether the source still lists the collection: none when that cannot be told (the source has no
// such view or its listing failed), so a collection is gone only on the source's own word.
asio::awaitable<std::optional<bool>> ask_listed(const model::Collection& collection, EngineContext& context) {
    const auto ids = co_await engine::collection_ids(*context.source, collection.kind);
    if (!ids) co_return std::nullopt;
    co_return std::ranges::find(*ids, collection.remote.remote_id) != ids->end();
}

// The same, answered from what this pass already asked: a source with many collections costs
// dozens of requests per listing, and every item of a folder gone fails one after another.
asio::awaitable<std::optional<bool>> still_listed(const model::Collection& collection, EngineContext& context,
                                                  engine::ListedCollections& known) {
    if (const auto found = known.find(collection.key); found != known.end()) co_return found->second;
    const std::optional<bool> listed = co_await ask_listed(collection, context);
    if (listed) known.insert_or_assign(collection.key, *listed);
    co_return listed;
}

// "Folder", "Calendar", "Address book" or "Task list", as the destination's failures name them too.
using engine::collection_noun;

// The text an item fails with. An item the source no longer finds because its whole folder (or
// calendar, address book, task list) is gone says so, naming the collection: "Folder "Bravo" is no
// longer on the source server"; every other failure keeps its own text.
asio::awaitable<std::expected<std::string, Error>> item_failure_text(EngineContext& context,
                                                                     const std::string& run,
                                                                     const std::string& key,
                                                                     const Error& failure,
                                                                     engine::ListedCollections& listings) {
    if (source_not_found(failure)) {
        auto collections = co_await journal::item_collections(context.journal, run, key);
        if (!collections) co_return std::unexpected(std::move(collections.error()));
        for (const auto& collection : *collections) {
            const std::optional<bool> listed = co_await still_listed(collection, context, listings);
            if (listed == false)
                co_return std::string(collection_noun(collection.kind)) + " \"" + collection.name +
                    "\" is no longer on the source server";
        }
    }
    co_return failure.message();
}

// Whether an inventory failure says that the collection itself is gone from the source: the folder
// mapping no longer found it (or an ancestor), or the source answered the listing of its contents
// with "not found" and no longer lists it. A "not found" for a collection still listed waits, as
// every other inventory failure does. The listing is asked afresh: whether a whole collection fails
// is never decided from an earlier answer.
asio::awaitable<bool> collection_gone(const model::Collection& collection, const Error& failure,
                                      EngineContext& context) {
    if (const auto* refused = failure.get_if<Error::Invalid>())
        co_return refused->text == source_folder_disappeared;
    if (!source_not_found(failure)) co_return false;
    const std::optional<bool> listed = co_await ask_listed(collection, context);
    co_return listed == false;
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
                                                      const Plan& plan, Streak& streak,
                                                      engine::ListedCollections& source_listings,
                                                      engine::ListedCollections& destination_listings) {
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
    // That item is one of another collection where there is one: a folder whose every read fails
    // (a server that cannot open it) would otherwise only ever be tested against itself, and hold
    // every folder after it.
    bool probing = false;
    if ((*pending)->key == streak.key && streak.failures >= engine::transient_failures_before_probe) {
        auto next = co_await journal::next_pending_item_elsewhere(context.journal, run, streak.key);
        if (next && !*next) next = co_await journal::next_pending_item(context.journal, run, streak.key);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (*next) {
            pending = std::move(next);
            probing = true;
        }
    }
    const std::string key = (*pending)->key;
    auto copied = co_await engine::copy_step(std::move(**pending), context, run, plan, destination_listings);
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
        auto text = co_await item_failure_text(context, run, key, copied.error(), source_listings);
        if (!text) co_return std::unexpected(std::move(text.error()));
        outcome = co_await journal::finish_item(context.journal, run, key, std::move(*text));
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
    // A collection gone from the source would never come back by waiting: it fails, where the run's
    // failures show it, and the inventory goes on with the next one.
    const bool gone = co_await collection_gone((*open)->collection, recorded.error(), context);
    if (gone)
        co_return co_await journal::fail_collection(context.journal, run, std::move((*open)->collection),
                                                    std::string(source_folder_disappeared));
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
    // What the source's and the destination's listings said during this call, until the next
    // inventory turn.
    engine::ListedCollections source_listings;
    engine::ListedCollections destination_listings;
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
            auto copied =
                co_await copy_work(context, run, plan, streak, source_listings, destination_listings);
            if (!copied) co_return std::unexpected(std::move(copied.error()));
            if (*copied) co_return Outcome{};
        } else {
            // An inventory turn may follow a change of the collections (a retry of a folder that was
            // gone, say, or folders mapped anew): what the listings said before no longer holds.
            source_listings.clear();
            destination_listings.clear();
            auto inventoried = co_await inventory_work(context, run, plan);
            if (!inventoried) co_return inventoried;
        }
    }
}

}  // namespace quorvane::migration
