#include <quorvane/store/remote_folders.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace quorvane::store::remote {

namespace {

constexpr std::string_view folder_by_id_sql = "SELECT * FROM folders WHERE id=?1";
constexpr std::string_view account_folders_sql =
    "SELECT folders.* FROM folders JOIN accounts ON accounts.id=folders.account_id WHERE NOT EXISTS(SELECT 1 "
    "FROM settings WHERE key='internal.account_removal.'||accounts.id) AND folders.pending_purge IS NULL AND "
    "(?1 IS NULL OR account_id=?1) ORDER BY accounts.kind='local',accounts.sort_order,accounts.id,CASE role "
    "WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 WHEN 'trash' THEN 3 WHEN 'junk' THEN 4 WHEN "
    "'archive' THEN 5 WHEN 'outbox' THEN 6 ELSE 7 END,name COLLATE NOCASE";
constexpr std::string_view upsert_folder_sql =
    "INSERT INTO folders(account_id,name,full_path,role,remote_id,remote_rev,is_subscribed) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(account_id,remote_id) DO UPDATE SET "
    "name=excluded.name,full_path=excluded.full_path,role=excluded.role,remote_rev=excluded.remote_rev,"
    "is_subscribed=excluded.is_subscribed";
constexpr std::string_view folder_id_by_remote_sql =
    "SELECT id FROM folders WHERE account_id=?1 AND remote_id=?2";
constexpr std::string_view set_parent_sql = "UPDATE folders SET parent_id=?2 WHERE id=?1";

std::expected<std::uint32_t, sqlite::Error> count_column(const sqlite::Statement& row,
                                                         std::string_view name) {
    auto index = row.column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    return row.uint32(*index);
}

// Everything is checked before the writer turn is taken, so a refused list writes nothing.
std::expected<void, StoreError> check_server_folders(contracts::LocalId account,
                                                     const std::vector<contracts::RemoteFolder>& folders) {
    if (folders.size() > max_server_folders)
        return std::unexpected(StoreError::invalid(too_many_server_folders));
    std::unordered_map<std::string_view, const contracts::RemoteFolder*> by_remote_id;
    by_remote_id.reserve(folders.size());
    for (const auto& folder : folders) {
        if (auto checked = check_remote_ref(account, folder.remote); !checked) return checked;
        if (folder.name.empty() || holds_control_character(folder.name)) {
            return std::unexpected(StoreError::invalid(invalid_server_folder));
        }
        if (!by_remote_id.emplace(folder.remote.remote_id, &folder).second) {
            return std::unexpected(StoreError::invalid(invalid_server_folder));
        }
        if (folder.parent) {
            if (auto checked = check_remote_ref(account, *folder.parent); !checked) return checked;
        }
    }
    for (const auto& folder : folders) {
        std::set<std::string_view> chain{folder.remote.remote_id};
        const contracts::RemoteFolder* current = &folder;
        while (current->parent) {
            const std::string_view parent = current->parent->remote_id;
            if (!chain.insert(parent).second || chain.size() > max_folder_chain) {
                return std::unexpected(StoreError::invalid(cyclic_server_folders));
            }
            auto found = by_remote_id.find(parent);
            if (found == by_remote_id.end()) {
                return std::unexpected(StoreError::invalid(server_folder_parent_missing));
            }
            current = found->second;
        }
    }
    return {};
}

}  // namespace

std::expected<StoredFolder, sqlite::Error> stored_folder_from_row(const sqlite::Statement& row) {
    auto column = [&](std::string_view name) { return row.column_index(name); };
    auto id_index = column("id");
    if (!id_index) return std::unexpected(std::move(id_index.error()));
    auto id = local_id(row, *id_index);
    if (!id) return std::unexpected(std::move(id.error()));
    auto account_index = column("account_id");
    if (!account_index) return std::unexpected(std::move(account_index.error()));
    auto account = local_id(row, *account_index);
    if (!account) return std::unexpected(std::move(account.error()));
    auto role_index = column("role");
    if (!role_index) return std::unexpected(std::move(role_index.error()));
    auto role_text = row.get<std::optional<std::string>>(*role_index);
    if (!role_text) return std::unexpected(std::move(role_text.error()));
    std::optional<contracts::FolderRole> role;
    if (*role_text) {
        role = contracts::folder_role_from_text(**role_text);
        if (!role)
            return std::unexpected(sqlite::Statement::conversion_error(*role_index, "unknown folder role"));
    }
    auto parent_index = column("parent_id");
    if (!parent_index) return std::unexpected(std::move(parent_index.error()));
    auto parent = optional_local_id(row, *parent_index);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto name = row.get<std::string>("name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto full_path = row.get<std::string>("full_path");
    if (!full_path) return std::unexpected(std::move(full_path.error()));
    auto remote_id = row.get<std::optional<std::string>>("remote_id");
    if (!remote_id) return std::unexpected(std::move(remote_id.error()));
    auto remote_rev = row.get<std::optional<std::string>>("remote_rev");
    if (!remote_rev) return std::unexpected(std::move(remote_rev.error()));
    auto sync_token = row.get<std::optional<std::string>>("sync_token");
    if (!sync_token) return std::unexpected(std::move(sync_token.error()));
    auto total = count_column(row, "total_count");
    if (!total) return std::unexpected(std::move(total.error()));
    auto unread = count_column(row, "unread_count");
    if (!unread) return std::unexpected(std::move(unread.error()));
    auto subscribed = row.get<bool>("is_subscribed");
    if (!subscribed) return std::unexpected(std::move(subscribed.error()));
    auto is_virtual = row.get<bool>("is_virtual");
    if (!is_virtual) return std::unexpected(std::move(is_virtual.error()));
    return StoredFolder{.id = *id,
                        .account_id = *account,
                        .role = role,
                        .parent_id = *parent,
                        .name = std::move(*name),
                        .full_path = std::move(*full_path),
                        .remote_id = remote_id->value_or(id->to_string()),
                        .remote_rev = std::move(*remote_rev),
                        .sync_token = std::move(*sync_token),
                        .total_count = *total,
                        .unread_count = *unread,
                        .is_subscribed = *subscribed,
                        .is_virtual = *is_virtual};
}

std::expected<StoredFolder, StoreError> stored_folder(const Store& store, contracts::LocalId folder) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto statement = statements::prepare(**connection, folder_by_id_sql, folder);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto found = statement->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError::not_found());
    auto row = stored_folder_from_row(*statement);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::move(*row);
}

std::expected<std::vector<StoredFolder>, StoreError> account_folders(const Store& store,
                                                                     contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto statement = statements::prepare(**connection, account_folders_sql, account);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto rows = read_rows(*statement, stored_folder_from_row);
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    return std::move(*rows);
}

std::expected<std::vector<StoredFolder>, StoreError> upsert_remote_folders(
    const Store& store, contracts::LocalId account, const std::vector<contracts::RemoteFolder>& folders) {
    if (auto checked = check_server_folders(account, folders); !checked)
        return std::unexpected(checked.error());
    auto written = store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            if (auto server = ensure_server_account(connection, account); !server) {
                return std::unexpected(std::move(server.error()));
            }
            std::map<std::string, contracts::LocalId> ids;  // by remote_id, in byte order
            for (const auto& folder : folders) {
                const std::optional<std::string_view> role =
                    folder.role ? std::optional(contracts::to_text(*folder.role)) : std::nullopt;
                auto upserted = statements::execute(connection, upsert_folder_sql, account, folder.name,
                                                    folder.full_path, role, folder.remote.remote_id,
                                                    folder.remote.remote_rev, folder.is_subscribed);
                if (!upserted) return std::unexpected(StoreError(std::move(upserted.error())));
                auto id = statements::query_row<std::int64_t>(connection, folder_id_by_remote_sql, account,
                                                              folder.remote.remote_id);
                if (!id) return std::unexpected(StoreError(std::move(id.error())));
                auto local = contracts::LocalId::from_row_id(std::get<0>(*id));
                if (!local) return std::unexpected(StoreError::invalid(id_not_positive));
                ids.emplace(folder.remote.remote_id, *local);
            }
            for (const auto& folder : folders) {
                // Every folder's link is written, so one that moved to the top level loses its old parent.
                std::optional<std::int64_t> parent;
                if (folder.parent) parent = ids.at(folder.parent->remote_id).value();
                auto linked =
                    statements::execute(connection, set_parent_sql, ids.at(folder.remote.remote_id), parent);
                if (!linked) return std::unexpected(StoreError(std::move(linked.error())));
            }
            StoreChange change{.folder_id = std::nullopt,
                               .ids = {},
                               .account_id = account,
                               .action = ChangeAction::Changed,
                               .area = ChangeArea::Folders};
            for (const auto& [remote_id, id] : ids)
                change.ids.push_back(id);
            return Written<std::monostate>{.value = {}, .changes = {std::move(change)}};
        });
    if (!written) return std::unexpected(std::move(written.error()));
    auto listed = account_folders(store, account);
    if (!listed) return listed;
    std::erase_if(*listed, [](const StoredFolder& folder) { return folder.is_virtual; });
    return listed;
}

}  // namespace quorvane::store::remote
