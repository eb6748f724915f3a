#include "quorvane/contracts/mail_provider.hpp"

#include <algorithm>
#include <utility>

#include "quorvane/contracts/account_guard.hpp"

namespace quorvane::contracts {

MimeImport MimeImport::of(MessageMeta meta, SharedBytes mime) {
    const auto fingerprint = Fingerprint::sha256(mime.view());
    return MimeImport{.meta = std::move(meta), .mime = std::move(mime), .fingerprint = fingerprint};
}

bool MimeImport::fingerprint_matches() const {
    return Fingerprint::sha256(mime.view()) == fingerprint;
}

Async<std::optional<std::string>> MailProvider::migration_identity() {
    co_return std::optional<std::string>();
}

Async<RemoteRef> MailProvider::prepare_folder_move(RemoteRef folder) {
    co_return folder;
}

Async<RemoteRef> MailProvider::prepare_folder_rename(RemoteRef /*folder*/, std::string /*new_name*/) {
    co_return std::unexpected(ProviderError::unsupported("Prepared folder rename"));
}

Async<std::optional<FolderRelocationReceipt>> MailProvider::relocate_folder_references(
    RemoteRef /*folder*/, std::vector<RemoteRef> /*folders*/, std::vector<RemoteRef> /*messages*/) {
    co_return std::optional<FolderRelocationReceipt>();
}

Async<void> MailProvider::delete_folder_permanently(RemoteRef /*folder*/) {
    co_return std::unexpected(ProviderError::unsupported("Permanent folder deletion"));
}

Async<void> MailProvider::empty_trash(RemoteRef /*trash*/) {
    co_return std::unexpected(ProviderError::unsupported("Recursive trash emptying"));
}

Async<MigrationPage> MailProvider::migration_page(RemoteRef /*folder*/,
                                                  std::optional<std::string> /*cursor*/) {
    co_return std::unexpected(ProviderError::unsupported("Mail migration inventory"));
}

bool MailProvider::migration_by_folder() const noexcept {
    return true;
}

Async<std::vector<RemoteEnvelope>> MailProvider::recent_envelopes(RemoteRef /*folder*/,
                                                                  std::uint32_t /*limit*/,
                                                                  SyncWindow /*window*/) {
    co_return std::unexpected(ProviderError::unsupported("Recent Inbox preview"));
}

Async<MailSyncBatch> MailProvider::sync_folder_bounded(RemoteRef /*folder*/,
                                                       std::optional<std::string> /*checkpoint*/,
                                                       SyncBound /*bound*/) {
    co_return std::unexpected(ProviderError::unsupported("Bounded mail synchronization"));
}

Async<std::optional<std::vector<ReconciledMessage>>> MailProvider::reconcile_messages(
    std::vector<RemoteRef> /*folders*/, std::vector<std::string> /*message_ids*/) {
    co_return std::optional<std::vector<ReconciledMessage>>();
}

Async<std::vector<RemoteRef>> MailProvider::move_messages_from(std::vector<RemoteRef> messages,
                                                               RemoteRef /*source*/, RemoteRef target) {
    co_return co_await move_messages(std::move(messages), std::move(target));
}

Async<void> MailProvider::discard_drafts(std::vector<RemoteRef> drafts) {
    co_return co_await delete_messages(std::move(drafts), true);
}

Async<void> MailProvider::cleanup_transferred(RemoteRef message) {
    std::vector<RemoteRef> one;
    one.push_back(std::move(message));
    co_return co_await delete_messages(std::move(one), true);
}

Async<MimeExportWithMemberships> MailProvider::export_mime_with_memberships(RemoteRef message,
                                                                            std::vector<RemoteRef> folders) {
    auto exported = co_await export_mime(message);
    if (!exported) co_return std::unexpected(exported.error());
    MimeExportWithMemberships result{.message = std::move(*exported), .memberships = {}};
    // One folder at a time and in the given order: a foreign folder must stop the walk before the
    // server is asked about it, and the errors of earlier folders must surface as they happen.
    for (const auto& folder : folders) {
        if (auto own = check_account(message.account_id, folder); !own)
            co_return std::unexpected(own.error());
        std::vector<std::string> ids{message.remote_id};
        auto envelopes = co_await fetch_envelopes(folder, std::move(ids));
        if (!envelopes) co_return std::unexpected(envelopes.error());
        // An envelope of the message seen in some other folder says nothing about this one.
        const bool holds = std::ranges::any_of(*envelopes, [&](const RemoteEnvelope& envelope) {
            return same_remote_object(envelope.remote, message) &&
                   same_remote_object(envelope.folder, folder);
        });
        if (holds) result.memberships.push_back(folder);
    }
    co_return result;
}

bool MailProvider::send_leaves_draft() const noexcept {
    return false;
}

}  // namespace quorvane::contracts
