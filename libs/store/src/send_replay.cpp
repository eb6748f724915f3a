// Submitting a queued send exactly once. The progress kept in the row's payload is written before the
// provider is asked: a run that dies after handing the message over finds "submitting" and fails the
// row as not confirmed instead of sending it a second time.

#include <quorvane/store/outbound_lease.hpp>

#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>

#include "outbound_steps.hpp"
#include "send_replay_steps.hpp"

#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace quorvane::store::outbound {

std::expected<SendOperation, StoreError> check_queued_submission(sqlite::Connection& connection,
                                                                 contracts::LocalId account,
                                                                 contracts::LocalId operation,
                                                                 const records::SendPayload& payload) {
    const bool version_ok =
        (payload.version == 1 && std::holds_alternative<records::SendPreparing>(payload.progress)) ||
        payload.version == 2;
    if (!version_ok || payload.revision == 0)
        return std::unexpected(StoreError::invalid("Invalid queued submission version"));
    auto draft = load_managed_draft(connection, payload.draft_id);
    if (!draft) return std::unexpected(std::move(draft.error()));
    if (draft->account_id != account || draft->revision != payload.revision)
        return std::unexpected(StoreError::conflict("Submission source changed"));
    auto link = statements::query_row<std::optional<std::string>>(
        connection, "SELECT json_extract(sidecar_json,'$.submission') FROM messages WHERE id=?1",
        payload.draft_id);
    if (!link) return std::unexpected(StoreError(std::move(link.error())));
    if (std::get<0>(*link) != operation.to_string())
        return std::unexpected(StoreError::conflict("Submission link changed"));
    auto folder = send_replay::drafts_folder_remote_id(connection, draft->folder_id, account);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto retained = blobs::blob_retained(connection, payload.blob_ref);
    if (!retained) return std::unexpected(std::move(retained.error()));
    if (!*retained) return std::unexpected(StoreError::conflict("Submission requires retained bytes"));
    // The draft's server copy and what its upload recorded of it, for the send to replace that copy. A
    // draft whose copy went with its Drafts folder has none: the send uploads it afresh, as a save does,
    // rather than wait for an upload that no later pass would make.
    auto copy = detail::draft_copy(connection, payload.draft_id);
    if (!copy) return std::unexpected(std::move(copy.error()));
    DraftMapping replaced;
    if (*copy) replaced = std::move(**copy);
    std::optional<records::SendReceipt> receipt;
    if (const auto* confirmed = std::get_if<records::SendConfirmed>(&payload.progress))
        receipt = confirmed->receipt;
    return SendOperation{.drafts_folder_remote_id = std::move(*folder),
                         .draft_remote_id = std::move(replaced.remote_id),
                         .draft_remote_rev = std::move(replaced.remote_rev),
                         .draft_id = payload.draft_id,
                         .account = account,
                         .operation_id = operation,
                         .envelope = payload.envelope,
                         .blob_ref = payload.blob_ref,
                         .revision = payload.revision,
                         .save_to_sent = payload.save_to_sent,
                         .receipt = std::move(receipt)};
}

namespace detail {

std::expected<ActiveSubmission, StoreError> load_active_submission(
    sqlite::Connection& connection, contracts::LocalId account, const std::optional<ActiveReplay>& active) {
    if (!active || !std::holds_alternative<SendOperation>(active->operation))
        return std::unexpected(StoreError::conflict("No active submission"));
    auto row =
        statements::query_row<std::string>(connection,
                                           "SELECT payload_json FROM local_ops WHERE id=?1 AND account_id=?2 "
                                           "AND state='inflight' AND attempts=?3",
                                           active->id, account, static_cast<std::int64_t>(active->attempts));
    if (!row) {
        if (row.error().kind == sqlite::ErrorKind::no_rows)
            return std::unexpected(StoreError::conflict(submission_attempt_changed));
        return std::unexpected(StoreError(std::move(row.error())));
    }
    auto payload = records::from_json<records::SendPayload>(std::get<0>(*row));
    if (!payload) return std::unexpected(StoreError(std::move(payload.error())));
    auto operation = check_queued_submission(connection, account, active->id, *payload);
    if (!operation) return std::unexpected(std::move(operation.error()));
    return ActiveSubmission{.payload = std::move(*payload), .operation = std::move(*operation)};
}

std::expected<void, StoreError> fail_uncertain_submission(sqlite::Connection& connection,
                                                          contracts::LocalId operation,
                                                          contracts::LocalId account) {
    auto failed = statements::execute(connection,
                                      "UPDATE local_ops SET state='failed',last_error=?3 WHERE id=?1 AND "
                                      "account_id=?2 AND state='inflight'",
                                      operation, account, delivery_not_confirmed);
    if (!failed) return std::unexpected(StoreError(std::move(failed.error())));
    if (*failed != 1) return std::unexpected(StoreError::conflict(submission_attempt_changed));
    return {};
}

}  // namespace detail

namespace {

constexpr std::string_view not_awaiting_receipt = "Submission is not awaiting a receipt";

std::expected<void, StoreError> write_payload(sqlite::Connection& connection, contracts::LocalId operation,
                                              const records::SendPayload& payload) {
    auto written = statements::execute(connection, "UPDATE local_ops SET payload_json=?2 WHERE id=?1",
                                       operation, records::to_json(payload));
    if (!written) return std::unexpected(StoreError(std::move(written.error())));
    return {};
}

// The active send, which must have been handed to the server and not answered yet.
std::expected<detail::ActiveSubmission, StoreError> load_awaiting_receipt(
    sqlite::Connection& connection, contracts::LocalId account, const std::optional<ActiveReplay>& active) {
    auto loaded = detail::load_active_submission(connection, account, active);
    if (!loaded) return loaded;
    if (!std::holds_alternative<records::SendSubmitting>(loaded->payload.progress))
        return std::unexpected(StoreError::conflict(not_awaiting_receipt));
    return loaded;
}

}  // namespace

std::expected<void, StoreError> OutboundLease::begin_submission(const contracts::RemoteRef& prepared) {
    auto written = store_.write([&, account = account_](sqlite::Connection& connection)
                                    -> std::expected<Written<bool>, StoreError> {
        auto active = detail::load_active_submission(connection, account, active_);
        if (!active) return std::unexpected(std::move(active.error()));
        if (auto valid = active->operation.validate_target(prepared); !valid)
            return std::unexpected(std::move(valid.error()));
        if (!std::holds_alternative<records::SendPreparing>(active->payload.progress))
            return std::unexpected(StoreError::conflict("Submission attempt already began"));
        auto taken =
            messages::remote_id_taken(connection, account, prepared.remote_id, active->operation.draft_id);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken)
            return std::unexpected(StoreError::conflict("Prepared message belongs to another cached item"));
        active->payload.progress = records::SendSubmitting{};
        if (auto stored = write_payload(connection, active_->id, active->payload); !stored)
            return std::unexpected(std::move(stored.error()));
        const auto draft = active->operation.draft_id;
        auto mapped = statements::execute(connection, detail::map_draft_sql, draft, prepared.remote_id,
                                          prepared.remote_rev);
        if (!mapped) return std::unexpected(StoreError(std::move(mapped.error())));
        auto unlisted =
            statements::execute(connection,
                                "DELETE FROM message_folders WHERE message_id=?1 AND folder_id IN "
                                "(SELECT id FROM folders WHERE is_virtual=0)",
                                draft);
        if (!unlisted) return std::unexpected(StoreError(std::move(unlisted.error())));
        if (auto cleared = detail::clear_sync_tokens_unless_ews(connection, account); !cleared)
            return std::unexpected(std::move(cleared.error()));
        if (auto counted = remote::counts(connection, account); !counted)
            return std::unexpected(std::move(counted.error()));
        return Written<bool>{.value = true,
                             .changes = {detail::change_of(ChangeArea::Messages, ChangeAction::Changed,
                                                           account, std::nullopt, {draft})}};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

std::expected<void, StoreError> OutboundLease::record_submission_receipt(
    const records::SendReceipt& receipt) {
    auto written = store_.write(
        [&, account = account_](sqlite::Connection& connection) -> std::expected<Written<bool>, StoreError> {
            auto active = load_awaiting_receipt(connection, account, active_);
            if (!active) return std::unexpected(std::move(active.error()));
            if (receipt.remote) {
                if (auto valid = active->operation.validate_target(*receipt.remote); !valid)
                    return std::unexpected(std::move(valid.error()));
            }
            if (receipt.message_id && !detail::is_clean_server_text(*receipt.message_id))
                return std::unexpected(StoreError::invalid("Invalid submission receipt"));
            active->payload.progress = records::SendConfirmed{receipt};
            if (auto stored = write_payload(connection, active_->id, active->payload); !stored)
                return std::unexpected(std::move(stored.error()));
            return Written<bool>{.value = true, .changes = {}};
        });
    if (!written) return std::unexpected(std::move(written.error()));
    if (auto* send = std::get_if<SendOperation>(&active_->operation)) send->receipt = receipt;
    return {};
}

std::expected<void, StoreError> OutboundLease::reject_uncertain_submission() {
    auto written = store_.write(
        [&, account = account_](sqlite::Connection& connection) -> std::expected<Written<bool>, StoreError> {
            auto active = load_awaiting_receipt(connection, account, active_);
            if (!active) return std::unexpected(std::move(active.error()));
            if (auto failed = detail::fail_uncertain_submission(connection, active_->id, account); !failed)
                return std::unexpected(std::move(failed.error()));
            return Written<bool>{
                .value = true,
                .changes = {detail::change_of(ChangeArea::Messages, ChangeAction::Changed, account,
                                              std::nullopt, {active->operation.draft_id}),
                            detail::change_of(ChangeArea::Outbound, ChangeAction::Changed, account,
                                              std::nullopt, {active_->id})}};
        });
    if (!written) return std::unexpected(std::move(written.error()));
    active_.reset();
    return {};
}

}  // namespace quorvane::store::outbound
