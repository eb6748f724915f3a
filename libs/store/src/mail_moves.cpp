#include <quorvane/store/mail_moves.hpp>

#include <quorvane/store/messages.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quorvane::store::mail_moves {

std::expected<void, StoreError> move_local_messages(const Store& store,
                                                    std::span<const contracts::LocalId> messages,
                                                    contracts::LocalId target) {
    if (messages.empty() || messages.size() > max_messages)
        return std::unexpected(StoreError::invalid(messages::select_messages));
    const std::set<contracts::LocalId> ordered(messages.begin(), messages.end());
    auto moved = store.write([&](sqlite::Connection& connection)
                                 -> std::expected<Written<std::vector<contracts::LocalId>>, StoreError> {
        auto folder = statements::absent_when_no_row(
            statements::query_row<std::int64_t, std::string, bool, std::optional<std::string>>(
                connection,
                "SELECT f.account_id,a.kind,f.is_virtual,f.role FROM folders f JOIN accounts a ON "
                "a.id=f.account_id WHERE f.id=?1",
                target));
        if (!folder) return std::unexpected(std::move(folder.error()));
        if (!*folder) return std::unexpected(StoreError::not_found());
        const auto& [account, kind, is_virtual, role] = **folder;
        // Before the folder tests: a server account's folder is refused whatever kind of folder it is.
        if (kind != "local")
            return std::unexpected(StoreError::Unsupported{"Remote moves require durable synchronization"});
        if (is_virtual || role == "outbox")
            return std::unexpected(StoreError::invalid("Choose an ordinary mail folder"));
        std::vector<contracts::LocalId> changed;
        for (const auto message : ordered) {
            auto row =
                statements::absent_when_no_row(statements::query_row<std::int64_t, std::int64_t, bool, bool>(
                    connection,
                    "SELECT account_id,folder_id,json_type(sidecar_json,'$.draft') IS NOT NULL OR "
                    "json_type(sidecar_json,'$.submission') IS NOT NULL,in_flight_job_id IS NOT NULL FROM "
                    "messages "
                    "WHERE id=?1",
                    message));
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) return std::unexpected(StoreError::not_found());
            const auto& [message_account, folder_id, drafted, in_transfer] = **row;
            if (message_account != account) return std::unexpected(StoreError::Forbidden{});
            if (drafted || in_transfer)
                return std::unexpected(
                    StoreError::conflict("This message has an active draft or transfer operation"));
            if (folder_id == target.value()) continue;
            // A cached body is indexed by the operating system's search under its old folder.
            auto updated =
                statements::execute(connection,
                                    "UPDATE messages SET folder_id=?1,os_index_state=CASE WHEN "
                                    "body_cached=1 THEN 'stale' ELSE os_index_state END WHERE id=?2",
                                    target, message);
            if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
            changed.push_back(message);
        }
        std::vector<StoreChange> changes;
        if (!changed.empty()) {
            const auto account_id = *contracts::LocalId::from_row_id(account);
            if (auto counted = remote::counts(connection, account_id); !counted)
                return std::unexpected(std::move(counted.error()));
            changes.push_back(StoreChange{.folder_id = std::nullopt,
                                          .ids = changed,
                                          .account_id = account_id,
                                          .action = ChangeAction::Changed,
                                          .area = ChangeArea::Messages});
        }
        return Written<std::vector<contracts::LocalId>>{.value = std::move(changed),
                                                        .changes = std::move(changes)};
    });
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
}

}  // namespace quorvane::store::mail_moves
