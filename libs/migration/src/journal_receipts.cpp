// Receipts: an item row with a stored target shows that a run wrote that item to the destination.
// Keys are stable across runs over the same collections, so the copy step asks here before writing
// an item again, and before repairing a calendar event it cannot otherwise prove it created.
//
// Rows are examined newest run first and one at a time: the first accepted row wins, and a row that
// does not decode ends the search even when an older row would have been accepted, because the
// journal can then no longer vouch for what the destination holds. A row of a run between other
// accounts is passed over on its run's account pair alone, without reading it; so is a row of a run
// whose plan does not decode, which is between no two accounts and so fails no search of another run.

#include "quorvane/migration/journal.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvane/contracts/remote_records.hpp"

#include "journal_statements.hpp"

namespace quorvane::migration::journal {

namespace {

using contracts::RemoteRef;
using detail::column;
using detail::prepare;

// The item key of the message `source`: a message is one item per account, keyed by its id. The
// copies of other messages are told apart by it, so that the source a caller names decides.
std::string message_key_of(const RemoteRef& source) {
    return std::string(model::wire_name(model::DataKind::Mail)) + ":" + source.remote_id;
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

// The source and target accounts of run `id`, decoded from its plan once and kept; none for a run
// the journal does not have, or whose plan does not decode: such a run is between no two accounts, so
// that it fails no search of another run.
Result<std::optional<Journal::RunAccounts>> accounts_of(Locked& locked, std::int64_t id) {
    if (auto known = locked.journal.known_accounts(id)) return *known;
    auto statement = prepare(locked.connection, "SELECT plan FROM runs WHERE id=?1", id);
    if (!statement) return std::unexpected(statement.error());
    auto row = detail::db(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto text = column<std::string>(*statement, 0);
    if (!text) return std::unexpected(text.error());
    std::optional<Journal::RunAccounts> accounts;
    if (auto plan = locked.journal.plan_of(id, *text, Journal::PlanSlot::None))
        accounts = Journal::RunAccounts{.source = (*plan)->source, .target = (*plan)->target};
    locked.journal.remember_accounts(id, accounts);
    return accounts;
}

struct Candidate {
    std::int64_t run = 0;
    RemoteRef source;
    RemoteRef target;
};

// Reads the current row of a receipt query ("run,source,target"). A row of a run between other
// accounts is none, passed over on its run's kept pair without reading the row.
Result<std::optional<Candidate>> read_candidate(Locked& locked, const sqlite::Statement& statement,
                                                const Journal::RunAccounts& wanted) {
    auto run = column<std::int64_t>(statement, 0);
    if (!run) return std::unexpected(run.error());
    auto accounts = accounts_of(locked, *run);
    if (!accounts) return std::unexpected(accounts.error());
    if (*accounts != std::optional(wanted)) return std::nullopt;
    auto source_json = column<std::string>(statement, 1);
    if (!source_json) return std::unexpected(source_json.error());
    auto source = detail::decode<RemoteRef>(*source_json);
    if (!source) return std::unexpected(source.error());
    auto target_json = column<std::string>(statement, 2);
    if (!target_json) return std::unexpected(target_json.error());
    auto target = detail::decode<RemoteRef>(*target_json);
    if (!target) return std::unexpected(target.error());
    return Candidate{*run, std::move(*source), std::move(*target)};
}

// The same source object, and a target in the current destination account.
bool same_origin(const Candidate& candidate, const RemoteRef& source, contracts::LocalId plan_target) {
    return contracts::same_remote_object(candidate.source, source) &&
           candidate.target.account_id == plan_target;
}

Result<std::optional<RemoteRef>> earlier_receipt_locked(Locked& locked, const ReceiptQuery& query) {
    // The run of each row decides first, from its kept account pair: the rows of runs between other
    // accounts are passed over unread.
    auto statement = prepare(locked.connection,
                             "SELECT run,source,target FROM items WHERE key=?1 AND run<>?2 AND target IS NOT "
                             "NULL ORDER BY run DESC",
                             query.key, query.run);
    if (!statement) return std::unexpected(statement.error());
    const Journal::RunAccounts wanted{.source = query.plan_source, .target = query.plan_target};
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<RemoteRef>{};
        auto candidate = read_candidate(locked, *statement, wanted);
        if (!candidate) return std::unexpected(candidate.error());
        if (!*candidate || !same_origin(**candidate, query.source, query.plan_target)) continue;
        // A message is one item per account whatever folders list it; anything else is only the
        // same object when it went into the same destination collection.
        if (query.kind == model::DataKind::Mail)
            return std::optional<RemoteRef>(std::move((*candidate)->target));
        auto matches = written_into_any(locked, (*candidate)->run, query.key, query.destination_collection);
        if (!matches) return std::unexpected(matches.error());
        if (*matches) return std::optional<RemoteRef>(std::move((*candidate)->target));
    }
}

Result<std::optional<RemoteRef>> calendar_receipt_locked(Locked& locked, const CalendarReceiptQuery& query) {
    // Only a receipt whose staged payload is byte for byte this item's proves that this system wrote
    // exactly this event; a verified item has no payload any more and never matches.
    auto statement = prepare(locked.connection,
                             "SELECT i.run,i.source,i.target FROM items i\n"
                             "WHERE i.key=?1 AND i.run<=?2 AND i.kind='calendar' AND i.present=0\n"
                             "AND i.target IS NOT NULL AND i.payload=?3 ORDER BY i.run DESC",
                             query.key, query.run, detail::blob(query.payload));
    if (!statement) return std::unexpected(statement.error());
    const Journal::RunAccounts wanted{.source = query.plan_source, .target = query.plan_target};
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<RemoteRef>{};
        auto candidate = read_candidate(locked, *statement, wanted);
        if (!candidate) return std::unexpected(candidate.error());
        if (!*candidate || !same_origin(**candidate, query.source, query.plan_target)) continue;
        if (query.expected_target.account_id != query.plan_target) continue;
        if ((*candidate)->target.remote_id != query.expected_target.remote_id) continue;
        auto matches =
            written_into_calendar(locked, (*candidate)->run, query.key, query.destination_collection);
        if (!matches) return std::unexpected(matches.error());
        if (*matches) return std::optional<RemoteRef>(std::move((*candidate)->target));
    }
}

// A copy belongs to another message while a run between the same two accounts records it for a key
// that this run lists too: while A is listed, its copy is never B's, however identical the bytes. A
// copy recorded for a key this run does not list belongs to no message of the run: the source
// renumbered its messages, or the message is gone, and the destination may find it by content again.

// The copies of messages of `size` bytes other than the query's: this run's own first, then those of
// the runs between the same two accounts for keys this run lists; each once, at most
// max_copies_of_others. Only a copy not named before is decoded. Among them, the copies that only
// twins of the query's message in this run record and failed with, each with those twins' staged
// meta; the payloads of failed messages of the size are compared, no other.
Result<KnownCopies> copies_of_others_locked(Locked& locked, const ReceiptQuery& query) {
    const std::string own_key = message_key_of(query.source);
    const auto size = static_cast<std::int64_t>(query.size);
    KnownCopies known;
    auto& copies = known.copies_of_others;
    std::map<std::string, std::size_t> named;  // a copy's stored text -> its place in `copies`
    // Per copy, whether a message of this run that is not a failed twin records it; and for the
    // copies that failed twins record, those twins' keys and meta (rare: only these are kept).
    std::vector<bool> by_others;
    struct Held {
        std::set<std::string> keys;
        std::vector<contracts::MessageMeta> metas;
    };
    std::map<std::size_t, Held> held;
    // Names the row's copy; its place in `copies`, none when max_copies_of_others are named.
    auto name = [&](const std::string& target_json) -> Result<std::optional<std::size_t>> {
        if (const auto known_copy = named.find(target_json); known_copy != named.end())
            return known_copy->second;
        if (copies.size() >= max_copies_of_others) return std::nullopt;
        auto target = detail::decode<RemoteRef>(target_json);
        if (!target) return std::unexpected(target.error());
        copies.push_back(std::move(*target));
        by_others.push_back(false);
        named.emplace(target_json, copies.size() - 1);
        return copies.size() - 1;
    };
    auto own = prepare(
        locked.connection,
        "SELECT target,CASE WHEN state='failed' AND meta IS NOT NULL AND payload=?4 THEN meta END,key "
        "FROM items WHERE run=?1 AND size=?2 AND kind='mail' AND target IS NOT NULL AND key<>?3",
        query.run, size, own_key, detail::blob(query.payload));
    if (!own) return std::unexpected(own.error());
    for (;;) {
        auto row = detail::db(own->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto target_json = column<std::string>(*own, 0);
        if (!target_json) return std::unexpected(target_json.error());
        auto place = name(*target_json);
        if (!place) return std::unexpected(place.error());
        if (!*place) break;
        auto meta_json = column<std::optional<std::string>>(*own, 1);
        if (!meta_json) return std::unexpected(meta_json.error());
        if (!*meta_json) {
            by_others[**place] = true;
            continue;
        }
        auto meta = detail::decode<contracts::MessageMeta>(**meta_json);
        if (!meta) return std::unexpected(meta.error());
        auto key = column<std::string>(*own, 2);
        if (!key) return std::unexpected(key.error());
        Held& twins = held[**place];
        twins.keys.insert(std::move(*key));
        twins.metas.push_back(std::move(*meta));
    }
    if (copies.size() < max_copies_of_others || !held.empty()) {
        auto earlier =
            prepare(locked.connection,
                    "SELECT c.target,c.key FROM message_copies c WHERE c.source_account=?1 AND "
                    "c.target_account=?2 AND c.size=?3 AND c.key<>?4 AND "
                    "EXISTS(SELECT 1 FROM items i WHERE i.run=?5 AND i.key=c.key)",
                    query.plan_source.value(), query.plan_target.value(), size, own_key, query.run);
        if (!earlier) return std::unexpected(earlier.error());
        for (;;) {
            auto row = detail::db(earlier->step());
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto target_json = column<std::string>(*earlier, 0);
            if (!target_json) return std::unexpected(target_json.error());
            if (const auto known_copy = named.find(*target_json); known_copy != named.end()) {
                // Recorded for a message this run lists that is not among the copy's failed twins.
                if (const auto twins = held.find(known_copy->second); twins != held.end()) {
                    auto key = column<std::string>(*earlier, 1);
                    if (!key) return std::unexpected(key.error());
                    if (!twins->second.keys.contains(*key)) by_others[known_copy->second] = true;
                }
                continue;
            }
            auto place = name(*target_json);
            if (!place) return std::unexpected(place.error());
            if (!*place && held.empty()) break;
        }
    }
    for (const auto& [place, twins] : held) {
        if (by_others[place]) continue;
        for (const auto& meta : twins.metas)
            known.twins.push_back({.meta = meta, .copy = copies[place]});
    }
    return known;
}

// The two accounts of the record's run; none for a run the journal does not have.
Result<std::optional<Journal::RunAccounts>> record_accounts(Locked& locked, const CopyRecord& record) {
    std::int64_t run = 0;
    const auto* const end = record.run.data() + record.run.size();
    if (const auto parsed = std::from_chars(record.run.data(), end, run);
        parsed.ec != std::errc{} || parsed.ptr != end)
        return std::nullopt;
    return accounts_of(locked, run);
}

// Whether `target` is the copy of another message than the record's (see above). Only messages: a
// server's ids are unique per type, so an event may carry a message's id. None for a run the
// journal does not have.
Result<bool> copy_of_another_item_locked(Locked& locked, const CopyRecord& record) {
    auto accounts = record_accounts(locked, record);
    if (!accounts) return std::unexpected(accounts.error());
    if (!*accounts) return false;
    auto taken = detail::first_column<std::int64_t>(
        locked.connection,
        "SELECT 1 FROM message_copies c WHERE c.target=?1 AND c.source_account=?2 AND c.target_account=?3 "
        "AND c.key<>?4 AND EXISTS(SELECT 1 FROM items i WHERE i.run=?5 AND i.key=c.key) LIMIT 1",
        detail::encode(record.target), (*accounts)->source.value(), (*accounts)->target.value(),
        message_key_of(record.source), record.run);
    if (!taken) return std::unexpected(taken.error());
    return !taken->empty();
}

// Whether another message of run `run` records `target` as its copy.
Result<bool> taken_in_run(Locked& locked, const std::string& run, const RemoteRef& target,
                          const RemoteRef& source) {
    auto taken = detail::first_column<std::int64_t>(
        locked.connection,
        "SELECT 1 FROM items WHERE run=?1 AND target=?2 AND kind='mail' AND key<>?3 LIMIT 1", run,
        detail::encode(target), message_key_of(source));
    if (!taken) return std::unexpected(taken.error());
    return !taken->empty();
}

// The messages of this run other than the record's that the record's copy is recorded for, when
// each is a failed one with its staged meta that records that very copy; none when another message
// this run lists has it (a copy it verified, or one an earlier run made for it).
Result<std::optional<std::vector<std::string>>> failed_twins_locked(Locked& locked,
                                                                    const CopyRecord& record) {
    using Keys = std::optional<std::vector<std::string>>;
    auto accounts = record_accounts(locked, record);
    if (!accounts) return std::unexpected(accounts.error());
    if (!*accounts) return Keys{};
    auto statement = prepare(
        locked.connection,
        "SELECT c.key,EXISTS(SELECT 1 FROM items i WHERE i.run=?5 AND i.key=c.key AND i.target=?1 AND "
        "i.state='failed' AND i.meta IS NOT NULL) FROM message_copies c WHERE c.target=?1 AND "
        "c.source_account=?2 AND c.target_account=?3 AND c.key<>?4 AND "
        "EXISTS(SELECT 1 FROM items i WHERE i.run=?5 AND i.key=c.key)",
        detail::encode(record.target), (*accounts)->source.value(), (*accounts)->target.value(),
        message_key_of(record.source), record.run);
    if (!statement) return std::unexpected(statement.error());
    std::set<std::string> keys;
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto failed = column<std::int64_t>(*statement, 1);
        if (!failed) return std::unexpected(failed.error());
        if (*failed == 0) return Keys{};
        auto key = column<std::string>(*statement, 0);
        if (!key) return std::unexpected(key.error());
        keys.insert(std::move(*key));
    }
    if (keys.empty()) return Keys{};
    return Keys(std::vector<std::string>(keys.begin(), keys.end()));
}

// The copy becomes the record's, and the twins that failed with it are pending again without a copy,
// their staged content kept, in one transaction.
Result<bool> reclaim_locked(Locked& locked, const CopyRecord& record, const std::vector<std::string>& twins) {
    auto transaction = detail::DeferredTransaction::begin(locked.connection);
    if (!transaction) return std::unexpected(transaction.error());
    for (const auto& key : twins) {
        auto reopened = detail::execute(locked.connection,
                                        "UPDATE items SET state='pending',target=NULL,present=0,error=NULL "
                                        "WHERE run=?1 AND key=?2 AND state='failed'",
                                        record.run, key);
        if (!reopened) return std::unexpected(reopened.error());
    }
    auto recorded =
        detail::write_item_target(locked.connection, record.run, record.key, record.target, record.present);
    if (!recorded) return std::unexpected(recorded.error());
    auto committed = transaction->commit();
    if (!committed) return std::unexpected(committed.error());
    return true;
}

}  // namespace

asio::awaitable<Result<bool>> record_message_copy(JournalHandle journal, CopyRecord record) {
    auto body = [record = std::move(record)](Locked& locked) -> Result<bool> {
        // Only the destination's own word lets two messages share a copy, never a search's find.
        if (!record.one_per_content) {
            auto taken = copy_of_another_item_locked(locked, record);
            if (!taken) return std::unexpected(taken.error());
            if (*taken) {
                if (!record.reclaim) return false;
                auto twins = failed_twins_locked(locked, record);
                if (!twins) return std::unexpected(twins.error());
                if (!*twins) return false;
                return reclaim_locked(locked, record, **twins);
            }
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
        Result<std::optional<RemoteRef>> receipt;
        if (!query.pass_over_receipt) receipt = earlier_receipt_locked(locked, query);
        if (!receipt) return std::unexpected(receipt.error());
        KnownCopies known{.receipt = std::move(*receipt), .copies_of_others = {}, .twins = {}};
        if (query.kind != model::DataKind::Mail) return known;
        if (known.receipt) {
            // Another message of this run took that copy first (byte-identical messages are listed
            // in any order): this one is written anew.
            auto taken = taken_in_run(locked, query.run, *known.receipt, query.source);
            if (!taken) return std::unexpected(taken.error());
            // A message with a receipt is not written again: the copies of others do not matter then.
            if (!*taken) return known;
            known.receipt.reset();
        }
        auto others = copies_of_others_locked(locked, query);
        if (!others) return std::unexpected(others.error());
        known.copies_of_others = std::move(others->copies_of_others);
        known.twins = std::move(others->twins);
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
