#include <quorvane/store/remote.hpp>

namespace quorvane::store::remote {

namespace {

// True unless the message is an unfinished item of a queued, running or paused move job without error
// whose target folder is a trash folder: such a message is already gone from the user's point of view.
#define QUORVANE_TRASH_TRANSFER_GUARD                                            \
    "(messages.in_flight_job_id IS NULL OR NOT EXISTS("                          \
    "SELECT 1 FROM job_items item JOIN jobs job ON job.id=item.job_id "          \
    "JOIN folders target ON target.id=item.target_folder_id "                    \
    "WHERE item.job_id=messages.in_flight_job_id AND item.local_id=messages.id " \
    "AND job.kind='\"MoveMessages\"' AND target.role='trash' "                   \
    "AND job.state IN ('queued','running','paused') AND job.error IS NULL "      \
    "AND item.state NOT IN ('failed','skipped','done')))"

constexpr const char* counts_statement =
    "WITH visible AS MATERIALIZED ( SELECT id,folder_id,seen FROM messages WHERE account_id=?1 "
    "AND " QUORVANE_TRASH_TRANSFER_GUARD
    " AND pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0 ), memberships AS "
    "( "
    "SELECT id,folder_id,seen FROM visible WHERE id NOT IN ( SELECT mf.message_id FROM folders f JOIN "
    "message_folders mf ON mf.folder_id=f.id WHERE f.account_id=?1 AND f.role='outbox' AND f.is_virtual=1) "
    "UNION SELECT m.id,mf.folder_id,m.seen FROM visible m JOIN message_folders mf ON mf.message_id=m.id ), "
    "totals AS MATERIALIZED ( SELECT folder_id,COUNT(*) AS total,SUM(seen=0) AS unread FROM memberships "
    "GROUP "
    "BY folder_id ) UPDATE folders SET total_count=COALESCE((SELECT total FROM totals WHERE "
    "folder_id=folders.id),0), unread_count=COALESCE((SELECT unread FROM totals WHERE "
    "folder_id=folders.id),0) "
    "WHERE account_id=?1";

#undef QUORVANE_TRASH_TRANSFER_GUARD

}  // namespace

std::expected<void, StoreError> counts(sqlite::Connection& connection, contracts::LocalId account) {
    auto update = connection.prepare(counts_statement);
    if (!update) return std::unexpected(std::move(update.error()));
    if (auto bound = update->bind(1, account.value()); !bound)
        return std::unexpected(std::move(bound.error()));
    if (auto done = update->execute(); !done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace quorvane::store::remote
