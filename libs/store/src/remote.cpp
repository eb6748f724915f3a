#include <quorvane/store/remote.hpp>

#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/statements.hpp>

#include <string>
#include <utility>

namespace quorvane::store::remote {

namespace {

constexpr std::string_view account_settings_sql =
    "SELECT settings_json FROM accounts WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
    "key='internal.account_removal.'||accounts.id)";

// A message counts at most once per folder: in its own folder unless it is a member of the account's
// virtual outbox (a queued send is shown only there), and in every folder of message_folders.
const std::string& counts_statement() {
    static const std::string statement =
        "WITH visible AS MATERIALIZED (\n"
        "SELECT id,folder_id,seen FROM messages WHERE account_id=?1 AND " +
        std::string(message_rows::trash_transfer_guard) +
        "\n"
        "AND pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0\n"
        "), memberships AS (\n"
        "SELECT id,folder_id,seen FROM visible WHERE id NOT IN (\n"
        "SELECT mf.message_id FROM folders f JOIN message_folders mf ON mf.folder_id=f.id\n"
        "WHERE f.account_id=?1 AND f.role='outbox' AND f.is_virtual=1)\n"
        "UNION\n"
        "SELECT m.id,mf.folder_id,m.seen FROM visible m\n"
        "JOIN message_folders mf ON mf.message_id=m.id\n"
        "), totals AS MATERIALIZED (\n"
        "SELECT folder_id,COUNT(*) AS total,SUM(seen=0) AS unread\n"
        "FROM memberships GROUP BY folder_id\n"
        ")\n"
        "UPDATE folders SET\n"
        "total_count=COALESCE((SELECT total FROM totals WHERE folder_id=folders.id),0),\n"
        "unread_count=COALESCE((SELECT unread FROM totals WHERE folder_id=folders.id),0)\n"
        "WHERE account_id=?1";
    return statement;
}

}  // namespace

std::expected<contracts::AccountSettings, StoreError> account_settings(const Store& store,
                                                                       contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = statements::query_row<std::string>(**connection, account_settings_sql, account);
    if (!row) {
        if (row.error().kind == sqlite::ErrorKind::no_rows) return std::unexpected(StoreError::not_found());
        return std::unexpected(StoreError(std::move(row.error())));
    }
    auto settings = records::from_json<contracts::AccountSettings>(std::get<0>(*row));
    if (!settings) return std::unexpected(StoreError::Json{std::move(settings.error().message)});
    return std::move(*settings);
}

std::expected<void, StoreError> counts(sqlite::Connection& connection, contracts::LocalId account) {
    auto updated = statements::execute(connection, counts_statement(), account);
    if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
    return {};
}

}  // namespace quorvane::store::remote
