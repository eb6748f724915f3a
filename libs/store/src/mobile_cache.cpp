#include <quorvane/store/mobile_cache.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/content_cache.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::store::mobile_cache {

namespace {

constexpr std::string_view insert_policy_sql =
    "INSERT OR IGNORE INTO mobile_device_policy(id,mail_cache_bytes) VALUES(1,?1)";

// Only on the first enablement: what was cached for server accounts before now counts towards the
// budget (the admit trigger adds each blob's stored size once), and every server folder loses its sync
// token so that the next synchronisation plans again within the budget.
constexpr std::string_view first_enablement_sql[] = {
    "INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT m.blob_hash FROM messages m JOIN accounts a ON "
    "a.id=m.account_id WHERE m.blob_hash IS NOT NULL AND a.kind<>'local'",
    "INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT i.image_blob_hash FROM message_images i JOIN "
    "messages m ON m.id=i.message_id JOIN accounts a ON a.id=m.account_id WHERE a.kind<>'local'",
    "UPDATE folders SET sync_token=NULL WHERE account_id IN(SELECT id FROM accounts WHERE kind<>'local')",
};

// Every call: a cached server body without an access record gets the time 0, older than any real use,
// so eviction takes it first; recorded uses keep their time.
constexpr std::string_view access_backfill_sql =
    "INSERT OR IGNORE INTO content_access SELECT m.id,0 FROM messages m JOIN accounts a ON a.id=m.account_id "
    "WHERE a.kind<>'local' AND m.body_cached=1";

std::uint64_t non_negative(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

constexpr std::string_view defer_body_sql =
    "INSERT INTO mobile_deferred_bodies(message_id,required_bytes) SELECT id,?2 FROM messages WHERE id=?1 "
    "AND "
    "body_cached=0 ON CONFLICT(message_id) DO UPDATE SET required_bytes=excluded.required_bytes";
constexpr std::string_view prune_candidates_sql =
    "SELECT id,received_at,json_extract(sidecar_json,'$.received_at') FROM messages WHERE account_id=?1 AND "
    "received_at<=?2 AND id>?3 ORDER BY id LIMIT 500";
constexpr std::string_view delete_pruned_message_sql = "DELETE FROM messages WHERE id=?1";
constexpr std::string_view delete_empty_thread_sql =
    "DELETE FROM threads WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM messages WHERE thread_id=?1)";

constexpr std::string_view protected_body_sql =
    "SELECT a.kind='local' OR m.remote_id IS NULL OR m.draft<>0 OR m.flagged<>0\n"
    "OR m.pending_purge IS NOT NULL OR json_extract(m.sidecar_json,'$.submission') IS NOT NULL\n"
    "OR EXISTS(SELECT 1 FROM message_categories WHERE message_id=m.id)\n"
    "OR EXISTS(SELECT 1 FROM folders f WHERE f.id=m.folder_id AND f.role='outbox')\n"
    "OR EXISTS(SELECT 1 FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE mf.message_id=m.id "
    "AND f.role='outbox')\n"
    "OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=m.account_id AND state IN "
    "('pending','inflight','failed'))\n"
    "FROM messages m JOIN accounts a ON a.id=m.account_id WHERE m.id=?1";

std::expected<bool, StoreError> flag_of(sqlite::Connection& connection, std::string_view sql,
                                        contracts::LocalId message) {
    auto row = statements::query_row<bool>(connection, sql, message);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::get<0>(*row);
}

struct PruneCandidate {
    contracts::LocalId id;
    std::int64_t received_seconds = 0;
    std::optional<std::string> precise_received;
};

std::expected<text::Instant, StoreError> candidate_received(const PruneCandidate& candidate) {
    if (candidate.precise_received) {
        auto parsed = text::parse_rfc3339(*candidate.precise_received);
        if (!parsed) return std::unexpected(StoreError::invalid(invalid_received_date));
        return *parsed;
    }
    auto instant = text::Instant::from_unix(candidate.received_seconds);
    if (!instant) return std::unexpected(StoreError::invalid(invalid_received_date));
    return *instant;
}

// The statements of one pruning batch, inside its transaction; the pruned ids in id order.
std::expected<std::pair<std::vector<contracts::LocalId>, std::optional<contracts::LocalId>>, StoreError>
prune_batch(sqlite::Connection& connection, const MobileMailPeriod& period,
            std::optional<contracts::LocalId> after) {
    if (auto current = ensure_mobile_period(connection, period); !current)
        return std::unexpected(current.error());
    std::vector<PruneCandidate> candidates;
    {
        auto statement = statements::prepare(connection, prune_candidates_sql, period.account_id,
                                             period.cutoff.unix_seconds(), after ? after->value() : 0);
        if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
        auto rows = read_rows(
            *statement, [](const sqlite::Statement& row) -> std::expected<PruneCandidate, sqlite::Error> {
                auto id = local_id(row, 0);
                if (!id) return std::unexpected(std::move(id.error()));
                auto seconds = row.int64(1);
                if (!seconds) return std::unexpected(std::move(seconds.error()));
                auto precise = row.get<std::optional<std::string>>(2);
                if (!precise) return std::unexpected(std::move(precise.error()));
                return PruneCandidate{*id, *seconds, std::move(*precise)};
            });
        if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
        candidates = std::move(*rows);
    }
    std::optional<contracts::LocalId> next;
    if (static_cast<std::int64_t>(candidates.size()) == prune_batch_size) next = candidates.back().id;
    std::vector<contracts::LocalId> pruned;
    for (const auto& candidate : candidates) {
        auto received = candidate_received(candidate);
        if (!received) return std::unexpected(std::move(received.error()));
        if (!(*received < period.cutoff)) continue;
        auto kept = body_is_protected(connection, candidate.id);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (*kept) continue;
        if (auto removed = messages::remove_indexed_message(connection, candidate.id, missing_pruning_terms);
            !removed) {
            return std::unexpected(std::move(removed.error()));
        }
        auto owned = message_blob_and_thread(connection, candidate.id);
        if (!owned) return std::unexpected(std::move(owned.error()));
        auto deleted = statements::execute(connection, delete_pruned_message_sql, candidate.id);
        if (!deleted) return std::unexpected(StoreError(std::move(deleted.error())));
        if (owned->blob_hash) {
            if (auto released = blobs::release_blob_ref(connection, *owned->blob_hash); !released) {
                return std::unexpected(std::move(released.error()));
            }
        }
        auto thread = statements::execute(connection, delete_empty_thread_sql, owned->thread_id);
        if (!thread) return std::unexpected(StoreError(std::move(thread.error())));
        pruned.push_back(candidate.id);
    }
    if (!pruned.empty()) {
        if (auto recounted = remote::counts(connection, period.account_id); !recounted) {
            return std::unexpected(std::move(recounted.error()));
        }
    }
    return std::pair(std::move(pruned), next);
}

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> device_cache_bytes(sqlite::Connection& connection) {
    auto row = statements::absent_when_no_row(statements::query_row<std::int64_t>(
        connection, "SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1"));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(std::get<0>(**row));
}

std::expected<void, StoreError> enable_mobile_mail_policy(const Store& store) {
    return statements::discard_value(
        store.write([](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto inserted = statements::execute(connection, insert_policy_sql, default_device_budget);
            if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
            if (*inserted == 1) {
                for (const auto sql : first_enablement_sql) {
                    auto done = statements::execute(connection, sql);
                    if (!done) return std::unexpected(StoreError(std::move(done.error())));
                }
            }
            auto accessed = statements::execute(connection, access_backfill_sql);
            if (!accessed) return std::unexpected(StoreError(std::move(accessed.error())));
            return Written<std::monostate>{};
        }));
}

std::expected<std::optional<MobileCacheUsage>, StoreError> mobile_cache_usage(const Store& store) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Budget and usage from one snapshot; a reader has nothing to keep, so it always rolls back.
    if (auto begun = (*connection)->execute_batch("BEGIN DEFERRED"); !begun) {
        return std::unexpected(StoreError(std::move(begun.error())));
    }
    auto usage = [&]() -> std::expected<std::optional<MobileCacheUsage>, StoreError> {
        auto limit = device_cache_bytes(**connection);
        if (!limit) return std::unexpected(std::move(limit.error()));
        if (!*limit) return std::optional<MobileCacheUsage>();
        auto used = content_cache::content_usage_bytes(**connection);
        if (!used) return std::unexpected(std::move(used.error()));
        return MobileCacheUsage{.limit_bytes = non_negative(**limit), .used_bytes = non_negative(*used)};
    }();
    if ((*connection)->in_transaction()) (void)(*connection)->execute_batch("ROLLBACK");
    return usage;
}

std::expected<std::pair<std::uint16_t, std::int64_t>, StoreError> mobile_period(
    sqlite::Connection& connection, contracts::LocalId account) {
    auto row = statements::absent_when_no_row(statements::query_row<std::uint16_t, std::int64_t>(
        connection, "SELECT mail_days,generation FROM mobile_account_policy WHERE account_id=?1", account));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::pair<std::uint16_t, std::int64_t>(default_mail_days, 0);
    return std::pair(std::get<0>(**row), std::get<1>(**row));
}

std::expected<void, StoreError> ensure_mobile_period(sqlite::Connection& connection,
                                                     const MobileMailPeriod& period) {
    auto current = mobile_period(connection, period.account_id);
    if (!current) return std::unexpected(std::move(current.error()));
    auto budget = device_cache_bytes(connection);
    if (!budget) return std::unexpected(std::move(budget.error()));
    if (!*budget || current->first != period.mail_days || current->second != period.generation) {
        return std::unexpected(StoreError::conflict(period_changed));
    }
    return {};
}

std::expected<void, StoreError> admit_cache_blob(sqlite::Connection& connection,
                                                 const contracts::Fingerprint& hash) {
    auto admitted =
        statements::execute(connection, "INSERT OR IGNORE INTO mobile_cache_blobs(hash) VALUES(?1)", hash);
    if (!admitted) return std::unexpected(StoreError(std::move(admitted.error())));
    return {};
}

std::expected<bool, StoreError> body_is_protected(sqlite::Connection& connection,
                                                  contracts::LocalId message) {
    auto kept = flag_of(connection, protected_body_sql, message);
    if (!kept || *kept) return kept;
    return messages::message_is_busy(connection, message);
}

std::expected<void, StoreError> defer_mobile_body(const Store& store, contracts::LocalId message,
                                                  std::uint64_t required_bytes) {
    auto status = content_cache::content_cache_status(store);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return {};
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (required_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(StoreError::invalid(body_size_out_of_range));
    }
    const auto required = std::max<std::int64_t>(1, static_cast<std::int64_t>(required_bytes));
    auto deferred = statements::execute(**connection, defer_body_sql, message, required);
    if (!deferred) return std::unexpected(StoreError(std::move(deferred.error())));
    return {};
}

std::expected<PruneOutcome, StoreError> prune_mobile_mail(const Store& store, const MobileMailPeriod& period,
                                                          std::optional<contracts::LocalId> after) {
    auto batch =
        store.write([&](sqlite::Connection& connection) -> std::expected<Written<PruneOutcome>, StoreError> {
            auto pruned = prune_batch(connection, period, after);
            if (!pruned) return std::unexpected(std::move(pruned.error()));
            Written<PruneOutcome> written{
                .value = PruneOutcome{.next = pruned->second,
                                      .pruned = static_cast<std::uint32_t>(pruned->first.size())},
                .changes = {}};
            if (!pruned->first.empty()) {
                written.changes.push_back(StoreChange{.folder_id = std::nullopt,
                                                      .ids = std::move(pruned->first),
                                                      .account_id = period.account_id,
                                                      .action = ChangeAction::Evicted,
                                                      .area = ChangeArea::Messages});
            }
            return written;
        });
    if (!batch) return batch;
    if (batch->pruned > 0) {
        if (auto collected = blobs::collect_blobs(store); !collected)
            return std::unexpected(collected.error());
    }
    return batch;
}

}  // namespace quorvane::store::mobile_cache
