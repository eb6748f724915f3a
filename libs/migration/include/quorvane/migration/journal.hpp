#pragma once
// The migration journal "migration.db": every run, the collections it inventories, the items it
// copies and the receipts later runs reuse. The journal is the only channel between the commands,
// the supervisor and the run tasks, so each operation is one short unit of work on the one
// connection, run on the blocking pool under the connection's lock and awaited by its caller.
//
// Every operation answers its value or the migration error:
//   Error::Journal        any SQLite failure, a missing row a read requires, a column of another type
//   Error::Invalid        "Invalid migration record" for a stored or written JSON record that fails,
//                         and the fixed refusals of start_run and control_run
//   Error::WorkerStopped  the blocking task was lost, or an earlier operation ended abnormally while
//                         it held the lock (from then on the connection is never touched again)
//
// Run ids are the decimal text of the `runs` row id and are bound as text; the INTEGER affinity of
// the id and run columns makes the comparisons numeric. Times are whole Unix seconds.
// Writes never look at how many rows changed: the conditions of a change live in the statement,
// so a write that no longer applies succeeds without effect.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/bytes.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/mail_provider.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/migration/error.hpp"
#include "quorvane/migration/model.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/sqlite/connection.hpp"

namespace quorvane::migration::journal {

template <class T>
using Result = std::expected<T, Error>;

// The SQLite busy timeout: another process holding the file makes a statement wait this long.
inline constexpr std::chrono::milliseconds busy_timeout{10000};

class Journal;

// What an operation sees while it holds the connection's lock.
struct Locked {
    sqlite::Connection& connection;
    Journal& journal;
    // The current time in whole Unix seconds; operations read it once, just before the statement.
    [[nodiscard]] std::int64_t now() const;
};

// The one connection to "migration.db" behind its lock. Shared by the service, every run task and
// every operation in flight (JournalHandle).
class Journal {
  public:
    // Opens (creating when missing) the journal at `path`, applies the connection settings and
    // brings the schema to version 2. `clock` defaults to the system clock; tests pass their own.
    [[nodiscard]] static Result<std::shared_ptr<Journal>> open(const std::string& path,
                                                               std::shared_ptr<rt::Clock> clock = nullptr);

    Journal(sqlite::Connection connection, std::shared_ptr<rt::Clock> clock);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Runs `fn(Locked&)` (returning Result<T>) on the calling thread under the lock. A broken lock
    // answers WorkerStopped without calling `fn`. If `fn` leaves by an exception the lock stays
    // broken for good: the connection may be inside a half-done transaction nobody can judge.
    // Operations get the connection in the order they asked for it, so a caller that asks again
    // at once (the window listing runs, a view after a view) cannot keep the engine waiting.
    template <class F>
    std::invoke_result_t<F&, Locked&> with_connection(F& fn) {
        Turn turn(*this);
        if (broken_) return std::unexpected(worker_stopped());
        broken_ = true;
        Locked locked{connection_, *this};
        auto result = fn(locked);
        broken_ = false;
        return result;
    }

    // Which cached slot a decoded plan may take. A plan is written once by start_run and never
    // changes, and the window polls a view every second for the life of a run, so the plan of the
    // run being worked on is decoded once; the last other run viewed keeps the second slot. Nothing
    // else is kept: a journal accumulates runs for years.
    enum class PlanSlot { Unfinished, Viewed, None };
    // The decoded plan of run `id`: the cached one, or `text` decoded and kept in `slot`.
    // Call only while holding the lock.
    [[nodiscard]] Result<std::shared_ptr<const Plan>> plan_of(std::int64_t id, std::string_view text,
                                                              PlanSlot slot);
    // The cached plan of run `id`, or null. Call only while holding the lock.
    [[nodiscard]] std::shared_ptr<const Plan> cached_plan(std::int64_t id) const;
    // How many decoded plans are held (at most two). Call only while holding the lock.
    [[nodiscard]] std::size_t cached_plans() const;

    // The source and target accounts of a run's plan. An item's receipts are looked for in the runs
    // between the same two accounts, before each item is written; decoding the plan of every run
    // that holds one each time would cost more than the look-up, so the pair of each run is kept
    // once read (a few bytes a run; a plan never changes and no run is deleted).
    struct RunAccounts {
        contracts::LocalId source;
        contracts::LocalId target;
        friend bool operator==(const RunAccounts&, const RunAccounts&) = default;
    };
    // What is kept of run `id`: nothing before it was read; once read, its pair, or none when its
    // plan does not decode (such a run is between no two accounts). Call only while holding the lock.
    [[nodiscard]] std::optional<std::optional<RunAccounts>> known_accounts(std::int64_t id) const;
    // Keeps the pair of run `id`, none for a plan that does not decode. Call only while holding the
    // lock.
    void remember_accounts(std::int64_t id, std::optional<RunAccounts> accounts);

    [[nodiscard]] const rt::Clock& clock() const { return *clock_; }

    // Operations waiting for the connection behind the one that holds it.
    [[nodiscard]] std::uint64_t queued() const;

  private:
    // A ticket lock: first come, first served. Holding a turn is holding the connection.
    class Turn {
      public:
        explicit Turn(Journal& journal);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

      private:
        Journal& journal_;
    };

    mutable std::mutex mutex_;           // guards the two counters below
    std::condition_variable next_turn_;  // signalled whenever a turn ends
    std::uint64_t tickets_ = 0;          // turns handed out
    std::uint64_t serving_ = 0;          // the ticket whose turn it is
    bool broken_ = false;                // read and written only by the turn's holder
    sqlite::Connection connection_;
    std::shared_ptr<rt::Clock> clock_;
    struct CachedPlan {
        std::int64_t id = 0;
        std::shared_ptr<const Plan> plan;  // null when the slot is empty
    };
    CachedPlan unfinished_plan_;                                       // guarded by the lock
    CachedPlan viewed_plan_;                                           // guarded by the lock
    std::map<std::int64_t, std::optional<RunAccounts>> run_accounts_;  // guarded by the lock
};

using JournalHandle = std::shared_ptr<Journal>;

// ---------------------------------------------------------------------------------------------
// Records

// A run's row as the engine polls it.
struct RunState {
    std::string state;
    std::optional<std::int64_t> retry_at;
    bool inventory_complete = false;
    friend bool operator==(const RunState&, const RunState&) = default;
};

// The first collection of a run still to inventory, with the source's cursor for its next page
// (none before the first page).
struct OpenCollection {
    model::Collection collection;
    std::optional<std::string> cursor;
    friend bool operator==(const OpenCollection&, const OpenCollection&) = default;
};

// One `items` row. The inventory builds it for record_page (target, present and attachments are
// not stored there); next_pending_item reads it back with attachments 0.
struct PendingItem {
    std::string key;  // "{kind}:{remote_id}"; record_page prefixes non-mail keys with the collection key
    model::DataKind kind = model::DataKind::Mail;
    contracts::RemoteRef source;
    // Read-only and shared: the one copy of a payload (up to 100 MiB) that the copy step stages,
    // imports and verifies.
    std::optional<contracts::SharedBytes> payload;
    std::optional<contracts::MessageMeta> meta;
    std::optional<std::string> uid;
    std::optional<contracts::RemoteRef> target;
    bool present = false;
    std::uint64_t attachments = 0;
    friend bool operator==(const PendingItem&, const PendingItem&) = default;
};

// A destination mail folder and the source folder a run fills it from.
struct MappedFolder {
    contracts::RemoteRef source;  // the source folder (the collection's remote)
    contracts::RemoteRef target;  // the destination folder it was mapped to
    friend bool operator==(const MappedFolder&, const MappedFolder&) = default;
};

// What the copy step knows when it looks for an earlier run's receipt of an item.
struct ReceiptQuery {
    std::string run;
    std::string key;
    model::DataKind kind = model::DataKind::Mail;
    contracts::RemoteRef source;     // the item's source; account_id and remote_id are compared
    contracts::LocalId plan_source;  // the current plan's accounts
    contracts::LocalId plan_target;
    // The destination collection the item goes into (the target of its first collection by key);
    // compared for every kind but mail. None matches no collection.
    std::optional<contracts::RemoteRef> destination_collection;
    // A message's size: the copies the run records for other messages of that size are named too.
    std::uint64_t size = 0;
    // A message's bytes: the other messages of this run with these bytes are its twins.
    std::optional<contracts::SharedBytes> payload;
    // The destination no longer has the copy this attempt took for the item: no receipt is handed
    // out (the copies of others still are), and the item is written anew.
    bool pass_over_receipt = false;
};

// At most this many copies of other messages are named for one message: as many candidates as a
// destination's duplicate probe examines at most. A copy not named is still refused when it is
// recorded (record_message_copy).
inline constexpr std::size_t max_copies_of_others = 1000;

// What the journal knows of an item's destination copies before the copy step writes the item.
struct KnownCopies {
    // The copy an earlier run of the same accounts made of the item: its receipt. A mail receipt
    // that another item of this run records already is not handed out: that copy is the other
    // message's now, and this one is written anew.
    std::optional<contracts::RemoteRef> receipt;
    // For a message, the copies that this run and the earlier runs between the same two accounts
    // record for other messages of its size that this run lists: two source messages with the same
    // bytes are two items, and a destination that looks for an identical message before storing this
    // one passes over these. A copy recorded for a message this run does not list (the source gave
    // its messages new ids, or the message is gone) is no other message's: the destination may find
    // it by content.
    std::vector<contracts::RemoteRef> copies_of_others;
    // Among those, the copies that only twins of this message in this run record (other messages with
    // the same bytes), each with the flags, received time and keywords of a twin that failed with it.
    // A twin that failed holds a copy it could not pass with: when that copy carries this message's
    // flags and received time it is this message's (CopyRecord::reclaim).
    std::vector<contracts::MimeImport::Twin> twins;
    friend bool operator==(const KnownCopies&, const KnownCopies&) = default;
};

// A message's destination copy as the import answered it, to be recorded for its item.
struct CopyRecord {
    std::string run;
    std::string key;
    contracts::RemoteRef source;  // the item's source; account_id and remote_id are compared
    contracts::RemoteRef target;  // the destination copy, compared as recorded
    bool present = false;
    // The destination said it keeps one message per content and named this one
    // (ImportOutcome::one_per_content): it may be recorded for other messages as well.
    bool one_per_content = false;
    // The destination found this message's flags and received time on a copy that twins of this run
    // record but failed with (KnownCopies::twins): the copy is recorded for this message, and those
    // twins go back to pending without a copy, to be written anew. Refused unless every message of
    // this run that the copy is recorded for is such a failed twin.
    bool reclaim = false;
};

// What the copy step knows when an imported calendar event fails its verification.
struct CalendarReceiptQuery {
    std::string run;
    std::string key;
    contracts::RemoteRef source;
    contracts::LocalId plan_source;
    contracts::LocalId plan_target;
    contracts::RemoteRef destination_collection;
    contracts::SharedBytes payload;        // the exact bytes the earlier import must have carried
    contracts::RemoteRef expected_target;  // account_id and remote_id the earlier import must have
};

// ---------------------------------------------------------------------------------------------
// Runs

[[nodiscard]] asio::awaitable<Result<std::string>> start_run(JournalHandle journal, Plan plan);
[[nodiscard]] asio::awaitable<Result<Plan>> load_plan(JournalHandle journal, std::string run);
[[nodiscard]] asio::awaitable<Result<RunState>> run_state(JournalHandle journal, std::string run);
// True exactly when the run's state is "running".
[[nodiscard]] asio::awaitable<Result<bool>> is_running(JournalHandle journal, std::string run);
// Runs in "running" or "waiting", ascending.
[[nodiscard]] asio::awaitable<Result<std::vector<std::string>>> active_runs(JournalHandle journal);
// The 100 newest runs, newest first.
[[nodiscard]] asio::awaitable<Result<std::vector<std::string>>> recent_runs(JournalHandle journal);
// Puts an unfinished run into "auth_required" (sign_in_required) or "waiting" with the failure's
// detail, retry time and record; a paused run stays paused but keeps them for its resume.
[[nodiscard]] asio::awaitable<Result<void>> record_retry(JournalHandle journal, std::string run,
                                                         std::optional<std::int64_t> retry_at,
                                                         std::string detail,
                                                         std::optional<model::RetryInfo> retry_info,
                                                         bool sign_in_required);
[[nodiscard]] asio::awaitable<Result<void>> end_wait(JournalHandle journal, std::string run);
[[nodiscard]] asio::awaitable<Result<void>> finish_run(JournalHandle journal, std::string run);
// Starts a collection's inventory again, dropping the items that belonged to it alone.
[[nodiscard]] asio::awaitable<Result<void>> reset_collection(JournalHandle journal, std::string run,
                                                             std::string collection_key);

// The user's actions: "pause", "resume", "cancel", "retry_now", "retry_failed" (exact texts).
[[nodiscard]] asio::awaitable<Result<void>> control_run(JournalHandle journal, std::string run,
                                                        std::string action);

// ---------------------------------------------------------------------------------------------
// Run view and failures

[[nodiscard]] asio::awaitable<Result<model::RunView>> run_view(JournalHandle journal, std::string run);
// The blocking body of run_view, for callers that already hold the lock.
[[nodiscard]] Result<model::RunView> read_run_view(Locked& locked, const std::string& run);
// A "running" run whose retry time is still ahead reads as waiting.
[[nodiscard]] constexpr bool retry_pending(std::int64_t retry_at, std::int64_t now) {
    return retry_at > now;
}
// The run's failed items in item-key order.
[[nodiscard]] asio::awaitable<Result<std::vector<model::Failure>>> failed_items(JournalHandle journal,
                                                                                std::string run);

// ---------------------------------------------------------------------------------------------
// Collections, items and memberships

[[nodiscard]] asio::awaitable<Result<std::optional<OpenCollection>>> next_open_collection(
    JournalHandle journal, std::string run);
// Records one inventory page in one transaction: its items and memberships, the next cursor (none
// marks the collection done) and the collection's name as the run's current collection.
[[nodiscard]] asio::awaitable<Result<void>> record_page(JournalHandle journal, std::string run,
                                                        model::Collection collection,
                                                        std::vector<PendingItem> items,
                                                        std::optional<std::string> next_cursor);
[[nodiscard]] asio::awaitable<Result<void>> update_collection(JournalHandle journal, std::string run,
                                                              model::Collection collection);
// Every mail folder that a run between these two accounts (this run included) has mapped to a
// destination folder, each pair once.
[[nodiscard]] asio::awaitable<Result<std::vector<MappedFolder>>> mapped_folders(JournalHandle journal,
                                                                                contracts::LocalId source,
                                                                                contracts::LocalId target);
[[nodiscard]] asio::awaitable<Result<void>> complete_inventory(JournalHandle journal, std::string run);
// The first pending item in key order, or the first after the key `after`.
[[nodiscard]] asio::awaitable<Result<std::optional<PendingItem>>> next_pending_item(
    JournalHandle journal, std::string run, std::optional<std::string> after = std::nullopt);
// The first pending item in key order that is a member of none of the collections of item `key`.
[[nodiscard]] asio::awaitable<Result<std::optional<PendingItem>>> next_pending_item_elsewhere(
    JournalHandle journal, std::string run, std::string key);

// A collection that cannot be inventoried because it is gone from the source is recorded as a
// failed item of its own, so that the run's failures and report name it and the run ends with
// errors: key collection_failure_key(collection key), the collection's kind, its source reference
// and the error text, a member of the collection. A retry of the failed items drops that row and
// inventories the collection again.
// No listed item has such a key: another kind's item has its kind and id after the "::", and a
// message's key is "mail:" and its id.
inline constexpr std::string_view collection_failure_suffix = "::collection";
[[nodiscard]] inline std::string collection_failure_key(std::string_view collection_key) {
    return std::string(collection_key) + std::string(collection_failure_suffix);
}
// Records that failure and marks the collection done, in one transaction.
[[nodiscard]] asio::awaitable<Result<void>> fail_collection(JournalHandle journal, std::string run,
                                                            model::Collection collection, std::string error);
[[nodiscard]] asio::awaitable<Result<std::vector<model::Collection>>> item_collections(JournalHandle journal,
                                                                                       std::string run,
                                                                                       std::string key);
[[nodiscard]] asio::awaitable<Result<void>> stage_item(
    JournalHandle journal, std::string run, std::string key, std::optional<contracts::SharedBytes> payload,
    std::optional<contracts::MessageMeta> meta, std::optional<std::string> uid, std::uint64_t attachments);
// stage_item for an item whose payload the row holds already (from the inventory or an earlier
// attempt): the rest is recorded and the size taken from the stored payload, which is not written again.
[[nodiscard]] asio::awaitable<Result<void>> stage_item_in_place(JournalHandle journal, std::string run,
                                                                std::string key,
                                                                std::optional<contracts::MessageMeta> meta,
                                                                std::optional<std::string> uid,
                                                                std::uint64_t attachments);
// Records where the item lives at the destination and whether it was found there already.
[[nodiscard]] asio::awaitable<Result<void>> set_item_target(JournalHandle journal, std::string run,
                                                            std::string key,
                                                            std::optional<contracts::RemoteRef> target,
                                                            bool present);
// Forgets the item's destination copy `target` (none recorded, not present) when it is still the one
// recorded: the destination said it no longer has it, and the item is written anew.
[[nodiscard]] asio::awaitable<Result<void>> clear_item_target(JournalHandle journal, std::string run,
                                                              std::string key, contracts::RemoteRef target);
// Ends an item: failed with `error` when one is given (even an empty one), verified otherwise.
[[nodiscard]] asio::awaitable<Result<void>> finish_item(JournalHandle journal, std::string run,
                                                        std::string key, std::optional<std::string> error);

// ---------------------------------------------------------------------------------------------
// Receipts of earlier runs

[[nodiscard]] asio::awaitable<Result<KnownCopies>> earlier_receipt(JournalHandle journal, ReceiptQuery query);
[[nodiscard]] asio::awaitable<Result<std::optional<contracts::RemoteRef>>> calendar_receipt(
    JournalHandle journal, CalendarReceiptQuery query);
// Records the copy as set_item_target does, unless this run or an earlier run between the same two
// accounts records `target` as the copy of a message whose source is not `source` and that this run
// lists: then nothing is written and the answer is false. Two source messages with the same bytes are two
// items, each with a copy of its own, except on a destination that keeps one message per content and says so,
// or when the copy is reclaimed from failed twins (CopyRecord::reclaim).
[[nodiscard]] asio::awaitable<Result<bool>> record_message_copy(JournalHandle journal, CopyRecord record);

}  // namespace quorvane::migration::journal
