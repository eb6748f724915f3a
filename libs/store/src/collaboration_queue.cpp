// The producer and the guards of the collaboration queue, and the test a claimed operation must pass.

#include <quorvane/store/collaboration.hpp>

#include <quorvane/store/account_removal.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/statements.hpp>

#include "collaboration_family.hpp"

#include <fmt/format.h>

#include <tuple>
#include <utility>

namespace quorvane::store::collaboration {

namespace {

bool queued_shape_valid(const records::CollaborationOperation& operation, contracts::LocalId account) {
    if (operation.version != 1 && operation.version != 2) return false;
    if (operation.version == 1 && operation.send_scheduling_messages) return false;
    if (operation.send_scheduling_messages && !operation.events) return false;
    if (operation.events && operation.tasks) return false;
    if (operation.collection.account_id != account) return false;
    if (operation.collection.remote_id.empty()) return false;
    if (operation.existing && (operation.existing->account_id != account || !operation.existing->remote_rev))
        return false;
    return true;
}

}  // namespace

std::expected<void, StoreError> ensure_no_pending_event_change(sqlite::Connection& connection,
                                                               contracts::LocalId event) {
    // No account condition: an event id names one event in the whole store.
    auto pending = statements::query_row<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM local_ops WHERE json_extract(payload_json,'$.item')=?1 AND "
        "json_extract(payload_json,'$.tasks')=?2 AND coalesce(json_extract(payload_json,'$.events'),0)=?3 "
        "AND "
        "kind IN "
        "('\"UpsertContact\"','\"DeleteContact\"','\"UpsertTask\"','\"DeleteTask\"','\"UpsertEvent\"',"
        "'\"DeleteEvent\"') AND state<>'done')",
        event.to_string(), std::int64_t{0}, std::int64_t{1});
    if (!pending) return std::unexpected(StoreError(std::move(pending.error())));
    if (std::get<0>(*pending)) return std::unexpected(StoreError::conflict(pending_server_change));
    return {};
}

std::expected<void, StoreError> ensure_event_editable(sqlite::Connection& connection,
                                                      contracts::LocalId event) {
    auto transferring =
        statements::query_row<bool>(connection,
                                    "SELECT EXISTS(SELECT 1 FROM job_items WHERE kind='event' AND "
                                    "local_id=?1 AND fingerprint IS NOT NULL)",
                                    event);
    if (!transferring) return std::unexpected(StoreError(std::move(transferring.error())));
    if (std::get<0>(*transferring)) return std::unexpected(StoreError::conflict(appointment_in_transfer));
    return ensure_no_pending_event_change(connection, event);
}

std::expected<void, StoreError> queue_delete_event(sqlite::Connection& connection, contracts::LocalId event,
                                                   const contracts::Fingerprint& body,
                                                   bool send_scheduling_messages) {
    if (auto pending = ensure_no_pending_event_change(connection, event); !pending)
        return std::unexpected(std::move(pending.error()));
    auto identities = statements::query_row<std::int64_t, std::string, std::optional<std::string>,
                                            std::optional<std::string>>(
        connection,
        "SELECT c.account_id,c.remote_id,i.remote_id,i.remote_rev FROM events i JOIN calendars c ON "
        "c.id=i.calendar_id WHERE i.id=?1",
        event);
    if (!identities) return std::unexpected(StoreError(std::move(identities.error())));
    auto& [account_row, calendar_remote, event_remote, event_rev] = *identities;
    auto account = contracts::LocalId::from_row_id(account_row);
    if (!account) return std::unexpected(StoreError::invalid(id_not_positive));
    if (!event_remote || !event_rev) return std::unexpected(StoreError::conflict(not_on_server_yet));
    const records::CollaborationOperation operation{
        .version = static_cast<std::uint8_t>(send_scheduling_messages ? 2 : 1),
        .item = event,
        .tasks = false,
        .events = true,
        .send_scheduling_messages = send_scheduling_messages,
        .delete_item = true,
        .collection = contracts::RemoteRef{*account, std::move(calendar_remote), std::nullopt},
        .existing = contracts::RemoteRef{*account, std::move(*event_remote), std::move(*event_rev)},
        .blob = body};
    if (auto queued = enqueue_delete_event(connection, *account, records::to_json_value(operation)); !queued)
        return std::unexpected(std::move(queued.error()));
    // The queued operation holds its own reference on the text, beside the row's.
    auto retained =
        statements::execute(connection, "UPDATE blobs SET refcount=refcount+1 WHERE hash=?1", body);
    if (!retained) return std::unexpected(StoreError(std::move(retained.error())));
    return {};
}

std::expected<contracts::LocalId, StoreError> enqueue_delete_event(sqlite::Connection& connection,
                                                                   contracts::LocalId account,
                                                                   const json::Value& payload) {
    if (auto removing = account_removal::ensure_not_removing(connection, account); !removing)
        return std::unexpected(std::move(removing.error()));
    auto id = ids::next_local_id(connection, ids::LocalIdSequence::Operation);
    if (!id) return std::unexpected(std::move(id.error()));
    auto inserted = statements::execute(
        connection,
        "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES(?1,?2,?3,?4,unixepoch())",
        *id, account, records::to_json(records::LocalOpKind::DeleteEvent), records::to_json(payload));
    if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
    return *id;
}

std::expected<records::CollaborationOperation, StoreError> replay_target(
    sqlite::Connection& connection, contracts::LocalId account, records::CollaborationOperation operation) {
    if (!queued_shape_valid(operation, account))
        return std::unexpected(StoreError::invalid(invalid_replay_target));
    const auto& family = detail::family_of(operation);
    const auto sql =
        fmt::format("SELECT c.account_id,c.remote_id,i.{} FROM {} i JOIN {} c ON c.id=i.{} WHERE i.id=?1",
                    family.body_column, family.item_table, family.collection_table, family.link_column);
    auto row = statements::query_row<std::int64_t, std::optional<std::string>, std::optional<sqlite::Bytes>>(
        connection, sql, operation.item);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    const auto& [item_account, collection_remote, body] = *row;
    const bool same = item_account == account.value() &&
                      collection_remote == operation.collection.remote_id && body &&
                      body->size() == operation.blob.bytes.size() &&
                      std::equal(body->begin(), body->end(), operation.blob.bytes.begin());
    if (!same) return std::unexpected(StoreError::conflict(replay_source_changed));
    return operation;
}

}  // namespace quorvane::store::collaboration
