#include <quorvane/store/sync.hpp>

#include <quorvane/store/change.hpp>
#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <set>
#include <utility>
#include <variant>

namespace quorvane::store::sync {

namespace {

constexpr std::string_view memberships_sql =
    "SELECT m.folder_id,m.remote_id,m.remote_rev,m.received_at,json_extract(m.sidecar_json,'$.received_at') "
    "FROM "
    "messages m JOIN folders f ON f.id=m.folder_id WHERE m.account_id=?1 AND m.remote_id IS NOT NULL AND "
    "f.is_virtual=0\n"
    "UNION ALL\n"
    "SELECT mf.folder_id,m.remote_id,m.remote_rev,m.received_at,json_extract(m.sidecar_json,'$.received_at') "
    "FROM "
    "messages m JOIN message_folders mf ON mf.message_id=m.id JOIN folders f ON f.id=mf.folder_id WHERE "
    "m.account_id=?1 AND m.remote_id IS NOT NULL AND f.is_virtual=0";
constexpr std::string_view next_submission_sql =
    "SELECT min(json_extract(payload_json,'$.not_before')) FROM local_ops WHERE account_id=?1 AND "
    "kind='\"Send\"' "
    "AND state='pending' AND json_extract(payload_json,'$.not_before')>unixepoch()";
constexpr std::string_view transfer_work_sql =
    "SELECT EXISTS(SELECT 1 FROM jobs WHERE state IN('queued','running')\n"
    "AND kind IN('\"CopyMessages\"','\"MoveMessages\"') AND\n"
    "(CAST(json_extract(source_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT)\n"
    "OR CAST(json_extract(target_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT)))";
constexpr std::string_view account_kind_sql = "SELECT kind FROM accounts WHERE id=?1";
constexpr std::string_view account_busy_sql =
    "SELECT EXISTS(SELECT 1 FROM jobs WHERE state NOT IN('done','cancelled') AND\n"
    "(CAST(json_extract(source_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT)\n"
    "OR CAST(json_extract(target_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT)))\n"
    "OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND state IN('pending','inflight'))";
constexpr std::string_view real_folders_sql =
    "SELECT id,remote_id FROM folders WHERE account_id=?1 AND is_virtual=0";
constexpr std::string_view delete_unlisted_folder_sql =
    "DELETE FROM folders WHERE id=?1 AND account_id=?2\n"
    "AND NOT EXISTS(SELECT 1 FROM folders WHERE parent_id=?1)\n"
    "AND NOT EXISTS(SELECT 1 FROM messages WHERE folder_id=?1)\n"
    "AND NOT EXISTS(SELECT 1 FROM message_folders WHERE folder_id=?1)";

const std::string& outbound_work_sql() {
    static const std::string sql = fmt::format(
        "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND {})", outbound::outbound_ready_sql);
    return sql;
}

std::expected<bool, StoreError> read_flag(const Store& store, std::string_view sql,
                                          contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = statements::query_row<bool>(**connection, sql, account);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::get<0>(*row);
}

struct FolderName {
    contracts::LocalId id;
    std::string remote_id;
};

}  // namespace

std::expected<SyncMembership, sqlite::Error> membership_from_row(const sqlite::Statement& row) {
    auto folder = local_id(row, 0);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto remote_id = row.get<std::string>(1);
    if (!remote_id) return std::unexpected(std::move(remote_id.error()));
    auto remote_rev = row.get<std::optional<std::string>>(2);
    if (!remote_rev) return std::unexpected(std::move(remote_rev.error()));
    auto precise = row.get<std::optional<std::string>>(4);
    if (!precise) return std::unexpected(std::move(precise.error()));
    std::optional<text::Instant> received;
    if (*precise) {
        auto parsed = text::parse_rfc3339(**precise);
        if (!parsed) return std::unexpected(sqlite::Statement::conversion_error(4, parsed.error().message));
        received = *parsed;
    } else {
        auto seconds = row.int64(3);
        if (!seconds) return std::unexpected(std::move(seconds.error()));
        received = text::Instant::from_unix(*seconds);
        if (!received) return std::unexpected(sqlite::Statement::out_of_range_error(3, *seconds));
    }
    return SyncMembership{.folder_id = *folder,
                          .remote_id = std::move(*remote_id),
                          .remote_rev = std::move(*remote_rev),
                          .received_at = *received};
}

std::expected<std::vector<SyncMembership>, StoreError> sync_memberships(const Store& store,
                                                                        contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto statement = statements::prepare(**connection, memberships_sql, account);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto rows = read_rows(*statement, membership_from_row);
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    return std::move(*rows);
}

std::expected<std::optional<std::int64_t>, StoreError> next_submission_at(const Store& store,
                                                                          contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = statements::query_row<std::optional<std::int64_t>>(**connection, next_submission_sql, account);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::get<0>(*row);
}

std::expected<bool, StoreError> has_ready_outbound_work(const Store& store, contracts::LocalId account) {
    return read_flag(store, outbound_work_sql(), account);
}

std::expected<bool, StoreError> has_ready_transfer_work(const Store& store, contracts::LocalId account) {
    return read_flag(store, transfer_work_sql, account);
}

std::expected<void, StoreError> prune_remote_folders(const Store& store, contracts::LocalId account,
                                                     const std::vector<std::string>& listed) {
    return statements::discard_value(store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto kind = statements::query_row<std::string>(connection, account_kind_sql, account);
            if (!kind) return std::unexpected(StoreError(std::move(kind.error())));
            if (std::get<0>(*kind) == "local")
                return std::unexpected(StoreError::invalid(local_folders_not_pruned));
            auto busy = statements::query_row<bool>(connection, account_busy_sql, account);
            if (!busy) return std::unexpected(StoreError(std::move(busy.error())));
            if (std::get<0>(*busy)) return Written<std::monostate>{};
            const std::set<std::string_view> still_listed(listed.begin(), listed.end());
            std::vector<FolderName> folders;
            {
                auto statement = statements::prepare(connection, real_folders_sql, account);
                if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
                auto rows = read_rows(
                    *statement, [](const sqlite::Statement& row) -> std::expected<FolderName, sqlite::Error> {
                        auto id = local_id(row, 0);
                        if (!id) return std::unexpected(std::move(id.error()));
                        auto remote_id = row.get<std::string>(1);
                        if (!remote_id) return std::unexpected(std::move(remote_id.error()));
                        return FolderName{*id, std::move(*remote_id)};
                    });
                if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
                folders = std::move(*rows);
            }
            std::vector<contracts::LocalId> deleted;
            std::set<std::int64_t> gone;
            // A parent read before its vanished children goes in a later pass; every pass but the last
            // deletes at least one folder, so the passes are bounded by the depth of the removed tree.
            for (bool progressed = true; progressed;) {
                progressed = false;
                for (const auto& folder : folders) {
                    if (gone.contains(folder.id.value()) || still_listed.contains(folder.remote_id)) continue;
                    auto removed =
                        statements::execute(connection, delete_unlisted_folder_sql, folder.id, account);
                    if (!removed) return std::unexpected(StoreError(std::move(removed.error())));
                    if (*removed == 1) {
                        gone.insert(folder.id.value());
                        deleted.push_back(folder.id);
                        progressed = true;
                    }
                }
            }
            Written<std::monostate> written;
            if (!deleted.empty()) {
                written.changes.push_back(StoreChange{.folder_id = std::nullopt,
                                                      .ids = std::move(deleted),
                                                      .account_id = account,
                                                      .action = ChangeAction::Removed,
                                                      .area = ChangeArea::Folders});
            }
            return written;
        }));
}

}  // namespace quorvane::store::sync
