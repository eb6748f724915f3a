// The calendar listing of an account and the task lists of all accounts.

#include <quorvane/store/calendars.hpp>

#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <utility>

namespace quorvane::store::calendars {

std::expected<contracts::Calendar, sqlite::Error> calendar_from_row(const sqlite::Statement& row) {
    auto id_index = row.column_index("id");
    if (!id_index) return std::unexpected(std::move(id_index.error()));
    auto id = local_id(row, *id_index);
    if (!id) return std::unexpected(std::move(id.error()));
    auto account_index = row.column_index("account_id");
    if (!account_index) return std::unexpected(std::move(account_index.error()));
    auto account = local_id(row, *account_index);
    if (!account) return std::unexpected(std::move(account.error()));
    auto remote_id = row.get<std::string>("remote_id");
    if (!remote_id) return std::unexpected(std::move(remote_id.error()));
    auto remote_rev = row.get<std::optional<std::string>>("remote_rev");
    if (!remote_rev) return std::unexpected(std::move(remote_rev.error()));
    contracts::Calendar calendar{
        .id = *id,
        .account_id = *account,
        .remote = contracts::RemoteRef{*account, std::move(*remote_id), std::move(*remote_rev)}};
    for (auto [name, field] :
         {std::pair{"name", &contracts::Calendar::name}, std::pair{"colour", &contracts::Calendar::colour}}) {
        auto text = row.get<std::string>(name);
        if (!text) return std::unexpected(std::move(text.error()));
        calendar.*field = std::move(*text);
    }
    for (auto [name, field] : {std::pair{"sync_token", &contracts::Calendar::sync_token},
                               std::pair{"owner", &contracts::Calendar::owner}}) {
        auto text = row.get<std::optional<std::string>>(name);
        if (!text) return std::unexpected(std::move(text.error()));
        calendar.*field = std::move(*text);
    }
    for (auto [name, field] : {std::pair{"is_default", &contracts::Calendar::is_default},
                               std::pair{"can_write", &contracts::Calendar::can_write},
                               std::pair{"is_shared", &contracts::Calendar::is_shared}}) {
        auto flag = row.get<bool>(name);
        if (!flag) return std::unexpected(std::move(flag.error()));
        calendar.*field = *flag;
    }
    return calendar;
}

std::expected<std::vector<contracts::Calendar>, StoreError> calendars(const Store& store,
                                                                      contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto select =
        statements::prepare(**connection, "SELECT * FROM calendars WHERE account_id=?1 ORDER BY id", account);
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    auto rows = read_rows(*select, calendar_from_row);
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    return std::move(*rows);
}

}  // namespace quorvane::store::calendars

namespace quorvane::store::tasks {

namespace {

std::expected<TaskList, sqlite::Error> task_list_from_row(const sqlite::Statement& row) {
    auto id = local_id(row, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto account = local_id(row, 1);
    if (!account) return std::unexpected(std::move(account.error()));
    auto remote_id = row.get<std::string>(2);
    if (!remote_id) return std::unexpected(std::move(remote_id.error()));
    auto remote_rev = row.get<std::optional<std::string>>(3);
    if (!remote_rev) return std::unexpected(std::move(remote_rev.error()));
    auto name = row.get<std::string>(4);
    if (!name) return std::unexpected(std::move(name.error()));
    auto colour = row.get<std::string>(5);
    if (!colour) return std::unexpected(std::move(colour.error()));
    auto can_write = row.get<bool>(6);
    if (!can_write) return std::unexpected(std::move(can_write.error()));
    auto sync_token = row.get<std::optional<std::string>>(7);
    if (!sync_token) return std::unexpected(std::move(sync_token.error()));
    return TaskList{.id = *id,
                    .account_id = *account,
                    .remote_id = std::move(*remote_id),
                    .remote_rev = std::move(*remote_rev),
                    .name = std::move(*name),
                    .colour = std::move(*colour),
                    .can_write = *can_write,
                    .sync_token = std::move(*sync_token)};
}

}  // namespace

std::expected<std::vector<TaskList>, StoreError> task_lists(const Store& store) {
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // In autocommit: the insert is its own transaction, a no-op once the list exists.
    auto ensured =
        statements::execute(**connection,
                            "INSERT OR IGNORE INTO task_lists(account_id,remote_id,name,can_write) SELECT "
                            "id,?1,?2,1 FROM accounts "
                            "WHERE kind='local'",
                            local_task_list_remote_id, local_task_list_name);
    if (!ensured) return std::unexpected(StoreError(std::move(ensured.error())));
    auto select =
        statements::prepare(**connection,
                            "SELECT id,account_id,remote_id,remote_rev,name,colour,can_write,sync_token FROM "
                            "task_lists WHERE NOT "
                            "EXISTS(SELECT 1 FROM settings WHERE "
                            "key='internal.account_removal.'||task_lists.account_id) ORDER BY "
                            "account_id,id");
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    auto rows = read_rows(*select, task_list_from_row);
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    return std::move(*rows);
}

}  // namespace quorvane::store::tasks
