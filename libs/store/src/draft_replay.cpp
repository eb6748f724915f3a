// Uploading a draft revision into the server's Drafts folder: the claim's checks of a queued upload,
// its settle step, and the guard that keeps local edits off a draft that is being sent or discarded.

#include <quorvane/store/outbound_lease.hpp>

#include <quorvane/store/statements.hpp>

#include "outbound_steps.hpp"

#include <tuple>
#include <utility>
#include <variant>

namespace quorvane::store::outbound {

namespace {

constexpr std::string_view invalid_snapshot = "Invalid queued draft snapshot";

}  // namespace

std::expected<DraftOperation, StoreError> check_queued_draft(sqlite::Connection& connection,
                                                             contracts::LocalId account,
                                                             records::LocalOpKind kind,
                                                             const records::DraftPayload& payload) {
    bool shape = false;
    if (payload.version == 2) {
        shape = payload.flags && payload.flags->draft && !payload.flags->deleted;
    } else if (payload.version == 1) {
        shape = !payload.flags;
    }
    const bool create = kind == records::LocalOpKind::CreateDraft;
    shape = shape && payload.revision != 0 && payload.folder.account_id == account &&
            !payload.folder.remote_id.empty() && (create ? payload.revision == 1 : payload.revision >= 2);
    if (!shape) return std::unexpected(StoreError::invalid(invalid_snapshot));
    auto draft = load_managed_draft(connection, payload.draft_id);
    if (!draft) return std::unexpected(std::move(draft.error()));
    // An older upload still passes: only a payload newer than the draft cannot be what was queued.
    if (draft->account_id != account || payload.revision > draft->revision)
        return std::unexpected(StoreError::conflict("Draft no longer matches its queued operation"));
    auto in_folder = draft_replay::is_server_drafts_folder(connection, draft->folder_id, account,
                                                           payload.folder.remote_id);
    if (!in_folder) return std::unexpected(std::move(in_folder.error()));
    if (!*in_folder) return std::unexpected(StoreError::conflict("Queued draft folder changed"));
    // A later revision of a draft whose reference was dropped (its copy left the folder it was recorded
    // in: Drafts deleted, renamed, rebuilt or made anew on the server) replaces the copy its last upload
    // left; without one it is uploaded afresh.
    auto existing = detail::draft_copy(connection, payload.draft_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing && !(*existing)->earlier && create)
        return std::unexpected(StoreError::conflict("Queued draft has an unexpected server mapping"));
    auto retained = blobs::blob_retained(connection, payload.blob_ref);
    if (!retained) return std::unexpected(std::move(retained.error()));
    if (!*retained) return std::unexpected(StoreError::conflict("Queued draft bytes are not retained"));
    return DraftOperation{.folder = payload.folder,
                          .existing = std::move(*existing),
                          .account = account,
                          .draft_id = payload.draft_id,
                          .blob_ref = payload.blob_ref,
                          .revision = payload.revision,
                          .flags = payload.flags,
                          .version = payload.version};
}

namespace detail {

std::expected<std::optional<DraftMapping>, StoreError> draft_copy(sqlite::Connection& connection,
                                                                  contracts::LocalId draft) {
    auto row = statements::query_row<std::optional<std::string>, std::optional<std::string>,
                                     std::optional<std::string>, std::optional<std::string>>(
        connection,
        "SELECT remote_id,remote_rev,json_extract(sidecar_json,'$.draft.earlier.remote_id'),"
        "json_extract(sidecar_json,'$.draft.earlier.remote_rev') FROM messages WHERE id=?1",
        draft);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    auto& [remote_id, remote_rev, earlier_id, earlier_rev] = *row;
    if (remote_id && !remote_id->empty())
        return std::optional<DraftMapping>(DraftMapping{std::move(*remote_id), std::move(remote_rev)});
    if (earlier_id && !earlier_id->empty())
        return std::optional<DraftMapping>(DraftMapping{
            .remote_id = std::move(*earlier_id), .remote_rev = std::move(earlier_rev), .earlier = true});
    return std::optional<DraftMapping>();
}

}  // namespace detail

std::expected<void, StoreError> ensure_draft_editable(sqlite::Connection& connection,
                                                      contracts::LocalId message) {
    auto held = statements::query_row<bool>(
        connection,
        "SELECT json_extract(sidecar_json,'$.submission') IS NOT NULL\n"
        "                OR COALESCE(json_extract(sidecar_json,'$.discarded'),0)=1 OR pending_purge IS NOT "
        "NULL\n"
        "         FROM messages WHERE id=?1",
        message);
    if (!held) return std::unexpected(StoreError(std::move(held.error())));
    if (std::get<0>(*held))
        return std::unexpected(
            StoreError::conflict("Draft is queued for sending or discard and cannot be edited"));
    return {};
}

std::expected<void, StoreError> OutboundLease::acknowledge_draft(const contracts::RemoteRef& mapping) {
    if (!active_) return std::unexpected(StoreError::conflict("No active replay operation"));
    const auto* operation = std::get_if<DraftOperation>(&active_->operation);
    if (!operation) return std::unexpected(StoreError::conflict("Active operation is not a draft"));
    if (auto valid = operation->validate_target(mapping); !valid)
        return std::unexpected(std::move(valid.error()));
    auto written = store_.write([&, account = account_, active = *active_](sqlite::Connection& connection)
                                    -> std::expected<Written<bool>, StoreError> {
        auto draft = load_managed_draft(connection, operation->draft_id);
        if (!draft) return std::unexpected(std::move(draft.error()));
        auto folder = draft_replay::drafts_folder_remote_id(connection, draft->folder_id, account);
        if (!folder) return std::unexpected(std::move(folder.error()));
        if (draft->account_id != account || !*folder || operation->revision > draft->revision ||
            **folder != operation->folder.remote_id)
            return std::unexpected(StoreError::conflict("Draft changed scope during upload"));
        auto current = messages::message_remote_id(connection, operation->draft_id);
        if (!current) return std::unexpected(std::move(current.error()));
        const bool unmapped = !*current || (*current)->empty();
        const bool unchanged = operation->existing && !operation->existing->earlier
                                   ? !unmapped && **current == operation->existing->remote_id
                                   : unmapped;
        if (!unchanged) return std::unexpected(StoreError::conflict("Draft mapping changed during upload"));
        auto taken = messages::remote_id_taken(connection, account, mapping.remote_id, operation->draft_id);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken)
            return std::unexpected(
                StoreError::conflict("Server draft already belongs to another cached message"));
        auto settled =
            detail::settle_row(connection, active.id, account, active.attempts, "done", std::nullopt);
        if (!settled) return std::unexpected(std::move(settled.error()));
        if (*settled != 1) return std::unexpected(StoreError::conflict("Replay attempt changed"));
        auto mapped = statements::execute(connection, detail::map_draft_sql, operation->draft_id,
                                          mapping.remote_id, mapping.remote_rev);
        if (!mapped) return std::unexpected(StoreError(std::move(mapped.error())));
        if (auto cleared = detail::clear_sync_tokens_unless_ews(connection, account); !cleared)
            return std::unexpected(std::move(cleared.error()));
        // The queued row's reference; the draft row keeps its own.
        if (auto released = detail::release_exactly_one(connection, operation->blob_ref,
                                                        "Queued draft bytes are not retained");
            !released)
            return std::unexpected(std::move(released.error()));
        return Written<bool>{.value = true,
                             .changes = {detail::change_of(ChangeArea::Messages, ChangeAction::Changed,
                                                           account, std::nullopt, {operation->draft_id})}};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    active_.reset();
    return {};
}

}  // namespace quorvane::store::outbound
