#pragma once
// What the copy step does when the destination no longer has what the journal records there: a copy
// that is gone is made again, and a collection that is gone is mapped again or names itself in the
// failure of its items.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/migration/engine.hpp"

namespace quorvane::migration::engine {

// A destination failure of an import, a membership copy or a verification that fails the item (not
// a wait): the collection written into may be gone.
[[nodiscard]] bool refused_by_destination(const Error& failure);

// The ids of `side`'s collections of `kind`; none when that side has no such view or its listing
// failed, which decides nothing.
[[nodiscard]] asio::awaitable<std::optional<std::vector<std::string>>> collection_ids(
    contracts::Provider& side, model::DataKind kind);

// The verification found no copy at the destination: only the destination's "not found" says so.
[[nodiscard]] bool copy_gone(const Error& failure);

// Looks for the item's destination `collections` that this pass has not asked about yet in the
// destination's listing of their kind, and maps each mail folder no longer listed again (by its path
// or made), storing its new target in the journal and in `collections`. True when one was mapped
// again; false when nothing changed (the item's own failure stands). Fails with
// gone_at_destination() for a collection that is gone and cannot be made again.
[[nodiscard]] asio::awaitable<std::expected<bool, Error>> map_missing_destinations(
    std::vector<model::Collection>& collections, EngineContext& context, const std::string& run,
    const Plan& plan, ListedCollections& memory);

}  // namespace quorvane::migration::engine
