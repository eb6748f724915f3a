// Flag and keyword changes of stored messages: applied at once with the folders' unread counts kept
// right, and flag changes of server messages queued for replay.

#include <quorvane/store/messages.hpp>

#include <quorvane/store/account_removal.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/enumerations.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace quorvane::store::messages {

namespace {

contracts::Flags patched(contracts::Flags flags, const records::FlagsPatch& patch) {
    const auto set = [](bool& flag, std::optional<bool> value) {
        if (value) flag = *value;
    };
    set(flags.seen, patch.seen);
    set(flags.flagged, patch.flagged);
    set(flags.answered, patch.answered);
    set(flags.forwarded, patch.forwarded);
    set(flags.draft, patch.draft);
    set(flags.deleted, patch.deleted);
    set(flags.junk, patch.junk);
    return flags;
}

struct FlagRow {
    contracts::LocalId account;
    std::optional<std::string> remote_id;
    std::optional<std::string> remote_rev;
    contracts::Flags flags;
    std::string kind;
    bool managed = false;  // a managed draft: its sidecar has a draft member
};

std::expected<FlagRow, sqlite::Error> flag_row_from_row(const sqlite::Statement& row) {
    auto account_index = row.column_index("account_id");
    if (!account_index) return std::unexpected(std::move(account_index.error()));
    auto account = local_id(row, *account_index);
    if (!account) return std::unexpected(std::move(account.error()));
    auto remote_id = row.get<std::optional<std::string>>("remote_id");
    if (!remote_id) return std::unexpected(std::move(remote_id.error()));
    auto remote_rev = row.get<std::optional<std::string>>("remote_rev");
    if (!remote_rev) return std::unexpected(std::move(remote_rev.error()));
    auto flags = message_rows::flags_from_row(row);
    if (!flags) return std::unexpected(std::move(flags.error()));
    auto kind = row.get<std::string>("kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto managed = row.get<bool>("managed");
    if (!managed) return std::unexpected(std::move(managed.error()));
    return FlagRow{*account, std::move(*remote_id), std::move(*remote_rev),
                   *flags,   std::move(*kind),      *managed};
}

std::expected<FlagRow, StoreError> flag_row(sqlite::Connection& connection, contracts::LocalId message) {
    auto statement = statements::prepare(
        connection,
        "SELECT "
        "m.account_id,m.remote_id,m.remote_rev,m.seen,m.flagged,m.answered,m.forwarded,m.draft,m.deleted,"
        "m.junk,a.kind,json_type(m.sidecar_json,'$.draft') IS NOT NULL AS managed FROM messages m JOIN "
        "accounts "
        "a ON a.id=m.account_id WHERE m.id=?1",
        message);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto found = statement->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError::not_found());
    auto row = flag_row_from_row(*statement);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::move(*row);
}

// Moves the unread count of every folder the message is shown in by `delta`, never below 0; a message
// awaiting deletion or a discarded draft counts nowhere.
std::expected<void, StoreError> adjust_unread(sqlite::Connection& connection, contracts::LocalId message,
                                              std::int64_t delta, contracts::LocalId account) {
    static const std::string sql = fmt::format(
        "UPDATE folders SET unread_count=MAX(0,unread_count+?2) WHERE account_id=?3 AND id IN (SELECT "
        "folder_id FROM messages WHERE id=?1 UNION SELECT folder_id FROM message_folders WHERE "
        "message_id=?1) "
        "AND EXISTS(SELECT 1 FROM messages WHERE id=?1 AND {} AND pending_purge IS NULL AND "
        "COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0)",
        folder_condition("folders.id"));
    auto updated = statements::execute(connection, sql, message, delta, account);
    if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
    return {};
}

std::expected<void, StoreError> queue_flag_change(sqlite::Connection& connection, contracts::LocalId account,
                                                  const records::FlagPayload& payload) {
    if (auto removing = account_removal::ensure_not_removing(connection, account); !removing) return removing;
    auto id = ids::reserve_local_ids(connection, ids::LocalIdSequence::Operation, 1);
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id < 1) return std::unexpected(StoreError::invalid(id_not_positive));
    auto queued = statements::execute(
        connection,
        "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES(?1,?2,?3,?4,unixepoch())",
        *id, account, records::to_json(records::LocalOpKind::SetFlags), records::to_json(payload));
    if (!queued) return std::unexpected(StoreError(std::move(queued.error())));
    return {};
}

using ChangedMessages = std::map<contracts::LocalId, std::vector<contracts::LocalId>>;

std::expected<Written<std::vector<contracts::LocalId>>, StoreError> write_flags(
    sqlite::Connection& connection, const std::set<contracts::LocalId>& ids, const records::FlagsPatch& patch,
    bool queue_replay) {
    ChangedMessages changed;
    std::map<contracts::LocalId, records::FlagPayload> queued;
    for (const auto id : ids) {
        auto row = flag_row(connection, id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (queue_replay) {
            if (auto free = ensure_not_in_transfer(connection, id); !free)
                return std::unexpected(free.error());
        }
        if (row->managed) {
            if (auto editable = outbound::ensure_draft_editable(connection, id); !editable)
                return std::unexpected(editable.error());
        }
        const auto flags = patched(row->flags, patch);
        if (row->managed && (!flags.draft || flags.deleted))
            return std::unexpected(StoreError::conflict(use_draft_operations));
        if (flags == row->flags) continue;
        auto updated = statements::execute(
            connection,
            "UPDATE messages SET seen=?1,flagged=?2,answered=?3,forwarded=?4,draft=?5,deleted=?6,junk=?7 "
            "WHERE id=?8",
            flags.seen, flags.flagged, flags.answered, flags.forwarded, flags.draft, flags.deleted,
            flags.junk, id);
        if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
        if (flags.seen != row->flags.seen) {
            if (auto counted = adjust_unread(connection, id, flags.seen ? -1 : 1, row->account); !counted)
                return std::unexpected(counted.error());
        }
        changed[row->account].push_back(id);
        if (!queue_replay || row->kind == "local") continue;
        auto [entry, first] = queued.try_emplace(row->account);
        if (first)
            entry->second = records::FlagPayload{.version = 1, .messages = {}, .drafts = {}, .patch = patch};
        if (row->managed) {
            entry->second.version = 2;
            entry->second.drafts.push_back(id);
        } else {
            if (!row->remote_id || row->remote_id->empty())
                return std::unexpected(StoreError::conflict(no_server_mapping));
            entry->second.messages.push_back({row->account, *row->remote_id, row->remote_rev});
        }
    }
    for (const auto& [account, payload] : queued) {
        if (auto written = queue_flag_change(connection, account, payload); !written)
            return std::unexpected(written.error());
    }
    Written<std::vector<contracts::LocalId>> result;
    for (auto& [account, messages] : changed) {
        result.value.push_back(account);
        result.changes.push_back(StoreChange{.folder_id = std::nullopt,
                                             .ids = std::move(messages),
                                             .account_id = account,
                                             .action = ChangeAction::Changed,
                                             .area = ChangeArea::Messages});
    }
    return result;
}

}  // namespace

std::expected<std::vector<contracts::LocalId>, StoreError> set_message_flags(
    const Store& store, std::span<const contracts::LocalId> ids, const records::FlagsPatch& patch,
    bool queue_replay) {
    if (ids.empty() || ids.size() > max_flag_messages)
        return std::unexpected(StoreError::invalid(select_messages));
    const std::set<contracts::LocalId> unique(ids.begin(), ids.end());
    return store.write(
        [&](sqlite::Connection& connection) { return write_flags(connection, unique, patch, queue_replay); });
}

std::expected<void, StoreError> set_message_keywords(const Store& store, contracts::LocalId id,
                                                     std::vector<std::string> add,
                                                     std::vector<std::string> remove) {
    auto written = store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto message = stored_message(connection, id);
            if (!message) return std::unexpected(std::move(message.error()));
            auto keywords = std::move(message->keywords);
            keywords.insert(add.begin(), add.end());
            for (const auto& keyword : remove)
                keywords.erase(keyword);
            const std::vector<std::string> ordered(keywords.begin(), keywords.end());
            auto updated = statements::execute(connection, "UPDATE messages SET keywords_json=?1 WHERE id=?2",
                                               records::to_json(ordered), id);
            if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
            return Written<std::monostate>{.value = {},
                                           .changes = {StoreChange{.folder_id = message->folder_id,
                                                                   .ids = {id},
                                                                   .account_id = message->account_id,
                                                                   .action = ChangeAction::Changed,
                                                                   .area = ChangeArea::Messages}}};
        });
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

}  // namespace quorvane::store::messages
