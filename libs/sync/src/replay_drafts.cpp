// Drafts replayed on the server: an edited draft uploaded into the server's Drafts folder (replacing
// its earlier server copy) with its flags, and a discarded draft's server copy removed.

#include "replay_branches.hpp"

#include <quorvane/mime/parse.hpp>
#include <quorvane/runtime/blocking.hpp>
#include <quorvane/store/blob.hpp>

#include <span>
#include <string>

#include <utility>
#include <vector>

namespace quorvane::sync::outbound::detail {

namespace {

// The subject of the draft's bytes, for the warning; none when they do not parse.
std::string draft_subject(const contracts::SharedBytes& mime, const contracts::RemoteRef& folder) {
    const contracts::MessageMeta meta{.received_at = {}, .flags = {}, .keywords = {}};
    auto parsed = mime::parse(std::as_bytes(std::span(mime.view().data(), mime.view().size())), folder, meta);
    return parsed ? parsed->envelope.subject : std::string();
}

}  // namespace

asio::awaitable<std::expected<SavedDraft, SyncError>> save_over(
    std::shared_ptr<contracts::MailProvider> mail, contracts::AccountKind kind, contracts::RemoteRef folder,
    contracts::SharedBytes mime, std::optional<contracts::RemoteRef> existing) {
    const bool replacing = existing.has_value();
    auto saved = co_await mail->save_draft(folder, mime, std::move(existing));
    if (saved) co_return SavedDraft{.reference = std::move(*saved)};
    if (!replacing || kind != contracts::AccountKind::Imap ||
        !saved.error().is<contracts::ProviderError::Conflict>())
        co_return std::unexpected(SyncError(std::move(saved.error())));
    // The new copy is on the server already; saved again without a replacement it is found by its bytes.
    auto stored = co_await mail->save_draft(std::move(folder), std::move(mime), std::nullopt);
    if (!stored) co_return std::unexpected(SyncError(std::move(stored.error())));
    co_return SavedDraft{.reference = std::move(*stored), .earlier_may_remain = true};
}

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
    auto saved = co_await save_over(*mail, provider->kind(), draft.folder, mime, std::move(existing));
    // Drafts gone, and not made again by the provider: no later pass would fare better.
    const auto* failure = saved ? nullptr : saved.error().provider_error();
    if (failure && failure->is<contracts::ProviderError::NotFound>())
        co_return std::unexpected(co_await reject_draft_upload(std::move(lease), draft_folder_missing));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    // A copy that is already on the server stays there when its reference cannot be recorded; the next
    // attempt replaces it through the same existing reference.
    if (auto valid = draft.validate_target(saved->reference); !valid)
        co_return std::unexpected(SyncError(std::move(valid.error())));
    auto flagged = co_await apply_draft_flags(*mail, saved->reference, draft.flags);
    if (!flagged) co_return std::unexpected(SyncError(std::move(flagged.error())));

    auto acknowledge = [mapping = saved->reference](store::outbound::OutboundLease& held) {
        return held.acknowledge_draft(mapping);
    };
    auto acknowledged = co_await run_lease_step(lease, std::move(acknowledge));
    if (!acknowledged) co_return std::unexpected(std::move(acknowledged.error()));
    if (!saved->earlier_may_remain) co_return BranchResult();
    // Parsed only to name the draft in the warning.
    auto parse = [mime, folder = draft.folder] { return draft_subject(mime, folder); };
    auto subject = co_await rt::blocking(std::move(parse));
    co_return Settled{.warning = earlier_draft_may_remain(subject ? *subject : std::string())};
}

asio::awaitable<BranchResult> replay_draft_discard(Lease lease, std::shared_ptr<contracts::Provider> provider,
                                                   store::outbound::DiscardDraft discard) {
    // A draft without a server copy is discarded here alone.
    if (!discard.draft)
        co_return co_await settle_deletion(std::move(lease), provider->kind(),
                                           std::expected<void, contracts::ProviderError>());
    auto mail = mail_view(provider);
    if (!mail) co_return std::unexpected(std::move(mail.error()));
    std::vector<contracts::RemoteRef> drafts;
    drafts.push_back(std::move(*discard.draft));
    auto result = co_await (*mail)->discard_drafts(std::move(drafts));
    co_return co_await settle_deletion(std::move(lease), provider->kind(), std::move(result));
}

}  // namespace quorvane::sync::outbound::detail
