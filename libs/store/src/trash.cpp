// Settling folder actions (emptying Trash, deleting, moving to Trash or renaming a folder) and permanent
// deletions of messages or of a discarded draft. While such an operation waits, the rows it concerns
// carry its id in pending_purge and are hidden; its settle step either makes the store follow the server
// (delete the marked rows, or move and rename the marked tree) or, after a refusal, shows them again.

#include <quorvane/store/outbound_lease.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/row_values.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/store/trash.hpp>

#include "outbound_steps.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <variant>

namespace quorvane::store::trash {

namespace {

struct PurgedMessage {
    contracts::LocalId id;
    std::optional<contracts::Fingerprint> blob_hash;
    contracts::LocalId thread_id;
};

std::expected<PurgedMessage, sqlite::Error> purged_message_from_row(const sqlite::Statement& row) {
    auto id = local_id(row, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto blob = optional_fingerprint(row, 1);
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto thread = local_id(row, 2);
    if (!thread) return std::unexpected(std::move(thread.error()));
    return PurgedMessage{.id = *id, .blob_hash = *blob, .thread_id = *thread};
}

}  // namespace

// Deletes every message and folder marked with `operation`, each message with its index entry, its
// blob reference and, when it was the last of its thread, the thread. All rows are read before any is
// deleted.
std::expected<void, StoreError> purge_pending(sqlite::Connection& connection, contracts::LocalId operation) {
    auto statement = statements::prepare(
        connection, "SELECT id,blob_hash,thread_id FROM messages WHERE pending_purge=?1", operation);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto purged = read_rows(*statement, purged_message_from_row);
    if (!purged) return std::unexpected(StoreError(std::move(purged.error())));
    for (const auto& message : *purged) {
        if (auto removed = messages::remove_indexed_message(connection, message.id,
                                                            "Search terms missing during trash emptying");
            !removed)
            return std::unexpected(std::move(removed.error()));
        auto deleted = statements::execute(connection, "DELETE FROM messages WHERE id=?1", message.id);
        if (!deleted) return std::unexpected(StoreError(std::move(deleted.error())));
        if (message.blob_hash) {
            // Given back only by the step that deleted the row, so a retried settle gives nothing back twice.
            if (auto released = blobs::release_blob_ref(connection, message.blob_hash->bytes); !released)
                return std::unexpected(std::move(released.error()));
        }
        if (auto dropped = outbound::detail::drop_empty_thread(connection, message.thread_id); !dropped)
            return std::unexpected(std::move(dropped.error()));
    }
    auto folders = statements::execute(connection, "DELETE FROM folders WHERE pending_purge=?1", operation);
    if (!folders) return std::unexpected(StoreError(std::move(folders.error())));
    return {};
}

void notify_mail_changed(const Store& store, contracts::LocalId account) {
    store.notify_change(
        outbound::detail::change_of(ChangeArea::Folders, ChangeAction::Changed, account, std::nullopt, {}));
    store.notify_change(
        outbound::detail::change_of(ChangeArea::Messages, ChangeAction::Changed, account, std::nullopt, {}));
}

}  // namespace quorvane::store::trash

namespace quorvane::store::outbound {

namespace {

constexpr std::string_view folder_action_refused =
    "Server rejected the folder action. The local view was restored.";
constexpr std::string_view deletion_refused = "Server rejected permanent deletion. Local messages retained.";

std::expected<void, StoreError> unmark(sqlite::Connection& connection, contracts::LocalId operation) {
    for (const auto* sql : {"UPDATE messages SET pending_purge=NULL WHERE pending_purge=?1",
                            "UPDATE folders SET pending_purge=NULL WHERE pending_purge=?1"}) {
        auto cleared = statements::execute(connection, sql, operation);
        if (!cleared) return std::unexpected(StoreError(std::move(cleared.error())));
    }
    return {};
}

using RelocationPairs = std::vector<std::pair<contracts::RemoteRef, contracts::RemoteRef>>;

// The marked rows of one table take their new server identities; the receipt must name each once.
std::expected<void, StoreError> apply_relocation(sqlite::Connection& connection, contracts::LocalId account,
                                                 contracts::LocalId operation, trash::PurgeTable table,
                                                 const RelocationPairs& pairs) {
    const std::string_view name = table == trash::PurgeTable::folders ? "folders" : "messages";
    auto count = statements::query_row<std::int64_t>(
        connection, fmt::format("SELECT COUNT(*) FROM {} WHERE account_id=?1 AND pending_purge=?2", name),
        account, operation);
    if (!count) return std::unexpected(StoreError(std::move(count.error())));
    if (std::get<0>(*count) != static_cast<std::int64_t>(pairs.size()))
        return std::unexpected(StoreError::conflict("Incomplete folder relocation receipt"));
    std::set<std::string> seen;
    const auto update = fmt::format(
        "UPDATE {} SET remote_id=?4,remote_rev=?5 WHERE account_id=?1 AND pending_purge=?2 AND remote_id=?3",
        name);
    for (const auto& [old_ref, new_ref] : pairs) {
        if (old_ref.account_id != account || new_ref.account_id != account || new_ref.remote_id.empty() ||
            !seen.insert(old_ref.remote_id).second)
            return std::unexpected(StoreError::invalid("Invalid folder relocation reference"));
        auto changed = statements::execute(connection, update, account, operation, old_ref.remote_id,
                                           new_ref.remote_id, new_ref.remote_rev);
        if (!changed) return std::unexpected(StoreError(std::move(changed.error())));
        if (*changed != 1) return std::unexpected(StoreError::conflict("Folder relocation identity changed"));
    }
    return {};
}

// The folder and every marked descendant get their paths rebuilt from their names.
std::expected<void, StoreError> rewrite_paths(sqlite::Connection& connection, contracts::LocalId folder,
                                              std::string_view path, contracts::LocalId operation) {
    auto rewritten = statements::execute(
        connection,
        "WITH RECURSIVE paths(id,path) AS (SELECT ?1,?2 UNION ALL SELECT f.id,p.path||'/'||f.name FROM "
        "folders f "
        "JOIN paths p ON f.parent_id=p.id WHERE f.pending_purge=?3) UPDATE folders SET full_path=(SELECT "
        "path FROM "
        "paths WHERE paths.id=folders.id),sync_token=NULL WHERE id IN (SELECT id FROM paths)",
        folder, path, operation);
    if (!rewritten) return std::unexpected(StoreError(std::move(rewritten.error())));
    return {};
}

std::expected<void, StoreError> relocate(sqlite::Connection& connection, contracts::LocalId account,
                                         contracts::LocalId operation, const records::TrashOperation& action,
                                         const std::optional<FolderRelocationReceipt>& receipt) {
    auto kind =
        statements::query_row<std::string>(connection, "SELECT kind FROM accounts WHERE id=?1", account);
    if (!kind) return std::unexpected(StoreError(std::move(kind.error())));
    if (std::get<0>(*kind) == "imap" && !receipt)
        return std::unexpected(StoreError::conflict("Missing IMAP folder relocation receipt"));
    if (receipt) {
        if (auto applied = apply_relocation(connection, account, operation, trash::PurgeTable::folders,
                                            receipt->folders);
            !applied)
            return applied;
        if (auto applied = apply_relocation(connection, account, operation, trash::PurgeTable::messages,
                                            receipt->messages);
            !applied)
            return applied;
    }
    const auto folder = action.root;
    if (action.rename_to) {
        auto path = trash::relocated_full_path(connection, folder, *action.rename_to);
        if (!path) return std::unexpected(std::move(path.error()));
        auto renamed = statements::execute(connection, "UPDATE folders SET name=?2 WHERE id=?1", folder,
                                           *action.rename_to);
        if (!renamed) return std::unexpected(StoreError(std::move(renamed.error())));
        if (auto paths = rewrite_paths(connection, folder, *path, operation); !paths) return paths;
    } else {
        auto destination = trash::trash_destination(connection, folder, account);
        if (!destination) return std::unexpected(std::move(destination.error()));
        auto moved = statements::execute(connection,
                                         "UPDATE folders SET parent_id=?2 WHERE id=?1 AND pending_purge=?3",
                                         folder, destination->trash_id, operation);
        if (!moved) return std::unexpected(StoreError(std::move(moved.error())));
        if (auto paths = rewrite_paths(connection, folder, destination->full_path, operation); !paths)
            return paths;
    }
    return unmark(connection, operation);
}

}  // namespace

std::expected<std::pair<std::vector<contracts::RemoteRef>, std::vector<contracts::RemoteRef>>, StoreError>
OutboundLease::pending_folder_references() const {
    if (!active_ || !std::holds_alternative<Trash>(active_->operation))
        return std::unexpected(StoreError::conflict("No folder action active"));
    auto connection = store_.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto folders = trash::pending_purge_refs(**connection, account_, active_->id, trash::PurgeTable::folders);
    if (!folders) return std::unexpected(std::move(folders.error()));
    auto messages =
        trash::pending_purge_refs(**connection, account_, active_->id, trash::PurgeTable::messages);
    if (!messages) return std::unexpected(std::move(messages.error()));
    return std::pair{std::move(*folders), std::move(*messages)};
}

std::expected<void, StoreError> OutboundLease::finish_empty_trash_relocated(
    bool rejected, const std::optional<FolderRelocationReceipt>& receipt) {
    if (!active_ || !std::holds_alternative<Trash>(active_->operation))
        return std::unexpected(StoreError::conflict("No trash emptying active"));
    const auto& action = std::get<Trash>(active_->operation).operation;
    auto written =
        store_.write([&, account = account_, active = *active_](
                         sqlite::Connection& connection) -> std::expected<Written<bool>, StoreError> {
            auto settled = detail::settle_row(connection, active.id, account, active.attempts,
                                              rejected ? "failed" : "done",
                                              rejected ? std::optional(folder_action_refused) : std::nullopt);
            if (!settled) return std::unexpected(std::move(settled.error()));
            if (*settled != 1) return std::unexpected(StoreError::conflict("Trash attempt changed"));
            if (rejected) {
                if (auto shown = unmark(connection, active.id); !shown)
                    return std::unexpected(std::move(shown.error()));
            } else if (!action.rename_to && !action.move_to_trash) {
                if (auto purged = trash::purge_pending(connection, active.id); !purged)
                    return std::unexpected(std::move(purged.error()));
            } else if (auto moved = relocate(connection, account, active.id, action, receipt); !moved) {
                return std::unexpected(std::move(moved.error()));
            }
            auto refetch = statements::execute(
                connection, "UPDATE folders SET sync_token=NULL WHERE id=?1 AND account_id=?2", action.root,
                account);
            if (!refetch) return std::unexpected(StoreError(std::move(refetch.error())));
            if (auto counted = remote::counts(connection, account); !counted)
                return std::unexpected(std::move(counted.error()));
            return Written<bool>{.value = true, .changes = {}};
        });
    if (!written) return std::unexpected(std::move(written.error()));
    active_.reset();
    trash::notify_mail_changed(store_, account_);
    return {};
}

std::expected<void, StoreError> OutboundLease::replay_permanent_deletion(bool rejected) {
    if (!active_ || !(std::holds_alternative<Delete>(active_->operation) ||
                      std::holds_alternative<DiscardDraft>(active_->operation)))
        return std::unexpected(StoreError::conflict("No deletion active"));
    const auto* discard = std::get_if<DiscardDraft>(&active_->operation);
    std::optional<contracts::LocalId> draft_folder;
    auto written = store_.write([&, account = account_, active = *active_](sqlite::Connection& connection)
                                    -> std::expected<Written<bool>, StoreError> {
        auto settled =
            detail::settle_row(connection, active.id, account, active.attempts, rejected ? "failed" : "done",
                               rejected ? std::optional(deletion_refused) : std::nullopt);
        if (!settled) return std::unexpected(std::move(settled.error()));
        if (*settled != 1) return std::unexpected(StoreError::conflict("Deletion attempt changed"));
        if (!discard) {
            if (rejected) {
                auto shown = statements::execute(
                    connection, "UPDATE messages SET pending_purge=NULL WHERE pending_purge=?1", active.id);
                if (!shown) return std::unexpected(StoreError(std::move(shown.error())));
            } else if (auto purged = trash::purge_pending(connection, active.id); !purged) {
                return std::unexpected(std::move(purged.error()));
            }
        } else {
            auto draft = load_managed_draft(connection, discard->draft_id);
            if (!draft) return std::unexpected(std::move(draft.error()));
            if (draft->account_id != account)
                return std::unexpected(StoreError::conflict("Discarded draft changed owner"));
            draft_folder = draft->folder_id;
            if (rejected) {
                auto shown = statements::execute(
                    connection,
                    "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.discarded') WHERE id=?1",
                    discard->draft_id);
                if (!shown) return std::unexpected(StoreError(std::move(shown.error())));
            } else {
                if (auto removed = messages::remove_indexed_message(connection, discard->draft_id,
                                                                    "Draft search terms are missing");
                    !removed)
                    return std::unexpected(std::move(removed.error()));
                auto deleted =
                    statements::execute(connection, "DELETE FROM messages WHERE id=?1", discard->draft_id);
                if (!deleted) return std::unexpected(StoreError(std::move(deleted.error())));
                if (auto dropped = detail::drop_empty_thread(connection, draft->thread_id); !dropped)
                    return std::unexpected(std::move(dropped.error()));
                if (draft->blob_hash) {
                    if (auto released = blobs::release_blob_ref(connection, draft->blob_hash->bytes);
                        !released)
                        return std::unexpected(std::move(released.error()));
                }
            }
        }
        if (auto counted = remote::counts(connection, account); !counted)
            return std::unexpected(std::move(counted.error()));
        auto cleared =
            statements::execute(connection,
                                "UPDATE folders SET sync_token=NULL WHERE account_id=?1 AND (?2 OR "
                                "EXISTS(SELECT 1 FROM accounts WHERE id=?1 AND kind<>'ews'))",
                                account, rejected);
        if (!cleared) return std::unexpected(StoreError(std::move(cleared.error())));
        return Written<bool>{.value = true, .changes = {}};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    trash::notify_mail_changed(store_, account_);
    if (discard) {
        store_.notify_change(detail::change_of(ChangeArea::Messages,
                                               rejected ? ChangeAction::Changed : ChangeAction::Removed,
                                               account_, draft_folder, {discard->draft_id}));
    }
    active_.reset();
    return {};
}

}  // namespace quorvane::store::outbound
