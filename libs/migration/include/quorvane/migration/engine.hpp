#pragma once
// The migration engine: one call of engine_step drives one run as far as the run allows. It loops
// over units of work (one inventory page or one item), re-reading the run's row before each, so a
// pause, cancel or sign-out written by a command takes effect at the next unit without any signal:
// the journal row is the only channel between the commands and the run task.
//
// Failures of one unit are sorted into three outcomes: the item fails and the run goes on; the run
// waits and is retried later (classify_failure); or the call ends with the error, which the run
// task retries on its own terms.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/provider.hpp"
#include "quorvane/migration/error.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/migration/model.hpp"
#include "quorvane/runtime/clock.hpp"

namespace quorvane::migration {

// What engine_step works with; owned by the run task for the length of the call.
struct EngineContext {
    journal::JournalHandle journal;
    std::shared_ptr<contracts::Provider> source;
    std::shared_ptr<contracts::Provider> destination;
    // Sleeps the one-second turns while a retry time lies ahead; null takes the process's clock.
    // "Now" is always the journal's clock, the one retry times are recorded and compared with, so
    // tests hand the same manual clock to both.
    std::shared_ptr<rt::Clock> clock;
};

// Payload limits: a payload of exactly the limit is accepted.
inline constexpr std::uint64_t mail_payload_limit = 104857600;  // 100 MiB
inline constexpr std::uint64_t other_payload_limit = 4194304;   // 4 MiB
// A mail page larger than this means the source ignored the page size; the run must not trust it.
inline constexpr std::size_t max_page_entries = 200;
// Ancestors accepted above a selected folder; deeper chains are treated as a cycle.
inline constexpr std::size_t max_folder_ancestors = 128;

// The inventory's failure for a selected folder (or one of its ancestors) that the source no longer
// lists. The folder fails with it as a whole and the run goes on with the other collections.
inline constexpr std::string_view source_folder_disappeared =
    "Source folder disappeared; refresh the migration";

// Drives run `run` until it is no longer running or waiting, until it is finished, or until a
// failure cannot be handled inside the run (returned). Returns nothing when it stopped because of
// the run's state.
[[nodiscard]] asio::awaitable<std::expected<void, Error>> engine_step(EngineContext& context,
                                                                      std::string run);

namespace engine {

// What a failed copy of one item means. Authentication, an unreachable network and throttling wait
// (the first needs a new sign-in), as does a journal failure or a lost journal worker: none of
// them says anything about the item, which stays pending. Everything else fails the item alone.
enum class CopyFailure { Wait, FailItem };
[[nodiscard]] CopyFailure sort_copy_failure(const Error& failure);

// Waits in a row for the same item after which the next pending item is tried once in its place:
// when that one copies, the first item fails with its last error instead of holding the run.
inline constexpr std::size_t transient_failures_before_probe = 5;

// The destination folder for a selected mail folder, found at the destination by its path (each
// level by role, else by name under the same parent) or made there. The inventory maps each folder
// once; the copy step maps again a folder the person deleted at the destination since.
[[nodiscard]] asio::awaitable<std::expected<contracts::RemoteRef, Error>> map_folder(
    const model::Collection& collection, EngineContext& context, const Plan& plan);

// The failure of an item whose destination collection is gone and cannot be made again: `Calendar
// "Work" is gone at the destination` (Folder, Address book, Task list), by the collection's name.
[[nodiscard]] std::string gone_at_destination(const model::Collection& collection);
// "Folder", "Calendar", "Address book" or "Task list".
[[nodiscard]] std::string_view collection_noun(model::DataKind kind);

// Whether a side still lists each collection, by collection key (true: listed, false: no longer
// listed), as far as one call of engine_step has asked it; the source's and the destination's are
// kept apart. The engine forgets it all at every inventory turn and in every new call, so that a
// listing taken before a change of the collections is not taken for the state after it. Items of one
// collection that fail one after another then cost one listing, not one each.
using ListedCollections = std::map<std::string, bool, std::less<>>;

// One inventory page of `collection`, starting at `cursor` (none on the first page).
[[nodiscard]] asio::awaitable<std::expected<void, Error>> inventory_step(model::Collection collection,
                                                                         std::optional<std::string> cursor,
                                                                         EngineContext& context,
                                                                         std::string run, const Plan& plan);

// Copies, verifies and finishes one pending item, resuming from whatever stage the journal holds.
// A destination collection found missing after a write into it failed is mapped again (mail) or
// fails the item naming it; `listed` keeps what the pass learnt of the destination's collections.
[[nodiscard]] asio::awaitable<std::expected<void, Error>> copy_step(journal::PendingItem item,
                                                                    EngineContext& context, std::string run,
                                                                    const Plan& plan,
                                                                    ListedCollections& listed);

// Verifies the destination copy of `item` (which has a target) against its staged payload,
// completes its mail folder memberships, and repairs a calendar event the journal proves the
// migration created, when `repair` allows it. `destinations` are the item's destination
// collections in collection-key order, the first being the primary one.
[[nodiscard]] asio::awaitable<std::expected<void, Error>> verify_copy(
    journal::PendingItem& item, const std::vector<contracts::RemoteRef>& destinations, EngineContext& context,
    const std::string& run, const Plan& plan, bool repair);

}  // namespace engine

}  // namespace quorvane::migration
