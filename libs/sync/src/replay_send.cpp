// A queued send replayed on the server, exactly once. The prepared message is uploaded as a server
// draft, the store commits "submitting" before the provider is asked to submit, and commits the
// provider's receipt before the local draft becomes the sent copy. A row found "submitting" again (the
// process died, or the receipt could not be recorded) is never submitted a second time: the claim fails
// it with the delivery notice and the user decides. Where the provider's submission leaves the uploaded
// draft in the Drafts folder, the draft is deleted between the receipt and the sent copy.

#include "replay_branches.hpp"

#include <quorvane/mime/parse.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/records/message_columns.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::sync::outbound::detail {

namespace {

using contracts::ProviderError;

// The message as it is submitted and as its sent copy will be kept locally.
struct PreparedSend {
    contracts::SharedBytes mime;
    contracts::ParsedMessage parsed;  // stamped: seen, no keywords, received at the attempt's time
    store::records::SearchDocument index;
};

// Read, parse and index the prepared bytes in one blocking task. A store failure is a StoreError, the
// parser's and the Bcc refusal ProviderErrors; none of them has sent anything.
std::expected<PreparedSend, SyncError> prepare_send(const store::Store& store,
                                                    const store::outbound::SendOperation& send) {
    auto bytes = store::blobs::read_blob(store, send.blob_ref);
    if (!bytes) return std::unexpected(SyncError(std::move(bytes.error())));
    const contracts::MessageMeta sent_state{
        .received_at = rt::default_clock()->now(), .flags = {.seen = true}, .keywords = {}};
    const contracts::RemoteRef drafts{send.account, send.drafts_folder_remote_id, std::nullopt};
    auto parsed = mime::parse(std::as_bytes(std::span(bytes->data(), bytes->size())), drafts, sent_state);
    if (!parsed) return std::unexpected(SyncError(std::move(parsed.error())));
    // Whoever receives the message would see the blind copies.
    if (!parsed->envelope.bcc.empty())
        return std::unexpected(SyncError(ProviderError::invalid("Prepared wire MIME must not contain Bcc")));
    auto index = store::records::SearchDocument::from_envelope(parsed->envelope, parsed->text);
    return PreparedSend{.mime = contracts::SharedBytes(std::move(*bytes)),
                        .parsed = std::move(*parsed),
                        .index = std::move(index)};
}

contracts::SmtpEnvelope smtp_envelope_of(const store::records::SmtpEnvelope& envelope) {
    return {.request_delivery_receipt = envelope.request_delivery_receipt,
            .from = envelope.from,
            .to = envelope.to};
}

store::records::SendReceipt submission_receipt_of(contracts::SendReceipt receipt) {
    return {.message_id = std::move(receipt.message_id), .remote = std::move(receipt.remote)};
}

// Gives the message a server identity before submission: uploaded over the draft's current server copy,
// checked and committed as "submitting". Answers the uploaded draft, and whether the copy it replaced
// may remain on the server.
asio::awaitable<std::expected<SavedDraft, SyncError>> begin_submission(
    Lease lease, std::shared_ptr<contracts::Provider> provider, store::outbound::SendOperation send,
    contracts::SharedBytes mime) {
    auto mail = mail_view(provider);
    if (!mail) co_return std::unexpected(std::move(mail.error()));
    contracts::RemoteRef drafts{send.account, send.drafts_folder_remote_id, std::nullopt};
    // A draft whose copy went with its Drafts folder is uploaded afresh, replacing nothing.
    std::optional<contracts::RemoteRef> current;
    if (!send.draft_remote_id.empty())
        current = contracts::RemoteRef{send.account, send.draft_remote_id, send.draft_remote_rev};
    auto saved =
        co_await save_over(*mail, provider->kind(), std::move(drafts), std::move(mime), std::move(current));
    // Drafts gone, and not made again by the provider: nothing was submitted, and no later pass would
    // get further.
    const auto* failure = saved ? nullptr : saved.error().provider_error();
    if (failure && failure->is<ProviderError::NotFound>())
        co_return std::unexpected(co_await reject_draft_upload(lease, send_draft_folder_missing));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (auto valid = send.validate_target(saved->reference); !valid)
        co_return std::unexpected(SyncError(std::move(valid.error())));
    // A queued send carries no flags of its own for the server draft: the draft is submitted, not kept.
    auto flagged = co_await apply_draft_flags(*mail, saved->reference, std::nullopt);
    if (!flagged) co_return std::unexpected(SyncError(std::move(flagged.error())));
    auto begin = [prepared = saved->reference](store::outbound::OutboundLease& held) {
        return held.begin_submission(prepared);
    };
    auto begun = co_await run_lease_step(lease, std::move(begin));
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    co_return std::move(*saved);
}

// Submits once. Whatever the provider's error, nobody can tell whether the message went out, so the row
// is failed with the delivery notice rather than left to be submitted again. Answers the recorded
// receipt.
asio::awaitable<std::expected<store::records::SendReceipt, SyncError>> submit(
    Lease lease, std::shared_ptr<contracts::Provider> provider, store::outbound::SendOperation send,
    contracts::SharedBytes mime) {
    auto mail = mail_view(provider);
    if (!mail) co_return std::unexpected(std::move(mail.error()));
    auto envelope = smtp_envelope_of(send.envelope);
    auto submitted = co_await (*mail)->send(std::move(mime), std::move(envelope), send.save_to_sent);
    if (!submitted) {
        auto reject = [](store::outbound::OutboundLease& held) { return held.reject_uncertain_submission(); };
        auto rejected = co_await run_lease_step(lease, std::move(reject));
        if (!rejected) co_return std::unexpected(std::move(rejected.error()));
        co_return std::unexpected(SyncError::notice(std::string(store::outbound::delivery_not_confirmed)));
    }
    auto receipt = submission_receipt_of(std::move(*submitted));
    auto record = [receipt](store::outbound::OutboundLease& held) {
        return held.record_submission_receipt(receipt);
    };
    auto recorded = co_await run_lease_step(lease, std::move(record));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return std::move(receipt);
}

// A failure of the draft's deletion that a later pass may not meet again: the connection, a throttling
// server or an expired sign-in.
bool draft_failure_may_pass(const ProviderError& error) {
    if (error.is<ProviderError::Network>() || error.is<ProviderError::Throttled>()) return true;
    const auto* auth = error.get_if<ProviderError::Auth>();
    return auth != nullptr && auth->kind != contracts::AuthKind::PermissionDenied;
}

// A submission that leaves its draft behind would have the next synchronisation bring the draft back
// beside the sent copy, to be sent again. The draft goes for good once the receipt is recorded; a later
// pass that finds the row confirmed deletes it again, and a draft already gone counts as deleted. A
// failure that may pass keeps the row confirmed for a later pass, which never submits again. Any other
// failure (the provider could not tell where the draft went: Drafts made anew since the upload, so that
// the recorded draft names nothing any more; a refusal) would meet every later pass the same way and
// hold the account's queue and inbound mail behind it for ever: the send finishes instead, with a
// warning that the server may still hold the draft. The draft is looked for only by what its upload
// recorded (the provider follows a renamed folder and the recorded bytes), never by its Message-ID,
// which other drafts (an earlier save by another program, a copy kept on purpose) can share: a deletion
// for good cannot be undone. A Sent copy filed under the draft's own server id is the draft itself and
// stays.
asio::awaitable<BranchResult> remove_submitted_draft(std::shared_ptr<contracts::Provider> provider,
                                                     contracts::RemoteRef draft,
                                                     store::records::SendReceipt receipt,
                                                     std::string subject) {
    auto mail = mail_view(provider);
    if (!mail) co_return std::unexpected(std::move(mail.error()));
    if (!(*mail)->send_leaves_draft()) co_return BranchResult();
    if (receipt.remote && receipt.remote->remote_id == draft.remote_id) co_return BranchResult();
    std::vector<contracts::RemoteRef> drafts{std::move(draft)};
    auto deleted = co_await (*mail)->delete_messages(std::move(drafts), true);
    if (deleted || deleted.error().is<ProviderError::NotFound>()) co_return BranchResult();
    if (draft_failure_may_pass(deleted.error()))
        co_return std::unexpected(SyncError(std::move(deleted.error())));
    co_return Settled{.warning = draft_may_remain(subject)};
}

}  // namespace

asio::awaitable<BranchResult> replay_send(Lease lease, store::Store store,
                                          std::shared_ptr<contracts::Provider> provider,
                                          store::outbound::SendOperation send) {
    auto prepare = [store, send] { return prepare_send(store, send); };
    auto prepared = co_await rt::blocking(std::move(prepare));
    if (!prepared) co_return std::unexpected(SyncError::worker_stopped());
    if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
    auto message = std::move(**prepared);

    // A receipt recorded by an earlier attempt: the message went out, and the draft that attempt uploaded
    // is the one the row maps, with what its upload recorded of it; only the draft's removal and the
    // local step are left.
    contracts::RemoteRef draft{send.account, send.draft_remote_id, send.draft_remote_rev};
    std::optional<store::records::SendReceipt> receipt = send.receipt;
    bool earlier_may_remain = false;
    if (!receipt) {
        auto begun = co_await begin_submission(lease, provider, send, message.mime);
        if (!begun) co_return std::unexpected(std::move(begun.error()));
        draft = std::move(begun->reference);
        earlier_may_remain = begun->earlier_may_remain;
        auto submitted = co_await submit(lease, provider, send, message.mime);
        if (!submitted) co_return std::unexpected(std::move(submitted.error()));
        receipt = std::move(*submitted);
    }
    auto removed = co_await remove_submitted_draft(provider, std::move(draft), std::move(*receipt),
                                                   message.parsed.envelope.subject);
    if (!removed) co_return removed;
    // The draft uploaded before the send was replaced by the message sent, but may remain on the server.
    if (earlier_may_remain && !removed->warning)
        removed->warning = draft_may_remain(message.parsed.envelope.subject);

    auto finish = [message = std::move(message)](store::outbound::OutboundLease& held) {
        const store::outbound::SentMessage sent{.bytes = message.mime.bytes(),
                                                .fingerprint = message.parsed.fingerprint,
                                                .received_at = message.parsed.envelope.received_at,
                                                .flags = message.parsed.envelope.flags};
        return held.finish_submission(sent, message.parsed.envelope, message.index);
    };
    auto finished = co_await run_lease_step(lease, std::move(finish));
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    co_return removed;
}

}  // namespace quorvane::sync::outbound::detail
