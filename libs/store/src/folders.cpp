#include <quorvane/store/folders.hpp>

#include <quorvane/store/account_rows.hpp>
#include <quorvane/store/accounts.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/row_values.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/text/utf8.hpp>

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <tuple>
#include <utility>

namespace quorvane::store::folders {

namespace {

// The id of an existing Local Folders account, if any.
std::expected<std::optional<contracts::LocalId>, StoreError> existing_local_account(
    sqlite::Connection& connection) {
    auto row = statements::absent_when_no_row(
        statements::query_row<std::int64_t>(connection, "SELECT id FROM accounts WHERE kind='local'"));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<contracts::LocalId>();
    auto id = contracts::LocalId::from_row_id(std::get<0>(**row));
    if (!id) return std::unexpected(StoreError::invalid(id_not_positive));
    return id;
}

std::expected<contracts::LocalId, StoreError> create_local_account(
    sqlite::Connection& connection, const contracts::CapabilitySet& capabilities) {
    // The id comes from the account counter like every other account's, so a Local Folders account
    // never takes the id of an account removed earlier.
    auto account = accounts::next_account_id(connection);
    if (!account) return account;
    auto inserted = statements::execute(
        connection,
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,capabilities_json,status,"
        "created_at) VALUES(?1,'local',?2,'',?3,'{}',?4,'connected',unixepoch())",
        *account, local_account_name, local_account_colour, records::to_json(capabilities));
    if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
    for (const auto& folder : local_default_folders) {
        auto made = statements::execute(
            connection,
            "INSERT INTO folders(account_id,name,full_path,role,remote_id) VALUES(?1,?2,?2,?3,?3)", *account,
            folder.name, folder.role);
        if (!made) return std::unexpected(StoreError(std::move(made.error())));
    }
    auto calendar = statements::execute(connection,
                                        "INSERT INTO calendars(account_id,name,colour,remote_id,is_default) "
                                        "VALUES(?1,'Calendar',?2,'calendar',1)",
                                        *account, local_account_colour);
    if (!calendar) return std::unexpected(StoreError(std::move(calendar.error())));
    auto address_book = statements::execute(
        connection,
        "INSERT INTO addressbooks(account_id,name,remote_id,is_default) VALUES(?1,'Contacts','contacts',1)",
        *account);
    if (!address_book) return std::unexpected(StoreError(std::move(address_book.error())));
    return account;
}

}  // namespace

std::expected<contracts::LocalId, StoreError> ensure_local_account(const Store& store,
                                                                   contracts::CapabilitySet capabilities) {
    // The check and the inserts share one immediate transaction under the writer turn, so two callers
    // can never both find no Local Folders account and create two.
    return store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
            auto found = existing_local_account(connection);
            if (!found) return std::unexpected(std::move(found.error()));
            if (*found) {
                // Nothing was written; the commit of an empty transaction publishes nothing.
                return Written<contracts::LocalId>{.value = **found, .changes = {}};
            }
            auto created = create_local_account(connection, capabilities);
            if (!created) return std::unexpected(std::move(created.error()));
            return Written<contracts::LocalId>{.value = *created,
                                               .changes = {accounts::account_changed(*created)}};
        });
}

namespace {

std::expected<int, sqlite::Error> folder_column(const sqlite::Statement& row, std::string_view name) {
    return row.column_index(name);
}

std::expected<std::uint32_t, sqlite::Error> folder_count(const sqlite::Statement& row,
                                                         std::string_view name) {
    auto index = folder_column(row, name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto value = row.int64(*index);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(sqlite::Statement::out_of_range_error(*index, *value));
    return static_cast<std::uint32_t>(*value);
}

std::expected<bool, sqlite::Error> folder_flag(const sqlite::Statement& row, std::string_view name) {
    auto index = folder_column(row, name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto value = row.int64(*index);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
}

StoreChange folder_change(const Folder& folder, ChangeAction action) {
    return StoreChange{.folder_id = folder.id,
                       .ids = {folder.id},
                       .account_id = folder.account_id,
                       .action = action,
                       .area = ChangeArea::Folders};
}

// One folder by a statement whose only parameters are `params`; NotFound without a row.
template <class... Params>
std::expected<Folder, StoreError> one_folder(sqlite::Connection& connection, std::string_view sql,
                                             const Params&... params) {
    return statements::query_record(connection, sql, folder_from_row, params...);
}

// The number of code points of valid UTF-8 text, as SQLite's substr() counts characters.
std::int64_t character_count(std::string_view text) {
    std::int64_t count = 0;
    while (!text.empty()) {
        if (!text::decode_next(text)) text.remove_prefix(1);
        ++count;
    }
    return count;
}

}  // namespace

bool is_valid_folder_name(std::string_view name) {
    // A name that is not UTF-8 could not be shown, and its path would be cut inside a character when a
    // parent is renamed.
    if (!text::is_valid_utf8(name) || text::trim_white_space(name).empty()) return false;
    std::string_view rest = name;
    while (!rest.empty()) {
        const char32_t c = *text::decode_next(rest);
        if (c == U'/' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

std::expected<Folder, sqlite::Error> folder_from_row(const sqlite::Statement& row) {
    const auto id_of = [&](std::string_view name) -> std::expected<contracts::LocalId, sqlite::Error> {
        auto index = folder_column(row, name);
        if (!index) return std::unexpected(std::move(index.error()));
        return local_id(row, *index);
    };
    auto id = id_of("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto account = id_of("account_id");
    if (!account) return std::unexpected(std::move(account.error()));
    auto role_index = folder_column(row, "role");
    if (!role_index) return std::unexpected(std::move(role_index.error()));
    auto role_text = row.get<std::optional<std::string>>(*role_index);
    if (!role_text) return std::unexpected(std::move(role_text.error()));
    std::optional<contracts::FolderRole> role;
    if (*role_text) {
        auto read = role_from_text(std::move(**role_text), *role_index);
        if (!read) return std::unexpected(std::move(read.error()));
        role = *read;
    }
    auto parent_index = folder_column(row, "parent_id");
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
    auto total = folder_count(row, "total_count");
    if (!total) return std::unexpected(std::move(total.error()));
    auto unread = folder_count(row, "unread_count");
    if (!unread) return std::unexpected(std::move(unread.error()));
    auto subscribed = folder_flag(row, "is_subscribed");
    if (!subscribed) return std::unexpected(std::move(subscribed.error()));
    auto is_virtual = folder_flag(row, "is_virtual");
    if (!is_virtual) return std::unexpected(std::move(is_virtual.error()));
    return Folder{.id = *id,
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

std::expected<std::vector<Folder>, StoreError> folders(const Store& store,
                                                       std::optional<contracts::LocalId> account) {
    static const std::string sql = fmt::format(
        "SELECT folders.* FROM folders JOIN accounts ON accounts.id=folders.account_id WHERE NOT EXISTS("
        "SELECT 1 FROM settings WHERE key='internal.account_removal.'||accounts.id) AND "
        "folders.pending_purge IS NULL AND (?1 IS NULL OR account_id=?1) ORDER BY {},CASE role WHEN 'inbox' "
        "THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 WHEN 'trash' THEN 3 WHEN 'junk' THEN 4 WHEN "
        "'archive' THEN 5 WHEN 'outbox' THEN 6 ELSE 7 END,name COLLATE NOCASE",
        account_rows::account_order);
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    std::optional<std::int64_t> account_value;
    if (account) account_value = account->value();
    auto statement = statements::prepare(**connection, sql, account_value);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto list = read_rows(*statement, folder_from_row);
    if (!list) return std::unexpected(StoreError(std::move(list.error())));
    return std::move(*list);
}

std::expected<Folder, StoreError> folder(const Store& store, contracts::LocalId folder) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return one_folder(**connection, "SELECT * FROM folders WHERE id=?1", folder);
}

std::expected<Folder, StoreError> resolve_folder(const Store& store, const contracts::RemoteRef& reference) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return one_folder(**connection, "SELECT * FROM folders WHERE account_id=?1 AND remote_id=?2",
                      reference.account_id, reference.remote_id);
}

std::expected<Folder, StoreError> create_folder(const Store& store, contracts::LocalId account,
                                                std::optional<contracts::LocalId> parent, std::string name) {
    if (!is_valid_folder_name(name)) return std::unexpected(StoreError::invalid(invalid_folder_name));
    auto created = store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
            std::string full_path = name;
            if (parent) {
                auto above = one_folder(connection, "SELECT * FROM folders WHERE id=?1 AND account_id=?2",
                                        *parent, account);
                if (!above) return std::unexpected(std::move(above.error()));
                if (above->is_virtual) return std::unexpected(StoreError::invalid(virtual_parent));
                full_path = above->full_path + "/" + name;
            }
            auto taken = statements::absent_when_no_row(statements::query_row<std::int64_t>(
                connection, "SELECT id FROM folders WHERE account_id=?1 AND full_path=?2", account,
                full_path));
            if (!taken) return std::unexpected(std::move(taken.error()));
            if (*taken) return std::unexpected(StoreError::conflict(folder_exists));
            std::optional<std::int64_t> parent_value;
            if (parent) parent_value = parent->value();
            auto inserted = statements::execute(
                connection, "INSERT INTO folders(account_id,parent_id,name,full_path) VALUES(?1,?2,?3,?4)",
                account, parent_value, name, full_path);
            if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
            auto id = contracts::LocalId::from_row_id(connection.last_insert_rowid());
            if (!id) return std::unexpected(StoreError::invalid(id_not_positive));
            auto named = statements::execute(connection, "UPDATE folders SET remote_id=?1 WHERE id=?2",
                                             id->to_string(), *id);
            if (!named) return std::unexpected(StoreError(std::move(named.error())));
            return Written<contracts::LocalId>{.value = *id,
                                               .changes = {StoreChange{.folder_id = *id,
                                                                       .ids = {*id},
                                                                       .account_id = account,
                                                                       .action = ChangeAction::Changed,
                                                                       .area = ChangeArea::Folders}}};
        });
    if (!created) return std::unexpected(std::move(created.error()));
    return folder(store, *created);
}

std::expected<void, StoreError> rename_folder(const Store& store, contracts::LocalId id,
                                              std::string new_name) {
    if (!is_valid_folder_name(new_name)) return std::unexpected(StoreError::invalid(invalid_folder_name));
    auto current = folder(store, id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (current->role) return std::unexpected(StoreError::conflict(role_folder_rename));
    const auto& old_path = current->full_path;
    const auto cut = old_path.rfind('/');
    const std::string new_path =
        cut == std::string::npos ? new_name : old_path.substr(0, cut) + "/" + new_name;
    auto renamed = store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto taken = folder_path_taken(connection, current->account_id, new_path, id);
            if (!taken) return std::unexpected(std::move(taken.error()));
            if (*taken) return std::unexpected(StoreError::conflict(folder_exists));
            // Descendants keep their names; only the part of their paths that is this folder's changes.
            const std::int64_t after_old = character_count(old_path) + 1;
            auto moved =
                statements::execute(connection,
                                    "UPDATE folders SET full_path=?1 || substr(full_path,?2) WHERE "
                                    "account_id=?3 AND substr(full_path,1,?4)=?5",
                                    new_path, after_old, current->account_id, after_old, old_path + "/");
            if (!moved) return std::unexpected(StoreError(std::move(moved.error())));
            auto updated = statements::execute(
                connection, "UPDATE folders SET name=?1,full_path=?2 WHERE id=?3", new_name, new_path, id);
            if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
            return Written<std::monostate>{.value = {},
                                           .changes = {folder_change(*current, ChangeAction::Changed)}};
        });
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    return {};
}

std::expected<void, StoreError> delete_empty_folder(const Store& store, contracts::LocalId id) {
    auto current = folder(store, id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (current->role) return std::unexpected(StoreError::conflict(role_folder_delete));
    std::int64_t deleted = 0;
    {
        auto connection = store.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        // The emptiness test is part of the statement, so a message or child added since the read
        // above still keeps the folder.
        auto ran =
            statements::execute(**connection,
                                "DELETE FROM folders WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM messages "
                                "WHERE folder_id=?1) AND NOT EXISTS(SELECT 1 FROM folders WHERE "
                                "parent_id=?1)",
                                id);
        if (!ran) return std::unexpected(StoreError(std::move(ran.error())));
        deleted = *ran;
    }  // the turn is given back before anything is published
    if (deleted == 0) return std::unexpected(StoreError::conflict(folder_not_empty));
    store.notify_change(folder_change(*current, ChangeAction::Removed));
    return {};
}

}  // namespace quorvane::store::folders
