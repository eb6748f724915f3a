// Moved or deleted: a message that left a folder during a header run is looked for before anything is
// removed locally. A message still held by another processed folder (its new envelopes, or the stored
// memberships of a folder that did not change) is no candidate. The others are asked about account-wide
// where the provider can, then looked up in every listed folder, and a message found nowhere must be
// gone from the server: one whose MIME can still be fetched means the folder listings missed it, and
// deleting it locally would lose it, so the run ends with Conflict instead.

#include "header_run.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace quorvane::sync::mail::detail {

namespace {

using contracts::ProviderError;
using contracts::RemoteEnvelope;
using contracts::RemoteRef;

struct LocatedMessage {
    RemoteRef message;
    std::set<std::int64_t> folders;  // local folder ids that hold it after this run's changes
};

// E goes into the pending folder it names: out of that folder's removals and flag updates (the envelope
// carries both), into its envelopes once, and the folder is written again in the final batch.
void route_envelope(std::vector<PendingFolder>& pending, RemoteEnvelope envelope) {
    auto target = std::ranges::find_if(pending, [&](const PendingFolder& folder) {
        return folder.folder.remote_id == envelope.folder.remote_id;
    });
    if (target == pending.end()) return;
    auto& delta = target->delta;
    const auto& id = envelope.remote.remote_id;
    target->applied = false;
    std::erase(delta.removed, id);
    std::erase_if(delta.flag_updates,
                  [&](const contracts::RemoteFlagsUpdate& update) { return update.remote.remote_id == id; });
    const bool known = std::ranges::any_of(
        delta.envelopes, [&](const RemoteEnvelope& held) { return held.remote.remote_id == id; });
    if (!known) delta.envelopes.push_back(std::move(envelope));
}

std::map<std::string, LocatedMessage> message_map(const HeaderRun& run) {
    std::map<std::string, LocatedMessage> messages;
    for (const auto& membership : *run.snapshot) {
        auto entry = messages.find(membership.remote_id);
        if (entry == messages.end()) {
            RemoteRef message{run.context.account, membership.remote_id, membership.remote_rev};
            entry =
                messages.emplace(membership.remote_id, LocatedMessage{.message = std::move(message)}).first;
        }
        entry->second.folders.insert(membership.folder_id.value());
    }
    for (const auto& pending : run.pending) {
        for (const auto& id : pending.delta.removed) {
            if (auto found = messages.find(id); found != messages.end())
                found->second.folders.erase(pending.folder.id.value());
        }
        for (const auto& envelope : pending.delta.envelopes) {
            auto entry = messages.find(envelope.remote.remote_id);
            if (entry == messages.end())
                entry =
                    messages.emplace(envelope.remote.remote_id, LocatedMessage{.message = envelope.remote})
                        .first;
            entry->second.folders.insert(pending.folder.id.value());
        }
    }
    return messages;
}

// An account-wide answer is used only whole: one answer per asked id, each envelope this account's and
// in a folder that took part.
std::expected<void, ProviderError> check_account_answer(
    const std::vector<contracts::ReconciledMessage>& answer, const std::vector<std::string>& asked,
    const std::set<std::string>& folder_ids, contracts::LocalId account) {
    const std::set<std::string_view> chunk(asked.begin(), asked.end());
    std::set<std::string_view> answered;
    for (const auto& message : answer) {
        if (!chunk.contains(message.remote_id) || !answered.insert(message.remote_id).second)
            return std::unexpected(ProviderError::invalid(std::string(invalid_reconciliation)));
        for (const auto& envelope : message.envelopes) {
            if (envelope.remote.remote_id != message.remote_id || envelope.remote.account_id != account ||
                envelope.folder.account_id != account || !folder_ids.contains(envelope.folder.remote_id))
                return std::unexpected(ProviderError::invalid(std::string(invalid_reconciliation)));
        }
    }
    if (answered != chunk)
        return std::unexpected(ProviderError::invalid(std::string(incomplete_reconciliation)));
    return {};
}

bool valid_orphan_envelope(const RemoteEnvelope& envelope, const std::set<std::string>& orphans,
                           const std::string& folder, contracts::LocalId account) {
    return orphans.contains(envelope.remote.remote_id) && envelope.remote.account_id == account &&
           envelope.folder.account_id == account && envelope.folder.remote_id == folder;
}

}  // namespace

asio::awaitable<std::expected<void, SyncError>> reconcile(HeaderRun& run) {
    auto loaded = co_await load_snapshot(run);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const auto account = run.context.account;

    std::map<std::string, RemoteRef> candidates;
    for (auto& [id, located] : message_map(run)) {
        if (located.folders.empty()) candidates.emplace(id, std::move(located.message));
    }
    if (candidates.empty()) co_return std::expected<void, SyncError>{};
    std::vector<std::string> candidate_ids;
    candidate_ids.reserve(candidates.size());
    for (const auto& [id, message] : candidates)
        candidate_ids.push_back(id);
    std::vector<RemoteRef> folder_list;
    std::set<std::string> folder_ids;
    for (const auto& pending : run.pending) {
        if (!run.listed.contains(pending.folder.remote_id)) continue;
        folder_list.push_back(RemoteRef{account, pending.folder.remote_id, pending.folder.remote_rev});
        folder_ids.insert(pending.folder.remote_id);
    }

    // Account-wide lookup, 50 ids a call, until the provider says it has none. An answer covers its whole
    // chunk, and what it covered leaves `candidates`.
    const auto total = candidate_ids.size();
    for (std::size_t at = 0; at < total; at += reconcile_chunk) {
        run.report(actor::Removals{.done = total - candidates.size(), .total = total});
        auto chunk = slice_from(candidate_ids, at, reconcile_chunk);
        auto answer = co_await run.mail->reconcile_messages(folder_list, chunk);
        if (!answer) co_return std::unexpected(SyncError(std::move(answer.error())));
        if (!*answer) break;
        auto checked = check_account_answer(**answer, chunk, folder_ids, account);
        if (!checked) co_return std::unexpected(SyncError(std::move(checked.error())));
        for (auto& message : **answer) {
            for (auto& envelope : message.envelopes)
                route_envelope(run.pending, std::move(envelope));
            candidates.erase(message.remote_id);
        }
    }
    if (candidates.size() < total)
        run.report(actor::Removals{.done = total - candidates.size(), .total = total});

    // What no answer covered is looked for in every listed folder; each folder is asked for all of them.
    std::vector<std::string> orphans;
    orphans.reserve(candidates.size());
    for (const auto& [id, message] : candidates)
        orphans.push_back(id);
    const std::set<std::string> orphan_set(orphans.begin(), orphans.end());
    for (std::size_t index = 0; !orphans.empty() && index < run.pending.size(); ++index) {
        const auto folder = run.pending[index].folder;
        if (!run.listed.contains(folder.remote_id)) continue;
        for (std::size_t at = 0; at < orphans.size(); at += orphan_chunk) {
            auto chunk = slice_from(orphans, at, orphan_chunk);
            RemoteRef reference{account, folder.remote_id, folder.remote_rev};
            auto found = co_await run.mail->fetch_envelopes(std::move(reference), std::move(chunk));
            // A folder deleted since it was listed holds none of them.
            if (!found && found.error().is<ProviderError::NotFound>()) break;
            if (!found) co_return std::unexpected(SyncError(std::move(found.error())));
            const bool valid = std::ranges::all_of(*found, [&](const RemoteEnvelope& envelope) {
                return valid_orphan_envelope(envelope, orphan_set, folder.remote_id, account);
            });
            if (!valid)
                co_return std::unexpected(
                    SyncError(ProviderError::invalid(std::string(invalid_orphan_reconciliation))));
            for (auto& envelope : *found) {
                candidates.erase(envelope.remote.remote_id);
                route_envelope(run.pending, std::move(envelope));
            }
        }
    }

    // Found nowhere: the server must no longer have it.
    for (const auto& [id, message] : candidates) {
        auto mime = co_await run.mail->fetch_mime(message);
        if (mime) co_return std::unexpected(SyncError(ProviderError::conflict()));
        if (!mime.error().is<ProviderError::NotFound>())
            co_return std::unexpected(SyncError(std::move(mime.error())));
        run.lost.push_back(id);
    }
    co_return std::expected<void, SyncError>{};
}

asio::awaitable<std::expected<void, SyncError>> find_draft_copies(HeaderRun& run) {
    if (run.lost.empty()) co_return std::expected<void, SyncError>{};
    auto read = [store = run.context.store, account = run.context.account, lost = run.lost] {
        return store::remote::lost_drafts(store, account, lost);
    };
    auto drafts = co_await run_blocking(std::move(read));
    if (!drafts) co_return std::unexpected(std::move(drafts.error()));
    std::set<std::string> taken;
    for (const auto& draft : *drafts) {
        store::remote::DraftCopySearch search{.draft = draft.draft, .lost = draft.remote_id, .found = {}};
        for (std::size_t at = 0; !search.found && at < run.pending.size(); ++at) {
            for (const auto& envelope : run.pending[at].delta.envelopes) {
                const auto& id = envelope.remote.remote_id;
                if (envelope.size != draft.size || id == draft.remote_id || taken.contains(id)) continue;
                auto mime = co_await run.mail->fetch_mime(envelope.remote);
                if (!mime && mime.error().is<ProviderError::NotFound>()) continue;  // gone meanwhile
                if (!mime) co_return std::unexpected(SyncError(std::move(mime.error())));
                if (contracts::Fingerprint::sha256(*mime) != draft.fingerprint) continue;
                search.found = id;
                taken.insert(id);
                break;
            }
        }
        run.draft_copies.push_back(std::move(search));
    }
    co_return std::expected<void, SyncError>{};
}

}  // namespace quorvane::sync::mail::detail
