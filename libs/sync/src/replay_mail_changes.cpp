// Mail changes replayed on the server: flag changes, permanent deletions (and the settlement that draft
// discards share), and folder actions (deleting a folder, renaming it into the Trash, emptying the
// Trash). The store applied each change locally when it queued it; a refusal by the server restores the
// local view through the settle step.

#include "replay_branches.hpp"

#include <quorvane/runtime/clock.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::sync::outbound::detail {

namespace {

using contracts::ProviderError;
using store::outbound::FlagChangeOutcome;

// A conflict on a change younger than this is the server still catching up with an earlier change of
// the same messages: the row is tried again by a later pass rather than given up.
constexpr std::int64_t stale_conflict_seconds = 59;

bool permission_denied(const ProviderError& error) {
    const auto* auth = std::get_if<ProviderError::Auth>(&error.value());
    return auth != nullptr && auth->kind == contracts::AuthKind::PermissionDenied;
}

contracts::FlagsPatch flags_patch_of(const store::records::FlagsPatch& patch) {
    contracts::FlagsPatch out;
    out.seen = patch.seen;
    out.flagged = patch.flagged;
    out.answered = patch.answered;
    out.forwarded = patch.forwarded;
    out.draft = patch.draft;
    out.deleted = patch.deleted;
    out.junk = patch.junk;
    return out;
}

// The outcome to settle a flag change with, or nothing when the row stays in flight.
std::optional<FlagChangeOutcome> flag_outcome(const std::expected<void, ProviderError>& result,
                                              text::Instant queued_at) {
    if (result) return FlagChangeOutcome::Applied;
    const auto& error = result.error();
    if (error.is<ProviderError::NotFound>()) return FlagChangeOutcome::MessagesMissing;
    if (permission_denied(error)) return FlagChangeOutcome::NotPermitted;
    if (error.is<ProviderError::Unsupported>()) return FlagChangeOutcome::NotSupported;
    if (error.is<ProviderError::Conflict>()) {
        const auto age = rt::default_clock()->now().unix_seconds() - queued_at.unix_seconds();
        if (age > stale_conflict_seconds) return FlagChangeOutcome::ServerConflict;
    }
    return std::nullopt;
}

store::outbound::FolderRelocationReceipt relocation_receipt_of(
    const contracts::FolderRelocationReceipt& receipt) {
    return {.folders = receipt.folders, .messages = receipt.messages};
}

enum class ActionVerdict { accepted, rejected, in_flight };

ActionVerdict folder_action_verdict(const std::expected<void, ProviderError>& result, bool delete_root) {
    if (result) return ActionVerdict::accepted;
    const auto& error = result.error();
    // A folder to delete that the server no longer has is gone already; a Trash to empty must exist.
    if (error.is<ProviderError::NotFound>())
        return delete_root ? ActionVerdict::accepted : ActionVerdict::in_flight;
    if (permission_denied(error) || error.is<ProviderError::Conflict>() ||
        error.is<ProviderError::Unsupported>() || error.is<ProviderError::Invalid>())
        return ActionVerdict::rejected;
    return ActionVerdict::in_flight;
}

asio::awaitable<std::expected<void, ProviderError>> run_folder_action(
    std::shared_ptr<contracts::MailProvider> mail, store::records::TrashOperation action) {
    auto root = action.folder;
    if (action.rename_to)
        co_return co_await mail->rename_folder(std::move(root), std::move(*action.rename_to));
    if (action.move_to_trash) co_return co_await mail->delete_folder(std::move(root));
    if (action.delete_root) co_return co_await mail->delete_folder_permanently(std::move(root));
    co_return co_await mail->empty_trash(std::move(root));
}

asio::awaitable<BranchResult> finish_folder_action(
    Lease lease, bool rejected, std::optional<store::outbound::FolderRelocationReceipt> receipt) {
    auto finish = [rejected, receipt = std::move(receipt)](store::outbound::OutboundLease& held) {
        return held.finish_empty_trash_relocated(rejected, receipt);
    };
    auto finished = co_await run_lease_step(lease, std::move(finish));
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    if (rejected) co_return std::unexpected(SyncError::notice(std::string(folder_action_rejected)));
    co_return BranchResult();
}

}  // namespace

asio::awaitable<BranchResult> replay_flag_change(Lease lease, std::shared_ptr<contracts::Provider> provider,
                                                 store::outbound::FlagChange change) {
    auto mail = mail_view(provider);
    if (!mail) co_return std::unexpected(std::move(mail.error()));
    auto patch = flags_patch_of(change.patch);
    auto messages = change.messages;
    auto result = co_await (*mail)->set_flags(std::move(messages), std::move(patch));
    const auto outcome = flag_outcome(result, change.created_at);
    if (!outcome) co_return std::unexpected(SyncError(std::move(result.error())));
    auto finish = [code = *outcome](store::outbound::OutboundLease& held) {
        return held.finish_flag_change(code);
    };
    auto finished = co_await run_lease_step(lease, std::move(finish));
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    if (*outcome == FlagChangeOutcome::Applied) co_return BranchResult();
    co_return std::unexpected(
        SyncError::notice(std::string(store::outbound::flag_change_failure_text(*outcome))));
}

asio::awaitable<BranchResult> settle_deletion(Lease lease, contracts::AccountKind kind,
                                              std::expected<void, ProviderError> result) {
    std::optional<std::string_view> notice;
    if (!result && !result.error().is<ProviderError::NotFound>()) {
        const auto& error = result.error();
        // Elsewhere a conflict is a folder made anew since the messages were listed (another
        // UIDVALIDITY): no later pass would find them under these references, so the row is refused
        // rather than held in flight ahead of every later change.
        const bool gmail = kind == contracts::AccountKind::Gmail;
        if (gmail && (error.is<ProviderError::Conflict>() || error.is<ProviderError::Invalid>())) {
            notice = gmail_deletion_rejected;
        } else if (permission_denied(error) || error.is<ProviderError::Unsupported>() ||
                   error.is<ProviderError::Conflict>()) {
            notice = deletion_rejected;
        } else {
            co_return std::unexpected(SyncError(error));
        }
    }
    auto settle = [rejected = notice.has_value()](store::outbound::OutboundLease& held) {
        return held.replay_permanent_deletion(rejected);
    };
    auto settled = co_await run_lease_step(lease, std::move(settle));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (notice) co_return std::unexpected(SyncError::notice(std::string(*notice)));
    co_return BranchResult();
}

asio::awaitable<BranchResult> replay_permanent_deletion(Lease lease,
                                                        std::shared_ptr<contracts::Provider> provider,
                                                        store::outbound::Delete deletion) {
    auto mail = mail_view(provider);
    if (!mail) co_return std::unexpected(std::move(mail.error()));
    auto result = co_await (*mail)->delete_messages(std::move(deletion.messages), true);
    co_return co_await settle_deletion(std::move(lease), provider->kind(), std::move(result));
}

asio::awaitable<BranchResult> replay_folder_action(Lease lease, std::shared_ptr<contracts::Provider> provider,
                                                   store::outbound::Trash action) {
    auto mail = mail_view(provider);
    if (!mail) co_return std::unexpected(std::move(mail.error()));
    const auto operation = action.operation;
    auto result = co_await run_folder_action(*mail, operation);
    const auto verdict = folder_action_verdict(result, operation.delete_root);
    if (verdict == ActionVerdict::in_flight) co_return std::unexpected(SyncError(std::move(result.error())));
    if (verdict == ActionVerdict::rejected)
        co_return co_await finish_folder_action(std::move(lease), true, std::nullopt);
    if (!operation.move_to_trash && !operation.rename_to)
        co_return co_await finish_folder_action(std::move(lease), false, std::nullopt);

    // The folder now lies inside the server's Trash, under new server references.
    auto pending = [](store::outbound::OutboundLease& held) { return held.pending_folder_references(); };
    auto references = co_await run_lease_step(lease, std::move(pending));
    if (!references) co_return std::unexpected(std::move(references.error()));
    auto root = operation.folder;
    auto relocated = co_await (*mail)->relocate_folder_references(
        std::move(root), std::move(references->first), std::move(references->second));
    if (!relocated) co_return std::unexpected(SyncError(std::move(relocated.error())));
    std::optional<store::outbound::FolderRelocationReceipt> receipt;
    if (*relocated) receipt = relocation_receipt_of(**relocated);
    co_return co_await finish_folder_action(std::move(lease), false, std::move(receipt));
}

}  // namespace quorvane::sync::outbound::detail
