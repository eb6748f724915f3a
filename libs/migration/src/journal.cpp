#include "quorvane/migration/journal.hpp"

#include "journal_statements.hpp"

namespace quorvane::migration::journal {

namespace {

// Version 1 of the schema. A new file goes through the upgrade to version 2 in the same opening, so
// `runs.retry_info` only ever comes from that step, on new and old journals alike.
constexpr std::string_view schema_batch =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS migration_meta(version INTEGER NOT NULL);"
    "INSERT INTO migration_meta SELECT 1 WHERE NOT EXISTS(SELECT 1 FROM migration_meta);"
    "CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY, plan TEXT NOT NULL, state TEXT NOT NULL, "
    "phase TEXT NOT NULL, inventory_complete INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
    "finished_at INTEGER, retry_at INTEGER, detail TEXT, current_collection TEXT);"
    "CREATE TABLE IF NOT EXISTS collections(run INTEGER NOT NULL REFERENCES runs(id), key TEXT NOT NULL, "
    "data TEXT NOT NULL, cursor TEXT, done INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(run,key));"
    "CREATE TABLE IF NOT EXISTS items(run INTEGER NOT NULL REFERENCES runs(id), key TEXT NOT NULL, "
    "kind TEXT NOT NULL, source TEXT NOT NULL, payload BLOB, meta TEXT, uid TEXT, target TEXT, "
    "present INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'pending', "
    "size INTEGER NOT NULL DEFAULT 0, attachments INTEGER NOT NULL DEFAULT 0, error TEXT, "
    "PRIMARY KEY(run,key));"
    "CREATE TABLE IF NOT EXISTS memberships(run INTEGER NOT NULL, item TEXT NOT NULL, "
    "collection TEXT NOT NULL, PRIMARY KEY(run,item,collection), "
    "FOREIGN KEY(run,item) REFERENCES items(run,key) ON DELETE CASCADE, "
    "FOREIGN KEY(run,collection) REFERENCES collections(run,key));"
    "CREATE INDEX IF NOT EXISTS item_work ON items(run,state,key);"
    // The receipts of one item newest run first, so that the search stops at the first it accepts.
    "CREATE INDEX IF NOT EXISTS item_receipts ON items(key,run) WHERE target IS NOT NULL;"
    // Which item a destination copy belongs to: asked after every mail import, so that a message
    // with the same bytes as another is never taken for that other one's copy.
    "CREATE INDEX IF NOT EXISTS item_targets ON items(run,target) WHERE target IS NOT NULL;"
    // The copies of a run's messages by size: asked before every mail import, so that the
    // destination's search for an identical message passes over the copies of other messages
    // without reading them.
    "CREATE INDEX IF NOT EXISTS item_sized_copies ON items(run,size) WHERE kind='mail' AND target IS NOT "
    "NULL;";

// The item counts of the run view, kept per run, kind, state and present flag by triggers on this
// connection. Counting a million items afresh on every poll held the journal's lock for most of a
// second, with the engine waiting behind it. The tally lives in the connection's temporary schema,
// so the journal file gains no table; it covers the runs listed in `tallied_runs` (a new run from
// its start, an older one from its first view), and the triggers keep it exact inside the same
// transactions as the changes, rollbacks included. Only this connection writes the journal: the
// profile lock keeps a second process away.
constexpr std::string_view tally_batch =
    "CREATE TEMP TABLE IF NOT EXISTS tallied_runs(run INTEGER PRIMARY KEY);"
    "CREATE TEMP TABLE IF NOT EXISTS item_tally(run INTEGER NOT NULL, kind TEXT NOT NULL, "
    "state TEXT NOT NULL, present INTEGER NOT NULL, items INTEGER NOT NULL, size INTEGER NOT NULL, "
    "attachments INTEGER NOT NULL, PRIMARY KEY(run,kind,state,present));"
    "CREATE TEMP TRIGGER IF NOT EXISTS item_tally_insert AFTER INSERT ON main.items "
    "WHEN EXISTS(SELECT 1 FROM tallied_runs WHERE run=NEW.run) BEGIN "
    "INSERT INTO item_tally VALUES(NEW.run,NEW.kind,NEW.state,NEW.present,1,NEW.size,NEW.attachments) "
    "ON CONFLICT(run,kind,state,present) DO UPDATE SET items=items+1,size=size+excluded.size,"
    "attachments=attachments+excluded.attachments; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS item_tally_delete AFTER DELETE ON main.items "
    "WHEN EXISTS(SELECT 1 FROM tallied_runs WHERE run=OLD.run) BEGIN "
    "UPDATE item_tally SET items=items-1,size=size-OLD.size,attachments=attachments-OLD.attachments "
    "WHERE run=OLD.run AND kind=OLD.kind AND state=OLD.state AND present=OLD.present; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS item_tally_update AFTER UPDATE OF run,kind,state,present,size,"
    "attachments ON main.items WHEN OLD.run IS NOT NEW.run OR OLD.kind IS NOT NEW.kind OR "
    "OLD.state IS NOT NEW.state OR OLD.present IS NOT NEW.present OR OLD.size IS NOT NEW.size OR "
    "OLD.attachments IS NOT NEW.attachments BEGIN "
    "UPDATE item_tally SET items=items-1,size=size-OLD.size,attachments=attachments-OLD.attachments "
    "WHERE run=OLD.run AND kind=OLD.kind AND state=OLD.state AND present=OLD.present;"
    "INSERT INTO item_tally SELECT NEW.run,NEW.kind,NEW.state,NEW.present,1,NEW.size,NEW.attachments "
    "WHERE EXISTS(SELECT 1 FROM tallied_runs WHERE run=NEW.run) "
    "ON CONFLICT(run,kind,state,present) DO UPDATE SET items=items+1,size=size+excluded.size,"
    "attachments=attachments+excluded.attachments; END;";

// The destination copies of messages, each (account pair, key, size, copy) once however many runs
// record it. Before each message is written the journal names the copies that belong to other
// messages of its size, and after it checks the copy it is given: read from `items`, both grew with
// every run between the same accounts, while these pairs grow only with the messages themselves.
// Triggers in the file keep the table current, so every writer of `items` does, in the same
// transaction; a row whose source or target is not readable JSON with an account is left out
// rather than failing the write. A journal of an earlier build gains the table on its next
// opening, filled once from `items`. The schema version stays 2: a build that does not know the
// table ignores it, and its writes still keep it current through the triggers.
// The receipts index gains the run in the same step, so that an item's receipts come newest first
// without sorting them.
constexpr std::string_view message_copies_batch =
    "CREATE TABLE message_copies(source_account INTEGER NOT NULL, target_account INTEGER NOT NULL, "
    "size INTEGER NOT NULL, key TEXT NOT NULL, target TEXT NOT NULL, "
    "PRIMARY KEY(source_account,target_account,size,key,target)) WITHOUT ROWID;"
    "CREATE INDEX message_copies_by_target ON message_copies(target,source_account,target_account);"
    "CREATE TRIGGER message_copies_insert AFTER INSERT ON items "
    "WHEN NEW.kind='mail' AND NEW.target IS NOT NULL BEGIN "
    "INSERT OR IGNORE INTO message_copies SELECT s,t,NEW.size,NEW.key,NEW.target FROM "
    "(SELECT CAST(CASE WHEN json_valid(NEW.source) THEN json_extract(NEW.source,'$.account_id') END "
    "AS INTEGER) AS s,CAST(CASE WHEN json_valid(NEW.target) THEN json_extract(NEW.target,'$.account_id') "
    "END AS INTEGER) AS t) WHERE s IS NOT NULL AND t IS NOT NULL; END;"
    // A copy no item records any more is gone; the same copy recorded by another row stays.
    "CREATE TRIGGER message_copies_update AFTER UPDATE OF kind,key,source,target,size ON items "
    "WHEN OLD.kind IS NOT NEW.kind OR OLD.key IS NOT NEW.key OR OLD.source IS NOT NEW.source OR "
    "OLD.target IS NOT NEW.target OR OLD.size IS NOT NEW.size BEGIN "
    "DELETE FROM message_copies WHERE OLD.kind='mail' AND key=OLD.key AND size=OLD.size AND "
    "target=OLD.target AND NOT EXISTS(SELECT 1 FROM items i WHERE i.key=OLD.key AND "
    "i.target=OLD.target AND i.size=OLD.size AND i.kind='mail' AND "
    "CASE WHEN json_valid(i.source) THEN CAST(json_extract(i.source,'$.account_id') AS INTEGER) END="
    "message_copies.source_account AND "
    "CASE WHEN json_valid(i.target) THEN CAST(json_extract(i.target,'$.account_id') AS INTEGER) END="
    "message_copies.target_account);"
    "INSERT OR IGNORE INTO message_copies SELECT s,t,NEW.size,NEW.key,NEW.target FROM "
    "(SELECT CAST(CASE WHEN json_valid(NEW.source) THEN json_extract(NEW.source,'$.account_id') END "
    "AS INTEGER) AS s,CAST(CASE WHEN json_valid(NEW.target) THEN json_extract(NEW.target,'$.account_id') "
    "END AS INTEGER) AS t) WHERE NEW.kind='mail' AND NEW.target IS NOT NULL AND s IS NOT NULL AND "
    "t IS NOT NULL; END;"
    "CREATE TRIGGER message_copies_delete AFTER DELETE ON items "
    "WHEN OLD.kind='mail' AND OLD.target IS NOT NULL BEGIN "
    "DELETE FROM message_copies WHERE key=OLD.key AND size=OLD.size AND target=OLD.target AND "
    "NOT EXISTS(SELECT 1 FROM items i WHERE i.key=OLD.key AND i.target=OLD.target AND "
    "i.size=OLD.size AND i.kind='mail' AND "
    "CASE WHEN json_valid(i.source) THEN CAST(json_extract(i.source,'$.account_id') AS INTEGER) END="
    "message_copies.source_account AND "
    "CASE WHEN json_valid(i.target) THEN CAST(json_extract(i.target,'$.account_id') AS INTEGER) END="
    "message_copies.target_account); END;"
    "INSERT OR IGNORE INTO message_copies SELECT s,t,size,key,target FROM "
    "(SELECT CAST(CASE WHEN json_valid(source) THEN json_extract(source,'$.account_id') END AS INTEGER) "
    "AS s,CAST(CASE WHEN json_valid(target) THEN json_extract(target,'$.account_id') END AS INTEGER) "
    "AS t,size,key,target FROM items WHERE kind='mail' AND target IS NOT NULL) "
    "WHERE s IS NOT NULL AND t IS NOT NULL;"
    "DROP INDEX IF EXISTS item_receipts;"
    "CREATE INDEX item_receipts ON items(key,run) WHERE target IS NOT NULL;";

constexpr std::string_view upgrade_to_2 =
    "ALTER TABLE runs ADD COLUMN retry_info TEXT; UPDATE migration_meta SET version=2;";

constexpr std::string_view newer_application_text = "Migration journal needs a newer application";

Result<std::int64_t> schema_version(sqlite::Connection& connection) {
    auto query = detail::prepare(connection, "SELECT version FROM migration_meta");
    if (!query) return std::unexpected(query.error());
    if (auto row = detail::first_row(*query); !row) return std::unexpected(row.error());
    return detail::column<std::int64_t>(*query, 0);
}

Result<void> bring_schema_to_current(sqlite::Connection& connection) {
    if (auto created = detail::db(connection.execute_batch(schema_batch)); !created) return created;
    auto version = schema_version(connection);
    if (!version) return std::unexpected(version.error());
    if (*version == 2) return {};
    if (*version != 1) return std::unexpected(invalid(newer_application_text));
    auto transaction = detail::DeferredTransaction::begin(connection);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto upgraded = detail::db(connection.execute_batch(upgrade_to_2)); !upgraded) return upgraded;
    return transaction->commit();
}

Result<void> keep_message_copies(sqlite::Connection& connection) {
    auto known = detail::first_column<std::int64_t>(
        connection, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='message_copies'");
    if (!known) return std::unexpected(known.error());
    if (!known->empty()) return {};
    auto transaction = detail::DeferredTransaction::begin(connection);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto created = detail::db(connection.execute_batch(message_copies_batch)); !created) return created;
    return transaction->commit();
}

}  // namespace

std::int64_t Locked::now() const {
    return journal.clock().now().unix_seconds();
}

Journal::Turn::Turn(Journal& journal) : journal_(journal) {
    std::unique_lock lock(journal_.mutex_);
    const std::uint64_t ticket = journal_.tickets_++;
    journal_.next_turn_.wait(lock, [&] { return journal_.serving_ == ticket; });
}

Journal::Turn::~Turn() {
    {
        std::lock_guard lock(journal_.mutex_);
        ++journal_.serving_;
    }
    journal_.next_turn_.notify_all();
}

std::uint64_t Journal::queued() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t outstanding = tickets_ - serving_;
    return outstanding == 0 ? 0 : outstanding - 1;
}

Journal::Journal(sqlite::Connection connection, std::shared_ptr<rt::Clock> clock)
    : connection_(std::move(connection)), clock_(std::move(clock)) {}

Result<std::shared_ptr<Journal>> Journal::open(const std::string& path, std::shared_ptr<rt::Clock> clock) {
    // Without SQLite's own mutex: the journal's lock serialises every use of the connection.
    sqlite::OpenFlags flags{.read_only = false, .create = true, .uri = true, .no_mutex = true};
    auto connection = detail::db(sqlite::Connection::open(path, flags));
    if (!connection) return std::unexpected(connection.error());
    if (auto timeout = detail::db(connection->set_busy_timeout(busy_timeout)); !timeout) {
        return std::unexpected(timeout.error());
    }
    if (auto schema = bring_schema_to_current(*connection); !schema) return std::unexpected(schema.error());
    if (auto copies = keep_message_copies(*connection); !copies) return std::unexpected(copies.error());
    if (auto tally = detail::db(connection->execute_batch(tally_batch)); !tally)
        return std::unexpected(tally.error());
    if (!clock) clock = std::make_shared<rt::SystemClock>();
    return std::make_shared<Journal>(std::move(*connection), std::move(clock));
}

Result<std::shared_ptr<const Plan>> Journal::plan_of(std::int64_t id, std::string_view text, PlanSlot slot) {
    if (auto cached = cached_plan(id)) return cached;
    auto plan = detail::decode<Plan>(text);
    if (!plan) return std::unexpected(plan.error());
    auto shared = std::make_shared<const Plan>(std::move(*plan));
    // A run has one slot at a time: one that has finished since moves to the viewed slot.
    switch (slot) {
        case PlanSlot::Unfinished:
            unfinished_plan_ = {id, shared};
            if (viewed_plan_.id == id) viewed_plan_ = {};
            break;
        case PlanSlot::Viewed:
            viewed_plan_ = {id, shared};
            if (unfinished_plan_.id == id) unfinished_plan_ = {};
            break;
        case PlanSlot::None:
            break;
    }
    return shared;
}

std::shared_ptr<const Plan> Journal::cached_plan(std::int64_t id) const {
    if (unfinished_plan_.plan && unfinished_plan_.id == id) return unfinished_plan_.plan;
    if (viewed_plan_.plan && viewed_plan_.id == id) return viewed_plan_.plan;
    return nullptr;
}

std::optional<Journal::RunAccounts> Journal::known_accounts(std::int64_t id) const {
    const auto found = run_accounts_.find(id);
    if (found == run_accounts_.end()) return std::nullopt;
    return found->second;
}

void Journal::remember_accounts(std::int64_t id, RunAccounts accounts) {
    run_accounts_.insert_or_assign(id, accounts);
}

std::size_t Journal::cached_plans() const {
    return (unfinished_plan_.plan ? 1U : 0U) + (viewed_plan_.plan ? 1U : 0U);
}

}  // namespace quorvane::migration::journal
