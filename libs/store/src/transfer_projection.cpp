#include <quorvane/store/transfer_projection.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/jobs.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/store/transfer_targets.hpp>
#include <quorvane/store/transfers.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::store::transfer_projection {

namespace {

using contracts::LocalId;
using transfers::TransferItem;
using transfers::TransferItemStep;

std::expected<TransferItem, StoreError> projected_item(const Store& store, LocalId job, std::uint32_t seq) {
    auto items = transfers::transfer_items(store, job);
    if (!items) return std::unexpected(std::move(items.error()));
    const auto item = std::ranges::find(*items, seq, &TransferItem::seq);
    if (item == items->end()) return std::unexpected(StoreError::not_found());
    return std::move(*item);
}

// The first folder of the job's target scope.
std::expected<std::optional<LocalId>, StoreError> job_target_folder(const Store& store, LocalId job) {
    auto record = records::job(store, job);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->target.folder_ids.empty()) return std::optional<LocalId>();
    return std::optional<LocalId>(record->target.folder_ids.front());
}

// The caller's data must be the message the journal staged and the destination imported.
bool is_staged_import(const TransferItem& item, const StagedMessage& staged,
                      const contracts::RemoteEnvelope& destination) {
    return destination.remote.account_id == item.target->account_id &&
           destination.remote.remote_id == item.target->remote_id && destination.size == staged.mime.size() &&
           staged.fingerprint == *item.fingerprint &&
           contracts::Fingerprint::sha256(staged.mime) == *item.fingerprint;
}

std::expected<Written<std::monostate>, StoreError> clean_up_source(sqlite::Connection& connection,
                                                                   const TransferItem& item, LocalId folder) {
    const auto& source = item.source;
    auto found = source_message_refs(connection, source.id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return Written<std::monostate>{};
    const auto& row = **found;
    const bool same_content =
        !row.blob_hash || (item.fingerprint && std::ranges::equal(*row.blob_hash, item.fingerprint->bytes));
    if (row.account_id != source.remote.account_id.value() || row.remote_id != source.remote.remote_id ||
        !same_content) {
        return std::unexpected(StoreError::conflict(source_identity_changed));
    }
    auto account = LocalId::from_row_id(row.account_id);
    if (!account) return std::unexpected(StoreError::invalid(id_not_positive));
    ChangeAction action = ChangeAction::Changed;
    if (item.target->account_id == source.remote.account_id &&
        item.target->remote_id == source.remote.remote_id) {
        // The server moved the message keeping its identity: the cached row is the destination message.
        if (auto moved = statements::execute(
                connection,
                "UPDATE messages SET folder_id=?2,os_index_state='stale',os_index_at=NULL WHERE id=?1",
                source.id, folder);
            !moved) {
            return std::unexpected(StoreError(std::move(moved.error())));
        }
        if (auto unfiled =
                statements::execute(connection, "DELETE FROM message_folders WHERE message_id=?1", source.id);
            !unfiled) {
            return std::unexpected(StoreError(std::move(unfiled.error())));
        }
    } else {
        auto sidecar = messages::load_sidecar(connection, source.id);
        if (!sidecar) return std::unexpected(std::move(sidecar.error()));
        if (!sidecar->index) return std::unexpected(StoreError::invalid(missing_source_index));
        if (auto removed = messages::remove_search_document(connection, source.id, *sidecar->index); !removed)
            return std::unexpected(std::move(removed.error()));
        if (auto deleted = statements::execute(connection, "DELETE FROM messages WHERE id=?1", source.id);
            !deleted)
            return std::unexpected(StoreError(std::move(deleted.error())));
        if (row.blob_hash) {
            if (auto released = blobs::release_blob_ref(connection, *row.blob_hash); !released)
                return std::unexpected(std::move(released.error()));
        }
        if (auto thread = statements::execute(
                connection,
                "DELETE FROM threads WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM messages WHERE thread_id=?1)",
                row.thread_id);
            !thread) {
            return std::unexpected(StoreError(std::move(thread.error())));
        }
        action = ChangeAction::Removed;
    }
    if (auto counted = remote::counts(connection, *account); !counted)
        return std::unexpected(std::move(counted.error()));
    return Written<std::monostate>{{},
                                   {StoreChange{.folder_id = std::nullopt,
                                                .ids = {source.id},
                                                .account_id = *account,
                                                .action = action,
                                                .area = ChangeArea::Messages}}};
}

}  // namespace

std::expected<LocalId, StoreError> project_transfer_target(const Store& store, LocalId job, std::uint32_t seq,
                                                           const StagedMessage& staged,
                                                           const contracts::RemoteEnvelope& destination,
                                                           const records::SearchDocument& search) {
    auto item = projected_item(store, job, seq);
    if (!item) return std::unexpected(std::move(item.error()));
    const bool imported =
        item->step == TransferItemStep::imported || item->step == TransferItemStep::verified;
    if (!imported || item->failed || item->skipped)
        return std::unexpected(StoreError::conflict(no_active_import));
    if (!item->target) return std::unexpected(StoreError::invalid(missing_receipt));
    if (!item->fingerprint) return std::unexpected(StoreError::invalid(missing_staged_mime));
    if (!is_staged_import(*item, staged, destination))
        return std::unexpected(StoreError::conflict(staged_source_mismatch));
    auto folder_id = job_target_folder(store, job);
    if (!folder_id) return std::unexpected(std::move(folder_id.error()));
    if (!*folder_id) return std::unexpected(StoreError::invalid(missing_destination_folder));
    auto folder = folders::folder(store, **folder_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (destination.folder.account_id != folder->account_id ||
        destination.folder.remote_id != folder->remote_id)
        return std::unexpected(StoreError::conflict(receipt_in_another_folder));

    auto blob = blobs::put_blob(store, staged.mime);
    if (!blob) return std::unexpected(std::move(blob.error()));
    const auto& source = item->source;
    const ProjectedTarget input{.target = *item->target,
                                .job_id = job,
                                .fingerprint = *blob,
                                .folder_id = folder->id,
                                .folder_account_id = folder->account_id,
                                .search_document = search,
                                .revision = item->target->remote_rev,
                                .importance = source.importance,
                                .categories = source.categories,
                                .followup_due = source.followup_due,
                                .followup_done = source.followup_done};
    const messages::MessageImport content{.mime = staged.mime,
                                          .fingerprint = *blob,
                                          .received_at = staged.meta.received_at,
                                          .flags = staged.meta.flags,
                                          .keywords = staged.meta.keywords};
    const InsertMessage insert = [&](sqlite::Connection& connection) {
        return messages::insert_message(connection, folder->account_id, folder->id, content, destination,
                                        search, item->target->remote_id);
    };
    auto projected = write_projected_target(store, input, insert);
    if (projected && projected->attached_mime) return projected->message_id;
    // The row did not take the staged blob as its content: the reference goes back.
    if (auto released = blobs::release_blob(store, *blob); !released)
        return std::unexpected(std::move(released.error()));
    if (!projected) return std::unexpected(std::move(projected.error()));
    return projected->message_id;
}

std::expected<void, StoreError> project_transfer_cleanup(const Store& store, LocalId job, std::uint32_t seq) {
    auto item = projected_item(store, job, seq);
    if (!item) return std::unexpected(std::move(item.error()));
    if (item->step != TransferItemStep::source_deleted || item->failed || item->skipped)
        return std::unexpected(StoreError::conflict(cleanup_not_confirmed));
    if (!item->target) return std::unexpected(StoreError::invalid(missing_receipt));
    auto folder = job_target_folder(store, job);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder) return std::unexpected(StoreError::invalid(missing_target_folder));
    auto cleaned = store.write(
        [&](sqlite::Connection& connection) { return clean_up_source(connection, *item, **folder); });
    return statements::discard_value(std::move(cleaned));
}

}  // namespace quorvane::store::transfer_projection
