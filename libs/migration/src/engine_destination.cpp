// Destination collections that the person deleted while a run writes into them, or between runs.
// A write, import or membership copy that the destination refuses may mean that the collection
// itself is gone; the destination's own listing tells, once per collection and engine pass. A mail
// folder is then found again by its path or made, as the inventory does; the other kinds have no
// operation that makes a collection, so their items fail, naming the collection.
#include "engine_destination.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/migration/verification.hpp"

namespace quorvane::migration::engine {

namespace {

using contracts::RemoteRef;
using model::DataKind;

template <class Listed>
std::vector<std::string> ids_of(const Listed& listed) {
    std::vector<std::string> ids;
    ids.reserve(listed.size());
    for (const auto& entry : listed)
        ids.push_back(entry.remote.remote_id);
    return ids;
}

}  // namespace

asio::awaitable<std::optional<std::vector<std::string>>> collection_ids(contracts::Provider& side,
                                                                        DataKind kind) {
    using Ids = std::optional<std::vector<std::string>>;
    switch (kind) {
        case DataKind::Mail:
            if (auto* mail = side.mail()) {
                auto listed = co_await mail->list_folders();
                if (listed) co_return Ids(ids_of(*listed));
            }
            break;
        case DataKind::Calendar:
            if (auto* calendar = side.calendar()) {
                auto listed = co_await calendar->list_calendars();
                if (listed) co_return Ids(ids_of(*listed));
            }
            break;
        case DataKind::Contacts:
            if (auto* contacts = side.contacts()) {
                auto listed = co_await contacts->list_addressbooks();
                if (listed) co_return Ids(ids_of(*listed));
            }
            break;
        case DataKind::Tasks:
            if (auto* tasks = side.tasks()) {
                auto listed = co_await tasks->list_task_lists();
                if (listed) co_return Ids(ids_of(*listed));
            }
            break;
    }
    co_return Ids{};
}

std::string_view collection_noun(DataKind kind) {
    switch (kind) {
        case DataKind::Calendar:
            return "Calendar";
        case DataKind::Contacts:
            return "Address book";
        case DataKind::Tasks:
            return "Task list";
        case DataKind::Mail:
            break;
    }
    return "Folder";
}

std::string gone_at_destination(const model::Collection& collection) {
    return std::string(collection_noun(collection.kind)) + " \"" + collection.name +
           "\" is gone at the destination";
}

bool refused_by_destination(const Error& failure) {
    const auto* step = failure.get_if<Error::ProviderStep>();
    if (!step || step->side != side::destination) return false;
    if (step->operation != operation::import && step->operation != operation::membership &&
        step->operation != operation::verify)
        return false;
    return sort_copy_failure(failure) == CopyFailure::FailItem;
}

bool copy_gone(const Error& failure) {
    const auto* step = failure.get_if<Error::ProviderStep>();
    return step && step->side == side::destination && step->operation == operation::verify &&
           step->error.is<contracts::ProviderError::NotFound>();
}

asio::awaitable<std::expected<bool, Error>> map_missing_destinations(
    std::vector<model::Collection>& collections, EngineContext& context, const std::string& run,
    const Plan& plan, ListedCollections& memory) {
    std::vector<model::Collection*> unasked;
    for (auto& collection : collections) {
        if (!collection.target) continue;
        const auto known = memory.find(collection.key);
        if (known == memory.end()) {
            unasked.push_back(&collection);
        } else if (!known->second) {
            co_return std::unexpected(invalid(gone_at_destination(collection)));
        }
    }
    if (unasked.empty()) co_return false;
    // An item's collections are all of its kind: one listing answers for each of them.
    auto listed = co_await collection_ids(*context.destination, unasked.front()->kind);
    bool mapped = false;
    for (auto* collection : unasked) {
        // A listing that failed decides nothing: the failure stands, and the collection is not asked
        // about again in this pass.
        if (!listed || std::ranges::find(*listed, collection->target->remote_id) != listed->end()) {
            memory[collection->key] = true;
            continue;
        }
        if (collection->kind != DataKind::Mail) {
            memory[collection->key] = false;
            co_return std::unexpected(invalid(gone_at_destination(*collection)));
        }
        auto target = co_await map_folder(*collection, context, plan);
        if (!target) {
            // A wait says nothing of the folder: it is looked for again after the wait.
            if (sort_copy_failure(target.error()) == CopyFailure::Wait)
                co_return std::unexpected(std::move(target.error()));
            memory[collection->key] = false;
            co_return std::unexpected(invalid(gone_at_destination(*collection)));
        }
        collection->target = std::move(*target);
        auto stored = co_await journal::update_collection(context.journal, run, *collection);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        memory[collection->key] = true;
        mapped = true;
    }
    co_return mapped;
}

}  // namespace quorvane::migration::engine
