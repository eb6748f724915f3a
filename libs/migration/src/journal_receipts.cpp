// Receipts: an item row with a stored target shows that a run wrote that item to the destination.
// Keys are stable across runs over the same collections, so the copy step asks here before writing
// an item again, and before repairing a calendar event it cannot otherwise prove it created.
//
// Rows are examined newest run first and one at a time: the first accepted row wins, and a row that
// does not decode ends the search even when an older row would have been accepted, because the
// journal can then no longer vouch for what the destination holds.

#include "quorvane/migration/journal.hpp"

#include <set>

#include "quorvane/contracts/remote_records.hpp"

#include "journal_statements.hpp"

namespace quorvane::migration::journal {

namespace {

using contracts::RemoteRef;
using detail::column;
using detail::prepare;

struct Candidate {
    std::int64_t run = 0;
    RemoteRef source;
    RemoteRef target;
    std::shared_ptr<const Plan> plan;
};

// Reads the current row of a receipt query ("i.run,i.source,i.target,r.plan").
Result<Candidate> read_candidate(Locked& locked, const sqlite::Statement& statement) {
    auto run = column<std::int64_t>(statement, 0);
    if (!run) return std::unexpected(run.error());
    auto source_json = column<std::string>(statement, 1);
    if (!source_json) return std::unexpected(source_json.error());
    auto target_json = column<std::string>(statement, 2);
    if (!target_json) return std::unexpected(target_json.error());
    auto plan_json = column<std::string>(statement, 3);
    if (!plan_json) return std::unexpected(plan_json.error());
    // Earlier runs are finished and many: their plans are decoded per look-up, never kept.
    auto plan = locked.journal.plan_of(*run, *plan_json, Journal::PlanSlot::None);
    if (!plan) return std::unexpected(plan.error());
    auto source = detail::decode<RemoteRef>(*source_json);
    if (!source) return std::unexpected(source.error());
    auto target = detail::decode<RemoteRef>(*target_json);
    if (!target) return std::unexpected(target.error());
    return Candidate{*run, std::move(*source), std::move(*target), std::move(*plan)};
}

// Same account pair, same source object, and a target in the current destination account.
bool same_origin(const Candidate& candidate, const RemoteRef& source, contracts::LocalId plan_source,
                 contracts::LocalId plan_target) {
    return candidate.plan->source == plan_source && candidate.plan->target == plan_target &&
           contracts::same_remote_object(candidate.source, source) &&
           candidate.target.account_id == plan_target;
}

constexpr std::string_view memberships_of_item =
    "SELECT c.data FROM collections c JOIN memberships m ON m.run=c.run AND m.collection=c.key "
    "WHERE m.run=?1 AND m.item=?2";

// True when any collection the item belonged to in `run` went to `destination`. Every collection is
// decoded, so a broken one fails the search.
Result<bool> written_into_any(Locked& locked, std::int64_t run, const std::string& key,
                              const std::optional<RemoteRef>& destination) {
    auto texts = detail::first_column<std::string>(locked.connection, memberships_of_item, run, key);
    if (!texts) return std::unexpected(texts.error());
    bool found = false;
    for (const auto& text : *texts) {
        auto collection = detail::decode<model::Collection>(text);
        if (!collection) return std::unexpected(collection.error());
        if (destination && collection->target &&
            contracts::same_remote_object(*collection->target, *destination))
            found = true;
    }
    return found;
}

// True at the first calendar collection of the item in `run` that went to `destination`; later
// memberships are not read.
Result<bool> written_into_calendar(Locked& locked, std::int64_t run, const std::string& key,
                                   const RemoteRef& destination) {
    auto statement = prepare(locked.connection, memberships_of_item, run, key);
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
        auto data = column<std::string>(*statement, 0);
        if (!data) return std::unexpected(data.error());
        auto collection = detail::decode<model::Collection>(*data);
        if (!collection) return std::unexpected(collection.error());
        if (collection->kind == model::DataKind::Calendar && collection->target &&
            contracts::same_remote_object(*collection->target, destination)) {
            return true;
        }
    }
}

Result<std::optional<RemoteRef>> earlier_receipt_locked(Locked& locked, const ReceiptQuery& query) {
    auto statement =
        prepare(locked.connection,
                "SELECT i.run,i.source,i.target,r.plan FROM items i JOIN runs r ON r.id=i.run WHERE "
                "i.key=?1 AND i.run<>?2 AND i.target IS NOT NULL ORDER BY i.run DESC",
                query.key, query.run);
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<RemoteRef>{};
        auto candidate = read_candidate(locked, *statement);
        if (!candidate) return std::unexpected(candidate.error());
        if (!same_origin(*candidate, query.source, query.plan_source, query.plan_target)) continue;
        // A message is one item per account whatever folders list it; anything else is only the
        // same object when it went into the same destination collection.
        if (query.kind == model::DataKind::Mail)
            return std::optional<RemoteRef>(std::move(candidate->target));
        auto matches = written_into_any(locked, candidate->run, query.key, query.destination_collection);
        if (!matches) return std::unexpected(matches.error());
        if (*matches) return std::optional<RemoteRef>(std::move(candidate->target));
    }
}

Result<std::optional<RemoteRef>> calendar_receipt_locked(Locked& locked, const CalendarReceiptQuery& query) {
    // Only a receipt whose staged payload is byte for byte this item's proves that this system wrote
    // exactly this event; a verified item has no payload any more and never matches.
    auto statement = prepare(locked.connection,
                             "SELECT i.run,i.source,i.target,r.plan FROM items i JOIN runs r ON r.id=i.run\n"
                             "WHERE i.key=?1 AND i.run<=?2 AND i.kind='calendar' AND i.present=0\n"
                             "AND i.target IS NOT NULL AND i.payload=?3 ORDER BY i.run DESC",
                             query.key, query.run, detail::blob(query.payload));
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<RemoteRef>{};
        auto candidate = read_candidate(locked, *statement);
        if (!candidate) return std::unexpected(candidate.error());
        if (!same_origin(*candidate, query.source, query.plan_source, query.plan_target)) continue;
        if (query.expected_target.account_id != query.plan_target) continue;
        if (candidate->target.remote_id != query.expected_target.remote_id) continue;
        auto matches = written_into_calendar(locked, candidate->run, query.key, query.destination_collection);
        if (!matches) return std::unexpected(matches.error());
        if (*matches) return std::optional<RemoteRef>(std::move(candidate->target));
    }
}

// The source and target accounts of run `id`, decoded from its plan once and kept.
Result<Journal::RunAccounts> accounts_of(Locked& locked, std::int64_t id) {
    if (auto known = locked.journal.known_accounts(id)) return *known;
    auto statement = prepare(locked.connection, "SELECT plan FROM runs WHERE id=?1", id);
    if (!statement) return std::unexpected(statement.error());
    if (auto row = detail::first_row(*statement); !row) return std::unexpected(row.error());
    auto text = column<std::string>(*statement, 0);
    if (!text) return std::unexpected(text.error());
    auto plan = locked.journal.plan_of(id, *text, Journal::PlanSlot::None);
    if (!plan) return std::unexpected(plan.error());
    const Journal::RunAccounts accounts{.source = (*plan)->source, .target = (*plan)->target};
    locked.journal.remember_accounts(id, accounts);
    return accounts;
}

// Run `run` and every other run between the same two accounts, newest first after `run` itself: a
// copy that any of them records for a message belongs to that message. None for a run the journal
// does not have.
Result<std::vector<std::int64_t>> runs_of_the_same_accounts(Locked& locked, const std::string& run) {
    auto own_id =
        detail::first_column<std::int64_t>(locked.connection, "SELECT id FROM runs WHERE id=?1", run);
    if (!own_id) return std::unexpected(own_id.error());
    if (own_id->empty()) return std::vector<std::int64_t>{};
    auto own = accounts_of(locked, own_id->front());
    if (!own) return std::unexpected(own.error());
    auto others = detail::first_column<std::int64_t>(
        locked.connection, "SELECT id FROM runs WHERE id<>?1 ORDER BY id DESC", run);
    if (!others) return std::unexpected(others.error());
    std::vector<std::int64_t> runs{own_id->front()};
    for (const auto id : *others) {
        auto accounts = accounts_of(locked, id);
        if (!accounts) return std::unexpected(accounts.error());
        if (*accounts == *own) runs.push_back(id);
    }
    return runs;
}

// The copies run `run` records for messages of `size` bytes other than `source`, added to `copies`
// (each once, at most max_copies_of_others in all).
Result<void> add_copies_of_others(Locked& locked, std::int64_t run, const RemoteRef& source,
                                  std::uint64_t size, std::vector<RemoteRef>& copies,
                                  std::set<std::string>& named) {
    auto statement = prepare(locked.connection,
                             "SELECT source,target FROM items WHERE run=?1 AND size=?2 AND kind='mail' AND "
                             "target IS NOT NULL",
                             run, static_cast<std::int64_t>(size));
    if (!statement) return std::unexpected(statement.error());
    while (copies.size() < max_copies_of_others) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto source_json = column<std::string>(*statement, 0);
        if (!source_json) return std::unexpected(source_json.error());
        auto other = detail::decode<RemoteRef>(*source_json);
        if (!other) return std::unexpected(other.error());
        if (contracts::same_remote_object(*other, source)) continue;
        auto target_json = column<std::string>(*statement, 1);
        if (!target_json) return std::unexpected(target_json.error());
        // The same copy recorded by several runs is named once.
        if (!named.insert(*target_json).second) continue;
        auto target = detail::decode<RemoteRef>(*target_json);
        if (!target) return std::unexpected(target.error());
        copies.push_back(std::move(*target));
    }
    return {};
}

// The copies that this run and the earlier runs between the same accounts record for messages of
// `size` bytes other than `source`, this run's first, at most max_copies_of_others.
Result<std::vector<RemoteRef>> copies_of_others_locked(Locked& locked, const std::string& run,
                                                       const RemoteRef& source, std::uint64_t size) {
    auto runs = runs_of_the_same_accounts(locked, run);
    if (!runs) return std::unexpected(runs.error());
    std::vector<RemoteRef> copies;
    std::set<std::string> named;
    for (const auto id : *runs) {
        if (copies.size() >= max_copies_of_others) break;
        auto added = add_copies_of_others(locked, id, source, size, copies, named);
        if (!added) return std::unexpected(added.error());
    }
    return copies;
}

// Whether run `run` records `target` as the copy of a message whose source is not `source`. Only
// messages: a server's ids are unique per type, so an event may carry a message's id.
template <class RunId>
Result<bool> recorded_for_another(Locked& locked, const RunId& run, const RemoteRef& target,
                                  const RemoteRef& source) {
    auto statement =
        prepare(locked.connection, "SELECT source FROM items WHERE run=?1 AND target=?2 AND kind='mail'", run,
                detail::encode(target));
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
        auto source_json = column<std::string>(*statement, 0);
        if (!source_json) return std::unexpected(source_json.error());
        auto recorded = detail::decode<RemoteRef>(*source_json);
        if (!recorded) return std::unexpected(recorded.error());
        if (!contracts::same_remote_object(*recorded, source)) return true;
    }
}

Result<bool> copy_of_another_item_locked(Locked& locked, const CopyRecord& record) {
    auto runs = runs_of_the_same_accounts(locked, record.run);
    if (!runs) return std::unexpected(runs.error());
    for (const auto id : *runs) {
        auto taken = recorded_for_another(locked, id, record.target, record.source);
        if (!taken) return std::unexpected(taken.error());
        if (*taken) return true;
    }
    return false;
}

}  // namespace

asio::awaitable<Result<bool>> record_message_copy(JournalHandle journal, CopyRecord record) {
    auto body = [record = std::move(record)](Locked& locked) -> Result<bool> {
        // Only the destination's own word lets two messages share a copy, never a search's find.
        if (!record.one_per_content) {
            auto taken = copy_of_another_item_locked(locked, record);
            if (!taken) return std::unexpected(taken.error());
            if (*taken) return false;
        }
        auto recorded = detail::write_item_target(locked.connection, record.run, record.key, record.target,
                                                  record.present);
        if (!recorded) return std::unexpected(recorded.error());
        return true;
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<KnownCopies>> earlier_receipt(JournalHandle journal, ReceiptQuery query) {
    auto body = [query = std::move(query)](Locked& locked) -> Result<KnownCopies> {
        auto receipt = earlier_receipt_locked(locked, query);
        if (!receipt) return std::unexpected(receipt.error());
        KnownCopies known{.receipt = std::move(*receipt), .copies_of_others = {}};
        if (query.kind != model::DataKind::Mail) return known;
        if (known.receipt) {
            // Another message of this run took that copy first (byte-identical messages are listed
            // in any order): this one is written anew.
            auto taken = recorded_for_another(locked, query.run, *known.receipt, query.source);
            if (!taken) return std::unexpected(taken.error());
            // A message with a receipt is not written again: the copies of others do not matter then.
            if (!*taken) return known;
            known.receipt.reset();
        }
        auto others = copies_of_others_locked(locked, query.run, query.source, query.size);
        if (!others) return std::unexpected(others.error());
        known.copies_of_others = std::move(*others);
        return known;
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<std::optional<RemoteRef>>> calendar_receipt(JournalHandle journal,
                                                                   CalendarReceiptQuery query) {
    auto body = [query = std::move(query)](Locked& locked) { return calendar_receipt_locked(locked, query); };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

}  // namespace quorvane::migration::journal
