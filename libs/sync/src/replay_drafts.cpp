// Drafts replayed on the server: an edited draft uploaded into the server's Drafts folder (replacing
// its earlier server copy) with its flags, and a discarded draft's server copy removed.

#include "replay_branches.hpp"

#include <quorvane/store/blob.hpp>

#include <utility>
#include <vector>

namespace quorvane::sync::outbound::detail {

asio::awaitable<BranchResult> replay_draft_upload(Lease lease, store::Store store,
                                                  std::shared_ptr<contracts::Provider> provider,
                                                  store::outbound::DraftOperation draft) {
    // The bytes are read before the provider is asked for anything.
    auto read = [store, digest = draft.blob_ref] { return store::blobs::read_blob(store, digest); };
    auto bytes = co_await run_blocking(std::move(read));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    const contracts::SharedBytes mime(std::move(*bytes));

    auto mail = mail_view(provider);
    if (!mail) co_return std::unexpected(std::move(mail.error()));
    std::optional<contracts::RemoteRef> existing;
    if (draft.existing)
        existing = contracts::RemoteRef{draft.account, draft.existing->remote_id, draft.existing->remote_rev};
    auto folder = draft.folder;
    auto saved = co_await (*mail)->save_draft(std::move(folder), mime, std::move(existing));
    // Drafts gone, and not made again by the provider: no later pass would fare better.
    if (!saved && saved.error().is<contracts::ProviderError::NotFound>())
        co_return std::unexpected(co_await reject_draft_upload(std::move(lease), draft_folder_missing));
    if (!saved) co_return std::unexpected(SyncError(std::move(saved.error())));
    // A copy that is already on the server stays there when its reference cannot be recorded; the next
    // attempt replaces it through the same existing reference.
    if (auto valid = draft.validate_target(*saved); !valid)
        co_return std::unexpected(SyncError(std::move(valid.error())));
    auto flagged = co_await apply_draft_flags(*mail, *saved, draft.flags);
    if (!flagged) co_return std::unexpected(SyncError(std::move(flagged.error())));

    auto acknowledge = [mapping = std::move(*saved)](store::outbound::OutboundLease& held) {
        return held.acknowledge_draft(mapping);
    };
    auto acknowledged = co_await run_lease_step(lease, std::move(acknowledge));
    if (!acknowledged) co_return std::unexpected(std::move(acknowledged.error()));
    co_return BranchResult();
}

asio::awaitable<BranchResult> replay_draft_discard(Lease lease, std::shared_ptr<contracts::Provider> provider,
                                                   store::outbound::DiscardDraft discard) {
    auto mail = mail_view(provider);
    if (!mail) co_return std::unexpected(std::move(mail.error()));
    std::vector<contracts::RemoteRef> drafts;
    drafts.push_back(std::move(discard.draft));
    auto result = co_await (*mail)->discard_drafts(std::move(drafts));
    co_return co_await settle_deletion(std::move(lease), provider->kind(), std::move(result));
}

}  // namespace quorvane::sync::outbound::detail
