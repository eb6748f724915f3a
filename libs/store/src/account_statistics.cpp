#include <quorvane/store/account_statistics.hpp>

#include <quorvane/store/statements.hpp>

#include <utility>

namespace quorvane::store::account_statistics {

namespace {

std::expected<AccountStatistics, sqlite::Error> read_snapshot(sqlite::Connection& connection,
                                                              contracts::LocalId account, bool& found) {
    auto exists =
        statements::query_row<bool>(connection, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account);
    if (!exists) return std::unexpected(std::move(exists.error()));
    found = std::get<0>(*exists);
    AccountStatistics stats;
    if (!found) return stats;
    // The condition must stay identical to the one of idx_account_message_statistics, or the index
    // no longer serves this statement.
    auto messages = statements::prepare(
        connection,
        "SELECT "
        "count(*),coalesce(sum(seen=0),0),coalesce(sum(body_cached),0),coalesce(sum(size),0),coalesce(sum("
        "CASE WHEN body_cached=1 THEN size ELSE 0 END),0) FROM messages WHERE account_id=?1 AND "
        "pending_purge IS "
        "NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0",
        account);
    if (!messages) return std::unexpected(std::move(messages.error()));
    auto row = messages->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(statements::no_rows_error());
    std::int64_t* const message_fields[] = {&stats.message_count, &stats.unread_messages,
                                            &stats.cached_messages, &stats.total_size, &stats.cached_size};
    for (int i = 0; i < 5; ++i) {
        auto value = messages->int64(i);
        if (!value) return std::unexpected(std::move(value.error()));
        *message_fields[i] = *value;
    }
    messages->reset();
    auto folders = statements::prepare(
        connection,
        "SELECT count(*),coalesce(sum(sync_token IS NOT NULL),0),CASE WHEN count(*)=count(sync_token) AND "
        "count(*)=count(last_sync_at) THEN min(last_sync_at) ELSE NULL END FROM folders WHERE account_id=?1 "
        "AND "
        "is_virtual=0 AND pending_purge IS NULL",
        account);
    if (!folders) return std::unexpected(std::move(folders.error()));
    row = folders->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(statements::no_rows_error());
    auto count = folders->int64(0);
    if (!count) return std::unexpected(std::move(count.error()));
    auto synced = folders->int64(1);
    if (!synced) return std::unexpected(std::move(synced.error()));
    auto oldest = folders->get<std::optional<std::int64_t>>(2);
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    stats.folder_count = *count;
    stats.synced_folder_count = *synced;
    stats.oldest_sync_at = *oldest;
    folders->reset();
    return stats;
}

}  // namespace

std::expected<AccountStatistics, StoreError> account_statistics(const Store& store,
                                                                contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // One deferred transaction: the three reads see one snapshot of the database.
    if (auto begun = (*connection)->execute_batch("BEGIN DEFERRED"); !begun) {
        return std::unexpected(StoreError(std::move(begun.error())));
    }
    bool found = false;
    auto stats = read_snapshot(**connection, account, found);
    if (!stats) {
        if ((*connection)->in_transaction()) (void)(*connection)->execute_batch("ROLLBACK");
        return std::unexpected(StoreError(std::move(stats.error())));
    }
    if (auto committed = (*connection)->execute_batch("COMMIT"); !committed) {
        if ((*connection)->in_transaction()) (void)(*connection)->execute_batch("ROLLBACK");
        return std::unexpected(StoreError(std::move(committed.error())));
    }
    if (!found) return std::unexpected(StoreError::not_found());
    return std::move(*stats);
}

}  // namespace quorvane::store::account_statistics
