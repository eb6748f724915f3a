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
constexpr std::string_view upsert_folder_sql =
    "INSERT INTO folders(account_id,name,full_path,role,remote_id,remote_rev,is_subscribed) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(account_id,remote_id) DO UPDATE SET "
    "name=excluded.name,full_path=excluded.full_path,role=excluded.role,remote_rev=excluded.remote_rev,"
    "is_subscribed=excluded.is_subscribed";
constexpr std::string_view folder_id_by_remote_sql =
    "SELECT id FROM folders WHERE account_id=?1 AND remote_id=?2";
constexpr std::string_view set_parent_sql = "UPDATE folders SET parent_id=?2 WHERE id=?1";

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

std::expected<std::vector<folders::Folder>, StoreError> upsert_remote_folders(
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
    auto listed = ::quorvane::store::folders::folders(store, account);
    if (!listed) return listed;
    std::erase_if(*listed, [](const folders::Folder& folder) { return folder.is_virtual; });
    return listed;
}

}  // namespace quorvane::store::remote
