// The last step of a send: the confirmed submission's draft becomes the local sent copy (or goes), the
// queued row is settled and the recipients are collected. The recipient cards are written as blob files
// before the final transaction, so no file is written while the writer turn is held; cards that no
// contact took are given back afterwards.

#include <quorvane/store/outbound_lease.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/collected_contacts.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/utf8.hpp>

#include "outbound_steps.hpp"
#include "send_replay_steps.hpp"

#include <set>
#include <string>
#include <utility>
#include <variant>

namespace quorvane::store::outbound {

namespace {

using collected_contacts::Recipient;

constexpr std::string_view no_confirmed_receipt = "Submission has no confirmed receipt";
constexpr std::string_view bytes_not_retained = "Submission bytes are not retained";

std::expected<void, StoreError> rewrite_sent_copy(sqlite::Connection& connection, contracts::LocalId draft,
                                                  const contracts::Fingerprint& blob, const SentMessage& sent,
                                                  const contracts::RemoteEnvelope& envelope) {
    std::optional<std::int64_t> sent_at;
    if (envelope.sent_at) sent_at = envelope.sent_at->unix_seconds();
    auto rewritten = statements::execute(
        connection,
        "UPDATE messages SET fingerprint=?2,blob_hash=?2,message_id=?3,size=?4,received_at=?5,sent_at=?6,\n"
        "        from_json=?7,to_json=?8,cc_json=?9,bcc_json=?10,reply_to_json=?11,subject=?12,snippet=?13,\n"
        "        has_attachments=?14,attachments_json=?15,body_cached=1 WHERE id=?1",
        draft, blob, envelope.message_id, static_cast<std::int64_t>(sent.bytes.size()),
        sent.received_at.unix_seconds(), sent_at, records::to_json(envelope.from),
        records::to_json(envelope.to), records::to_json(envelope.cc), records::to_json(envelope.bcc),
        records::to_json(envelope.reply_to), envelope.subject, envelope.snippet, envelope.has_attachments,
        records::to_json(envelope.attachments));
    if (!rewritten) return std::unexpected(StoreError(std::move(rewritten.error())));
    auto thread =
        statements::execute(connection,
                            "UPDATE threads SET subject_norm=?2,newest_at=?3 WHERE id=(SELECT thread_id FROM "
                            "messages WHERE id=?1)",
                            draft, text::ascii_lower(envelope.subject), sent.received_at.unix_seconds());
    if (!thread) return std::unexpected(StoreError(std::move(thread.error())));
    return {};
}

// The draft's name for each envelope recipient, cards written and referenced. The message has been
// delivered, so no recipient may fail the send: a name no card can hold is left out and the card names
// the address, and an address no card can hold is not collected.
std::expected<std::vector<Recipient>, StoreError> recipient_cards(const Store& store,
                                                                  const SendOperation& send,
                                                                  const ManagedDraft& draft,
                                                                  std::vector<Recipient>& made) {
    std::set<std::string> taken;
    for (const auto& address : send.envelope.to) {
        auto email = text::ascii_lower(text::trim_white_space(address));
        if (text::equals_ignoring_ascii_case(email, send.envelope.from) || !taken.insert(email).second)
            continue;
        std::string name = email;
        for (const auto* list : {&draft.to, &draft.cc, &draft.bcc}) {
            bool found = false;
            for (const auto& entry : *list) {
                if (!text::equals_ignoring_ascii_case(entry.email, email)) continue;
                if (entry.name) {
                    auto trimmed = text::trim_white_space(*entry.name);
                    if (!trimmed.empty()) name = std::string(trimmed);
                }
                found = true;
                break;
            }
            if (found) break;
        }
        auto uid = collected_contacts::card_uid(email);
        auto card = collected_contacts::recipient_card(uid, name, email);
        if (!card && name != email) {
            name = email;
            card = collected_contacts::recipient_card(uid, name, email);
        }
        if (!card) continue;
        auto blob = blobs::put_blob(store, *card);
        if (!blob) return std::unexpected(std::move(blob.error()));
        made.push_back(Recipient{.email = std::move(email),
                                 .display_name = std::move(name),
                                 .card_uid = std::move(uid),
                                 .card_blob = *blob,
                                 .stored = false});
    }
    return made;
}

bool matches_queued_bytes(const SentMessage& sent, const contracts::RemoteEnvelope& envelope,
                          const SendOperation& send) {
    return sent.fingerprint == send.blob_ref && contracts::Fingerprint::sha256(sent.bytes) == send.blob_ref &&
           envelope.remote.account_id == send.account && envelope.size == sent.bytes.size() &&
           !sent.flags.draft && !sent.flags.deleted;
}

}  // namespace

std::expected<void, StoreError> OutboundLease::finish_submission(const SentMessage& sent,
                                                                 const contracts::RemoteEnvelope& envelope,
                                                                 const records::SearchDocument& index) {
    // Reading: the send must be confirmed; the draft's addresses give the recipients their names.
    std::optional<ManagedDraft> draft;
    std::optional<SendOperation> send;
    {
        auto connection = store_.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction) return std::unexpected(StoreError(std::move(transaction.error())));
        auto active = detail::load_active_submission(**connection, account_, active_);
        if (!active) return std::unexpected(std::move(active.error()));
        if (!std::holds_alternative<records::SendConfirmed>(active->payload.progress))
            return std::unexpected(StoreError::conflict(no_confirmed_receipt));
        auto loaded = load_managed_draft(**connection, active->operation.draft_id);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        draft = std::move(*loaded);
        send = std::move(active->operation);
    }  // rolled back; the turn is given up

    std::vector<Recipient> recipients;
    // Every card not taken by a contact is given back when this call returns, all of them when the final
    // transaction did not commit; a failed release leaves an unreferenced file for collection.
    bool committed = false;
    struct CardGuard {
        const Store& store;
        std::vector<Recipient>& recipients;
        bool& committed;
        ~CardGuard() {
            for (const auto& recipient : recipients) {
                if (!committed || !recipient.stored) (void)blobs::release_blob(store, recipient.card_blob);
            }
        }
    } guard{store_, recipients, committed};
    if (auto made = recipient_cards(store_, *send, *draft, recipients); !made)
        return std::unexpected(std::move(made.error()));

    auto written = store_.write([&, account = account_,
                                 operation = active_->id](sqlite::Connection& connection)
                                    -> std::expected<Written<bool>, StoreError> {
        auto active = detail::load_active_submission(connection, account, active_);
        if (!active) return std::unexpected(std::move(active.error()));
        const auto* confirmed = std::get_if<records::SendConfirmed>(&active->payload.progress);
        if (!confirmed) return std::unexpected(StoreError::conflict(no_confirmed_receipt));
        const auto& current = active->operation;
        if (!matches_queued_bytes(sent, envelope, current))
            return std::unexpected(StoreError::invalid("Invalid sent message projection"));
        auto message = load_managed_draft(connection, current.draft_id);
        if (!message) return std::unexpected(std::move(message.error()));
        if (auto removed =
                messages::remove_indexed_message(connection, current.draft_id, "Draft search terms missing");
            !removed)
            return std::unexpected(std::move(removed.error()));
        if (!current.save_to_sent) {
            auto deleted =
                statements::execute(connection, "DELETE FROM messages WHERE id=?1", current.draft_id);
            if (!deleted) return std::unexpected(StoreError(std::move(deleted.error())));
            // The draft row's reference.
            if (auto released = detail::release_exactly_one(connection, current.blob_ref, bytes_not_retained);
                !released)
                return std::unexpected(std::move(released.error()));
            if (auto dropped = detail::drop_empty_thread(connection, message->thread_id); !dropped)
                return std::unexpected(std::move(dropped.error()));
        } else {
            auto folder = send_replay::sent_folder_id(connection, account);
            if (!folder) return std::unexpected(std::move(folder.error()));
            const auto& receipt = confirmed->receipt;
            if (receipt.remote) {
                auto taken = messages::remote_id_taken(connection, account, receipt.remote->remote_id,
                                                       current.draft_id);
                if (!taken) return std::unexpected(std::move(taken.error()));
                if (*taken)
                    return std::unexpected(
                        StoreError::conflict("Sent message already has another local mapping"));
            }
            if (auto rewritten =
                    rewrite_sent_copy(connection, current.draft_id, current.blob_ref, sent, envelope);
                !rewritten)
                return std::unexpected(std::move(rewritten.error()));
            if (auto indexed = messages::index_search_document(connection, current.draft_id, index); !indexed)
                return std::unexpected(std::move(indexed.error()));
            const records::MessageSidecar copy{
                .received_at = sent.received_at, .index = index, .sent_submission = operation};
            std::optional<std::string> remote_id;
            std::optional<std::string> remote_rev;
            if (receipt.remote) {
                remote_id = receipt.remote->remote_id;
                remote_rev = receipt.remote->remote_rev;
            }
            auto moved = statements::execute(
                connection,
                "UPDATE messages SET "
                "folder_id=?2,remote_id=?3,remote_rev=?4,draft=0,seen=1,sent_at=coalesce(sent_at,"
                "unixepoch()),sidecar_json=?5,os_index_state='stale',os_index_at=NULL WHERE id=?1",
                current.draft_id, *folder, remote_id, remote_rev, records::to_json(copy));
            if (!moved) return std::unexpected(StoreError(std::move(moved.error())));
            auto unlisted = statements::execute(connection, "DELETE FROM message_folders WHERE message_id=?1",
                                                current.draft_id);
            if (!unlisted) return std::unexpected(StoreError(std::move(unlisted.error())));
        }
        // The queued row's reference.
        if (auto released = detail::release_exactly_one(connection, current.blob_ref, bytes_not_retained);
            !released)
            return std::unexpected(std::move(released.error()));
        auto done = statements::execute(
            connection, "UPDATE local_ops SET state='done',last_error=NULL WHERE id=?1", operation);
        if (!done) return std::unexpected(StoreError(std::move(done.error())));
        if (auto cleared = detail::clear_sync_tokens_unless_ews(connection, account); !cleared)
            return std::unexpected(std::move(cleared.error()));
        if (auto counted = remote::counts(connection, account); !counted)
            return std::unexpected(std::move(counted.error()));
        auto collected = collected_contacts::collect_recipients(connection, recipients);
        if (!collected) return std::unexpected(std::move(collected.error()));
        std::vector<StoreChange> changes;
        if (!collected->contacts.empty())
            changes.push_back(detail::change_of(ChangeArea::Contacts, ChangeAction::Stored,
                                                *collected->local_account, std::nullopt,
                                                collected->contacts));
        changes.push_back(detail::change_of(
            ChangeArea::Messages, current.save_to_sent ? ChangeAction::Stored : ChangeAction::Removed,
            account, std::nullopt, {current.draft_id}));
        changes.push_back(detail::change_of(ChangeArea::Outbound, ChangeAction::Changed, account,
                                            std::nullopt, {operation}));
        return Written<bool>{.value = true, .changes = std::move(changes)};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    committed = true;
    active_.reset();
    return {};
}

}  // namespace quorvane::store::outbound
