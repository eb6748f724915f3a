// Deleting a stored message row with everything that hangs on it: its full-text entry, its thread when
// it was the last message, its blob reference and its folders' counts. Also the transfer guard that
// the flag and deletion steps share.

#include <quorvane/store/messages.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/store/transfers.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace quorvane::store::messages {

namespace {

// The stored job kind of a message move, as jobs.kind holds it.
constexpr std::string_view move_messages_kind = "\"MoveMessages\"";

std::expected<void, StoreError> check_deletion(sqlite::Connection& connection, contracts::LocalId id,
                                               ChangeAction action, const std::optional<VerifiedMove>& move) {
    if (auto editable = outbound::ensure_draft_editable(connection, id); !editable) return editable;
    if (move) {
        auto verified = verified_move_exists(connection, move->job, move->seq, id, move_messages_kind);
        if (!verified) return std::unexpected(std::move(verified.error()));
        if (!*verified) return std::unexpected(StoreError::conflict(verified_move_required));
    } else if (auto free = ensure_not_in_transfer(connection, id); !free) {
        return free;
    }
    if (action != ChangeAction::Evicted) return {};
    auto kept = message_is_protected(connection, id);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept) return std::unexpected(StoreError::conflict(protected_from_eviction));
    auto busy = message_is_busy(connection, id);
    if (!busy) return std::unexpected(std::move(busy.error()));
    if (*busy) return std::unexpected(StoreError::conflict(protected_from_eviction));
    return {};
}

// The contentless index forgets an entry only when told the texts it was made of; texts made again
// from the MIME could differ from those (another parser version, a repaired body) and would leave
// words behind, so the sidecar's copy is used whenever the row has one.
std::expected<void, StoreError> remove_entry(sqlite::Connection& connection, contracts::LocalId id,
                                             const SearchDocument& given) {
    auto indexed = statements::query_row<bool>(
        connection, "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)", id);
    if (!indexed) return std::unexpected(StoreError(std::move(indexed.error())));
    // A row without an entry has nothing to remove; the delete command would damage the index.
    if (!std::get<0>(*indexed)) return {};
    auto sidecar = load_sidecar(connection, id);
    if (!sidecar) return std::unexpected(std::move(sidecar.error()));
    return remove_search_document(connection, id, sidecar->index ? *sidecar->index : given);
}

std::expected<Written<std::monostate>, StoreError> write_deletion(sqlite::Connection& connection,
                                                                  contracts::LocalId id,
                                                                  const SearchDocument& document,
                                                                  ChangeAction action,
                                                                  const std::optional<VerifiedMove>& move) {
    auto message = stored_message(connection, id);
    if (!message) return std::unexpected(std::move(message.error()));

    if (auto allowed = check_deletion(connection, id, action, move); !allowed)
        return std::unexpected(allowed.error());
    if (auto removed = remove_entry(connection, id, document); !removed)
        return std::unexpected(removed.error());
    auto deleted = statements::execute(connection, "DELETE FROM messages WHERE id=?1", id);
    if (!deleted) return std::unexpected(StoreError(std::move(deleted.error())));
    auto thread = statements::execute(
        connection,
        "DELETE FROM threads WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM messages WHERE thread_id=?1)",
        message->thread_id);
    if (!thread) return std::unexpected(StoreError(std::move(thread.error())));
    if (auto released = blobs::release_blob_ref(connection, message->blob_hash.bytes); !released)
        return std::unexpected(released.error());
    if (auto counted = remote::counts(connection, message->account_id); !counted)
        return std::unexpected(counted.error());
    return Written<std::monostate>{.value = {},
                                   .changes = {StoreChange{.folder_id = message->folder_id,
                                                           .ids = {id},
                                                           .account_id = message->account_id,
                                                           .action = action,
                                                           .area = ChangeArea::Messages}}};
}

}  // namespace

std::expected<void, StoreError> ensure_not_in_transfer(sqlite::Connection& connection,
                                                       contracts::LocalId message) {
    auto row = statements::query_row<bool>(
        connection,
        "SELECT in_flight_job_id IS NOT NULL OR pending_purge IS NOT NULL FROM messages WHERE id=?1",
        message);
    if (!row) {
        if (row.error().kind == sqlite::ErrorKind::no_rows) return std::unexpected(StoreError::not_found());
        return std::unexpected(StoreError(std::move(row.error())));
    }
    if (std::get<0>(*row)) return std::unexpected(StoreError::conflict(in_transfer));
    return {};
}

std::expected<void, StoreError> delete_moved_source(const Store& store, contracts::LocalId message,
                                                    const SearchDocument& document, ChangeAction action,
                                                    std::optional<VerifiedMove> move) {
    auto written = store.write([&](sqlite::Connection& connection) {
        return write_deletion(connection, message, document, action, move);
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

std::expected<void, StoreError> delete_verified_transfer_source(const Store& store, contracts::LocalId job,
                                                                std::uint32_t seq,
                                                                const SearchDocument& document) {
    // The journal names the source message; the deletion's own transaction checks again that the item
    // is still the message's verified move, since a step may commit between the two.
    auto items = transfers::transfer_items(store, job);
    if (!items) return std::unexpected(std::move(items.error()));
    const auto item = std::ranges::find(*items, seq, &transfers::TransferItem::seq);
    if (item == items->end()) return std::unexpected(StoreError::not_found());
    return delete_moved_source(store, item->source.id, document, ChangeAction::Removed,
                               VerifiedMove{job, seq});
}

}  // namespace quorvane::store::messages
