// The claim of the next ready row under an account's outbound lease, and the settle step of a flag
// change.

#include <quorvane/store/outbound_lease.hpp>

#include <quorvane/store/collaboration.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include "outbound_steps.hpp"
#include "send_replay_steps.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace quorvane::store::outbound {

namespace {

using records::LocalOpKind;

constexpr std::string_view replay_still_active = "A replay operation is still active";
constexpr std::string_view attempts_exhausted = "Replay attempts exhausted";
constexpr std::string_view not_supported_yet = "Outbound operation is not supported yet";
constexpr std::string_view invalid_flag_operation = "Invalid outbound flag operation";
constexpr std::string_view invalid_deletion = "Invalid deletion replay";
constexpr std::string_view invalid_trash = "Invalid trash emptying operation";
constexpr std::size_t max_references = 256;

struct QueuedRow {
    contracts::LocalId id;
    LocalOpKind kind = LocalOpKind::SetFlags;
    std::string payload;
    std::uint32_t attempts = 0;
    text::Instant created_at;
};

std::expected<QueuedRow, sqlite::Error> queued_row_from_row(const sqlite::Statement& row) {
    auto id = local_id(row, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto kind_text = row.text(1);
    if (!kind_text) return std::unexpected(std::move(kind_text.error()));
    auto kind = records::from_json<LocalOpKind>(*kind_text);
    if (!kind) return std::unexpected(sqlite::Statement::conversion_error(1, kind.error().message));
    auto payload = row.get<std::string>(2);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto attempts = row.int64(3);
    if (!attempts) return std::unexpected(std::move(attempts.error()));
    if (*attempts < 0 || *attempts > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(sqlite::Statement::out_of_range_error(3, *attempts));
    auto created = row.int64(4);
    if (!created) return std::unexpected(std::move(created.error()));
    auto instant = text::Instant::from_unix(*created);
    if (!instant) return std::unexpected(sqlite::Statement::out_of_range_error(4, *created));
    return QueuedRow{.id = *id,
                     .kind = *kind,
                     .payload = std::move(*payload),
                     .attempts = static_cast<std::uint32_t>(*attempts),
                     .created_at = *instant};
}

// The oldest ready row of the account. Written as the lower of two walks of the queue's index, one per
// state, each in id order and stopping at its first ready row, with the shared readiness condition
// unchanged: one ORDER BY over "state IN(...)" would sort every pending row of the account on each
// claim, so a claim would slow down with the length of the queue.
std::expected<std::optional<QueuedRow>, StoreError> next_ready_row(sqlite::Connection& connection,
                                                                   contracts::LocalId account) {
    const auto sql = fmt::format(
        "SELECT id,kind,payload_json,attempts,created_at FROM local_ops WHERE id=(SELECT min(id) FROM ("
        "SELECT * FROM (SELECT id FROM local_ops WHERE account_id=?1 AND state='inflight' AND {0} ORDER BY "
        "id "
        "LIMIT 1) UNION ALL "
        "SELECT * FROM (SELECT id FROM local_ops WHERE account_id=?1 AND state='pending' AND {0} ORDER BY id "
        "LIMIT 1)))",
        outbound_ready_sql);
    auto statement = statements::prepare(connection, sql, account);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto rows = read_rows(*statement, queued_row_from_row);
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    if (rows->empty()) return std::optional<QueuedRow>();
    return std::optional<QueuedRow>(std::move(rows->front()));
}

template <class T>
std::expected<T, StoreError> read_payload(std::string_view text) {
    auto value = records::from_json<T>(text);
    if (!value) return std::unexpected(StoreError(std::move(value.error())));
    return std::move(*value);
}

bool names_account(const contracts::RemoteRef& reference, contracts::LocalId account) {
    return reference.account_id == account && !reference.remote_id.empty();
}

std::expected<ReplayOperation, StoreError> check_flags(sqlite::Connection& connection,
                                                       contracts::LocalId account, const QueuedRow& row) {
    auto payload = read_payload<records::FlagPayload>(row.payload);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto total = payload->messages.size() + payload->drafts.size();
    bool shape = false;
    if (payload->version == 1) {
        shape = payload->drafts.empty() && !payload->messages.empty() &&
                payload->messages.size() <= max_references;
    } else if (payload->version == 2) {
        // A flag change never un-drafts a managed draft nor deletes it: those are its own operations.
        shape = !payload->drafts.empty() && total <= max_references && payload->patch.draft != false &&
                payload->patch.deleted != true;
    }
    if (!shape) return std::unexpected(StoreError::invalid(invalid_flag_operation));
    for (const auto& message : payload->messages) {
        if (!names_account(message, account))
            return std::unexpected(StoreError::invalid(invalid_flag_operation));
    }
    auto messages = std::move(payload->messages);
    for (const auto draft_id : payload->drafts) {
        auto draft = load_managed_draft(connection, draft_id);
        if (!draft) return std::unexpected(std::move(draft.error()));
        if (draft->account_id != account)
            return std::unexpected(StoreError::invalid("Foreign draft flag target"));
        auto mapping = draft_replay::message_remote_ref(connection, draft_id);
        if (!mapping) return std::unexpected(std::move(mapping.error()));
        if (!mapping->remote_id || mapping->remote_id->empty())
            return std::unexpected(StoreError::conflict("Draft upload must precede its flag changes"));
        messages.push_back(
            contracts::RemoteRef{account, std::move(*mapping->remote_id), mapping->remote_rev});
    }
    auto ews = outbound::account_is_ews(connection, account);
    if (!ews) return std::unexpected(std::move(ews.error()));
    // Exchange revisions (change keys) go stale with every change; a flag update must not be refused for one.
    if (*ews) {
        for (auto& message : messages)
            message.remote_rev.reset();
    }
    return FlagChange{.messages = std::move(messages), .patch = payload->patch, .created_at = row.created_at};
}

// An upload of the draft that is queued or in flight.
constexpr std::string_view upload_waiting_sql =
    "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND state IN('pending','inflight')\n"
    "AND kind IN('\"CreateDraft\"','\"UpdateDraft\"')\n"
    "AND CAST(json_extract(payload_json,'$.draft_id') AS TEXT)=CAST(?2 AS TEXT))";

std::expected<ReplayOperation, StoreError> check_delete(sqlite::Connection& connection,
                                                        contracts::LocalId account, const QueuedRow& row) {
    auto payload = records::read_delete_payload(row.payload);
    if (!payload) return std::unexpected(StoreError(std::move(payload.error())));
    if (auto* messages = std::get_if<std::vector<contracts::RemoteRef>>(&*payload)) {
        if (messages->empty() || messages->size() > max_references)
            return std::unexpected(StoreError::invalid(invalid_deletion));
        for (const auto& message : *messages) {
            if (!names_account(message, account))
                return std::unexpected(StoreError::invalid(invalid_deletion));
        }
        return Delete{std::move(*messages)};
    }
    const auto& discard = std::get<records::DraftDiscardPayload>(*payload);
    if (discard.version != 2) return std::unexpected(StoreError::invalid("Invalid queued draft discard"));
    auto draft = load_managed_draft(connection, discard.draft_id);
    if (!draft) return std::unexpected(std::move(draft.error()));
    auto discarded = outbound::draft_discarded(connection, discard.draft_id);
    if (!discarded) return std::unexpected(std::move(discarded.error()));
    if (draft->account_id != account || !*discarded)
        return std::unexpected(StoreError::conflict("Discarded draft changed before deletion"));
    auto copy = detail::draft_copy(connection, discard.draft_id);
    if (!copy) return std::unexpected(std::move(copy.error()));
    // The draft's server copy (its mapping, or the copy an earlier upload left once that mapping was
    // dropped), with what its upload recorded of it, for the provider to find that copy where its folder
    // went.
    if (*copy)
        return DiscardDraft{.draft_id = discard.draft_id,
                            .draft = contracts::RemoteRef{account, std::move((*copy)->remote_id),
                                                          std::move((*copy)->remote_rev)}};
    // Without a server copy: an upload still waiting goes first; otherwise there is nothing to remove
    // on the server (the copy went with its Drafts folder) and the discard is settled here alone.
    auto uploading = statements::query_row<bool>(connection, upload_waiting_sql, account, discard.draft_id);
    if (!uploading) return std::unexpected(StoreError(std::move(uploading.error())));
    if (std::get<0>(*uploading))
        return std::unexpected(StoreError::conflict("Draft upload must precede discard"));
    return DiscardDraft{.draft_id = discard.draft_id, .draft = std::nullopt};
}

std::expected<ReplayOperation, StoreError> check_trash(sqlite::Connection& connection,
                                                       contracts::LocalId account, const QueuedRow& row) {
    auto payload = read_payload<records::TrashOperation>(row.payload);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const bool folder_action = row.kind == LocalOpKind::RenameFolder || row.kind == LocalOpKind::DeleteFolder;
    auto target = outbound::deletion_target_valid(connection, payload->root, account,
                                                  payload->folder.remote_id, folder_action, row.id);
    if (!target) return std::unexpected(std::move(target.error()));
    const auto& p = *payload;
    bool shape = false;
    switch (p.version) {
        case 1:
            shape = !p.rename_to && !p.move_to_trash;
            break;
        case 2:
            shape = !p.rename_to && p.delete_root && p.move_to_trash;
            break;
        case 3:
            shape = p.rename_to && p.delete_root && !p.move_to_trash;
            break;
        default:
            break;
    }
    shape = shape && p.rename_to.has_value() == (row.kind == LocalOpKind::RenameFolder) &&
            p.delete_root == folder_action && p.folder.account_id == account && *target;
    if (shape && (p.rename_to || p.move_to_trash)) {
        auto kind =
            statements::query_row<std::string>(connection, "SELECT kind FROM accounts WHERE id=?1", account);
        if (!kind) return std::unexpected(StoreError(std::move(kind.error())));
        const auto& text = std::get<0>(*kind);
        // Only IMAP renames folders in place; only IMAP and EWS move a deleted folder into Trash.
        if (p.rename_to && text != "imap") shape = false;
        if (p.move_to_trash && text != "imap" && text != "ews") shape = false;
    }
    if (!shape) return std::unexpected(StoreError::invalid(invalid_trash));
    return Trash{std::move(*payload)};
}

std::expected<ReplayOperation, StoreError> check_collaboration(sqlite::Connection& connection,
                                                               contracts::LocalId account,
                                                               const QueuedRow& row) {
    auto payload = read_payload<records::CollaborationOperation>(row.payload);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto kind = row.kind;
    const bool events = kind == LocalOpKind::UpsertEvent || kind == LocalOpKind::DeleteEvent;
    const bool tasks = kind == LocalOpKind::UpsertTask || kind == LocalOpKind::DeleteTask;
    const bool deletion = kind == LocalOpKind::DeleteEvent || kind == LocalOpKind::DeleteContact ||
                          kind == LocalOpKind::DeleteTask;
    if (payload->events != events || payload->tasks != tasks || payload->delete_item != deletion)
        return std::unexpected(StoreError::invalid("Collaboration kind mismatch"));
    auto target = collaboration::replay_target(connection, account, std::move(*payload));
    if (!target) return std::unexpected(std::move(target.error()));
    return Collaboration{.kind = kind, .operation = std::move(*target)};
}

// The operation a ready row stands for, after the checks of its kind.
std::expected<ReplayOperation, StoreError> check_row(sqlite::Connection& connection,
                                                     contracts::LocalId account, const QueuedRow& row) {
    switch (row.kind) {
        case LocalOpKind::SetFlags:
            return check_flags(connection, account, row);
        case LocalOpKind::Delete:
            return check_delete(connection, account, row);
        case LocalOpKind::CreateDraft:
        case LocalOpKind::UpdateDraft: {
            auto payload = read_payload<records::DraftPayload>(row.payload);
            if (!payload) return std::unexpected(std::move(payload.error()));
            auto draft = check_queued_draft(connection, account, row.kind, *payload);
            if (!draft) return std::unexpected(std::move(draft.error()));
            return std::move(*draft);
        }
        case LocalOpKind::Send: {
            auto payload = read_payload<records::SendPayload>(row.payload);
            if (!payload) return std::unexpected(std::move(payload.error()));
            auto send = check_queued_submission(connection, account, row.id, *payload);
            if (!send) return std::unexpected(std::move(send.error()));
            // The earlier run died between handing the message over and learning the outcome.
            if (std::holds_alternative<records::SendSubmitting>(payload->progress)) return SendRejected{};
            return std::move(*send);
        }
        case LocalOpKind::RenameFolder:
        case LocalOpKind::DeleteFolder:
        case LocalOpKind::EmptyTrash:
            return check_trash(connection, account, row);
        case LocalOpKind::UpsertEvent:
        case LocalOpKind::DeleteEvent:
        case LocalOpKind::UpsertContact:
        case LocalOpKind::DeleteContact:
        case LocalOpKind::UpsertTask:
        case LocalOpKind::DeleteTask:
            return check_collaboration(connection, account, row);
        case LocalOpKind::SetKeywords:
        case LocalOpKind::Move:
        case LocalOpKind::Copy:
        case LocalOpKind::CreateFolder:
        case LocalOpKind::SetOof:
            break;
    }
    return std::unexpected(StoreError::invalid(not_supported_yet));
}

// A refusal that no later pass can change: the payload does not read or has a shape no replay runs.
bool is_permanent(const StoreError& error) {
    return error.is<StoreError::Invalid>() || error.is<StoreError::Json>();
}

struct NothingReady {};
struct Claimed {
    ActiveReplay active;
};
struct Rejected {};  // an interrupted submission failed; claim again
struct Refused {};   // a row settled as failed; claim again

using ClaimStep = std::variant<NothingReady, Claimed, Rejected, Refused>;

std::expected<Written<ClaimStep>, StoreError> claim_step(sqlite::Connection& connection,
                                                         contracts::LocalId account) {
    auto row = next_ready_row(connection, account);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return Written<ClaimStep>{.value = NothingReady{}, .changes = {}};
    const auto& queued = **row;
    auto operation = check_row(connection, account, queued);
    if (operation && std::holds_alternative<SendRejected>(*operation)) {
        if (auto failed = detail::fail_uncertain_submission(connection, queued.id, account); !failed)
            return std::unexpected(std::move(failed.error()));
        auto payload = records::from_json<records::SendPayload>(queued.payload);
        std::vector<StoreChange> changes;
        if (payload)
            changes.push_back(detail::change_of(ChangeArea::Messages, ChangeAction::Changed, account,
                                                std::nullopt, {payload->draft_id}));
        changes.push_back(detail::change_of(ChangeArea::Outbound, ChangeAction::Changed, account,
                                            std::nullopt, {queued.id}));
        return Written<ClaimStep>{.value = Rejected{}, .changes = std::move(changes)};
    }
    if (operation && queued.attempts == std::numeric_limits<std::uint32_t>::max())
        operation = std::unexpected(StoreError::invalid(attempts_exhausted));
    if (!operation) {
        if (!is_permanent(operation.error())) return std::unexpected(std::move(operation.error()));
        const auto text = operation.error().message();
        auto failed =
            statements::execute(connection,
                                "UPDATE local_ops SET state='failed',last_error=?3 WHERE id=?1 AND "
                                "account_id=?2 AND state IN('pending','inflight') AND attempts=?4",
                                queued.id, account, text, static_cast<std::int64_t>(queued.attempts));
        if (!failed) return std::unexpected(StoreError(std::move(failed.error())));
        if (*failed != 1) return std::unexpected(StoreError::conflict("Replay attempt changed"));
        return Written<ClaimStep>{.value = Refused{},
                                  .changes = {detail::change_of(ChangeArea::Outbound, ChangeAction::Changed,
                                                                account, std::nullopt, {queued.id})}};
    }
    const std::uint32_t attempts = queued.attempts + 1;
    auto marked = statements::execute(
        connection, "UPDATE local_ops SET state='inflight',attempts=?1,last_error=NULL WHERE id=?2",
        static_cast<std::int64_t>(attempts), queued.id);
    if (!marked) return std::unexpected(StoreError(std::move(marked.error())));
    return Written<ClaimStep>{.value = Claimed{ActiveReplay{
                                  .id = queued.id, .attempts = attempts, .operation = std::move(*operation)}},
                              .changes = {}};
}

}  // namespace

std::expected<std::optional<ReplayOperation>, StoreError> OutboundLease::claim_next_operation() {
    if (active_) return std::unexpected(StoreError::conflict(replay_still_active));
    for (;;) {
        auto step = store_.write(
            [account = account_](sqlite::Connection& connection) { return claim_step(connection, account); });
        if (!step) return std::unexpected(std::move(step.error()));
        if (std::holds_alternative<NothingReady>(*step)) return std::optional<ReplayOperation>();
        if (std::holds_alternative<Rejected>(*step)) return std::optional<ReplayOperation>(SendRejected{});
        if (auto* claimed = std::get_if<Claimed>(&*step)) {
            auto operation = claimed->active.operation;
            active_ = std::move(claimed->active);
            return std::optional<ReplayOperation>(std::move(operation));
        }
        // Refused: that row is settled as failed; the next one may be claimable.
    }
}

std::expected<void, StoreError> OutboundLease::finish_flag_change(FlagChangeOutcome outcome) {
    if (!active_) return std::unexpected(StoreError::conflict("No active replay operation"));
    if (!std::holds_alternative<FlagChange>(active_->operation))
        return std::unexpected(StoreError::conflict("Active operation is not a flag change"));
    const auto failure = flag_change_failure_text(outcome);
    const bool applied = outcome == FlagChangeOutcome::Applied;
    auto written =
        store_.write([&, account = account_, active = *active_](
                         sqlite::Connection& connection) -> std::expected<Written<bool>, StoreError> {
            auto changed = detail::settle_row(
                connection, active.id, account, active.attempts, applied ? "done" : "failed",
                applied ? std::nullopt : std::optional<std::string_view>(failure));
            if (!changed) return std::unexpected(std::move(changed.error()));
            if (*changed != 1) return std::unexpected(StoreError::conflict("Replay attempt changed"));
            if (!applied) {
                // The next synchronisation rereads every folder, so the server's flags replace the local
                // ones.
                auto cleared = statements::execute(
                    connection, "UPDATE folders SET sync_token=NULL WHERE account_id=?1", account);
                if (!cleared) return std::unexpected(StoreError(std::move(cleared.error())));
            }
            return Written<bool>{.value = true, .changes = {}};
        });
    if (!written) return std::unexpected(std::move(written.error()));
    active_.reset();
    return {};
}

}  // namespace quorvane::store::outbound
