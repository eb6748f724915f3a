// The two settle steps of a claimed calendar, contact or task change under the
// account's outbound lease.

#include <quorvane/store/outbound_lease.hpp>

#include <quorvane/store/collaboration.hpp>
#include <quorvane/store/records/calendar.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>

#include "collaboration_family.hpp"
#include "outbound_steps.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace quorvane::store::outbound {

namespace {

// An upsert is answered with the server's reference of the item, a deletion
// with none. Except on Exchange and Gmail, whose ids are opaque, a new contact
// or task must lie inside its collection on the server.
bool receipt_acceptable(const records::CollaborationOperation& operation,
                        const std::optional<contracts::RemoteRef>& receipt, contracts::LocalId account,
                        contracts::AccountKind kind) {
    if (receipt.has_value() == operation.delete_item) return false;
    if (!receipt) return true;
    if (receipt->account_id != account || !receipt->remote_rev || receipt->remote_id.empty()) return false;
    if (!operation.events && kind != contracts::AccountKind::ExchangeEws &&
        kind != contracts::AccountKind::Gmail) {
        const auto& collection = operation.collection.remote_id;
        if (collection.empty() || !collection.ends_with('/')) return false;
        if (!receipt->remote_id.starts_with(collection) || receipt->remote_id.size() <= collection.size())
            return false;
    }
    if (operation.existing && receipt->remote_id != operation.existing->remote_id) return false;
    return true;
}

std::expected<void, StoreError> store_task_receipt(sqlite::Connection& connection, contracts::LocalId task,
                                                   const contracts::RemoteRef& receipt) {
    auto data =
        statements::query_row<std::string>(connection, "SELECT data_json FROM tasks WHERE id=?1", task);
    if (!data) return std::unexpected(StoreError(std::move(data.error())));
    auto record = records::from_json<records::Task>(std::get<0>(*data));
    if (!record) return std::unexpected(StoreError(std::move(record.error())));
    record->remote = receipt;
    auto updated = statements::execute(connection, "UPDATE tasks SET data_json=?1 WHERE id=?2",
                                       records::to_json(*record), task);
    if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
    return {};
}

}  // namespace

std::expected<void, StoreError> OutboundLease::acknowledge_collaboration(
    const std::optional<contracts::RemoteRef>& receipt) {
    if (!active_) return std::unexpected(StoreError::conflict(collaboration::no_active_change));
    const auto* claimed = std::get_if<Collaboration>(&active_->operation);
    if (!claimed) return std::unexpected(StoreError::invalid(collaboration::not_a_collaboration_change));
    auto settings = remote::account_settings(store_, account_);
    if (!settings) return std::unexpected(std::move(settings.error()));
    const auto& operation = claimed->operation;
    if (!receipt_acceptable(operation, receipt, account_, settings->kind))
        return std::unexpected(StoreError::invalid(collaboration::invalid_receipt));
    const auto& family = collaboration::detail::family_of(operation);
    auto settled = store_.write([&, account = account_, active = *active_](sqlite::Connection& connection)
                                    -> std::expected<Written<bool>, StoreError> {
        // The item may have been edited locally since the claim; then this answer
        // is not for it.
        auto target = collaboration::replay_target(connection, account, operation);
        if (!target) return std::unexpected(std::move(target.error()));
        if (!receipt) {
            auto removed = statements::execute(
                connection, fmt::format("DELETE FROM {} WHERE id=?1", family.item_table), operation.item);
            if (!removed) return std::unexpected(StoreError(std::move(removed.error())));
            // The delete trigger of `tasks` gives back a task row's reference itself.
            if (!operation.tasks) {
                auto released = statements::execute(
                    connection, "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                    operation.blob);
                if (!released) return std::unexpected(StoreError(std::move(released.error())));
            }
        } else {
            auto updated = statements::execute(
                connection,
                fmt::format("UPDATE {} SET remote_id=?1,remote_rev=?2 WHERE id=?3 AND {}=?4",
                            family.item_table, family.body_column),
                receipt->remote_id, receipt->remote_rev, operation.item, operation.blob);
            if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
            if (operation.tasks) {
                if (auto stored = store_task_receipt(connection, operation.item, *receipt); !stored)
                    return std::unexpected(std::move(stored.error()));
            }
        }
        auto released = statements::execute(
            connection, "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0", operation.blob);
        if (!released) return std::unexpected(StoreError(std::move(released.error())));
        auto done = statements::execute(connection,
                                        "UPDATE local_ops SET state='done',last_error=NULL WHERE id=?1 AND "
                                        "state='inflight' AND attempts=?2",
                                        active.id, static_cast<std::int64_t>(active.attempts));
        if (!done) return std::unexpected(StoreError(std::move(done.error())));
        if (*done != 1) return std::unexpected(StoreError::conflict(collaboration::attempt_changed));
        const auto action = receipt ? ChangeAction::Changed : ChangeAction::Removed;
        return Written<bool>{
            .value = true,
            .changes = {detail::change_of(family.area, action, account, std::nullopt, {operation.item})}};
    });
    if (!settled) return std::unexpected(std::move(settled.error()));
    active_.reset();
    return {};
}

std::expected<void, StoreError> OutboundLease::reject_collaboration() {
    if (!active_) return std::unexpected(StoreError::conflict(collaboration::no_active_change));
    if (!std::holds_alternative<Collaboration>(active_->operation))
        return std::unexpected(StoreError::invalid(collaboration::not_a_collaboration_change));
    auto connection = store_.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // One guarded statement: the row, the local item and the change's blob
    // reference stay as they are.
    auto failed = statements::execute(**connection,
                                      "UPDATE local_ops SET state='failed',last_error=?4 WHERE id=?1 AND "
                                      "account_id=?2 "
                                      "AND state='inflight' AND attempts=?3",
                                      active_->id, account_, static_cast<std::int64_t>(active_->attempts),
                                      collaboration::revision_conflict_retained);
    if (!failed) return std::unexpected(StoreError(std::move(failed.error())));
    if (*failed != 1) return std::unexpected(StoreError::conflict(collaboration::attempt_changed));
    active_.reset();
    return {};
}

}  // namespace quorvane::store::outbound
