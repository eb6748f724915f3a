#include "quorvane/sync/mail_headers.hpp"

#include "header_run.hpp"
#include "replay_branches.hpp"

#include <quorvane/store/remote_folders.hpp>
#include <quorvane/sync/offline_download.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace quorvane::sync::mail {

namespace {

using detail::HeaderRun;
using store::folders::Folder;
using store::remote::FolderDelta;

store::remote::FolderDelta delta_of(contracts::MailSyncBatch batch) {
    return FolderDelta{.envelopes = std::move(batch.envelopes),
                       .flag_updates = std::move(batch.flag_updates),
                       .removed = std::move(batch.removed),
                       .sync_token = std::move(batch.checkpoint)};
}

struct FolderChanges {
    contracts::MailSyncBatch batch;
    bool complete = false;  // a listing of the whole folder, made without a token
};

// The folder's changes since its token. A token the server no longer accepts is answered with Conflict;
// the folder is then listed once more in full, and that answer counts whatever it is.
asio::awaitable<std::expected<FolderChanges, SyncError>> fetch_folder_changes(
    std::shared_ptr<contracts::MailProvider> mail, contracts::RemoteRef folder,
    std::optional<std::string> token) {
    const bool had_token = token.has_value();
    // Header synchronisation covers all of an account's mail, whatever window its settings hold.
    const contracts::SyncWindow all_mail = contracts::SyncWindow::All{};
    auto changes = co_await mail->sync_folder(folder, std::move(token), all_mail);
    if (!changes && had_token && changes.error().is<contracts::ProviderError::Conflict>()) {
        auto again = co_await mail->sync_folder(std::move(folder), std::nullopt, all_mail);
        if (!again) co_return std::unexpected(SyncError(std::move(again.error())));
        co_return FolderChanges{.batch = std::move(*again), .complete = true};
    }
    if (!changes) co_return std::unexpected(SyncError(std::move(changes.error())));
    co_return FolderChanges{.batch = std::move(*changes), .complete = !had_token};
}

// A folder that the server says does not exist (any more): it was deleted after the listing.
bool folder_gone(const SyncError& error) {
    const auto* provider = error.provider_error();
    return provider != nullptr && provider->is<contracts::ProviderError::NotFound>();
}

// A complete listing knows nothing of removals: whatever the store held in the folder and the listing
// lacks has left it.
void derive_removals(const std::vector<store::sync::SyncMembership>& snapshot, const Folder& folder,
                     FolderDelta& delta) {
    std::set<std::string_view> listed;
    for (const auto& envelope : delta.envelopes)
        listed.insert(envelope.remote.remote_id);
    delta.removed.clear();
    for (const auto& membership : snapshot) {
        if (membership.folder_id == folder.id && !listed.contains(membership.remote_id))
            delta.removed.push_back(membership.remote_id);
    }
}

// One folder's turn of the loop: its changes fetched, its removals settled, then committed at once or
// held back for reconciliation.
asio::awaitable<std::expected<void, SyncError>> process_folder(HeaderRun& run, Folder folder) {
    bool listed = run.listed.contains(folder.remote_id);
    FolderDelta delta;
    bool complete = true;
    if (listed) {
        contracts::RemoteRef reference{run.context.account, folder.remote_id, folder.remote_rev};
        auto changes = co_await fetch_folder_changes(run.mail, std::move(reference), folder.sync_token);
        if (!changes && !folder_gone(changes.error())) co_return std::unexpected(std::move(changes.error()));
        if (changes) {
            complete = changes->complete;
            delta = delta_of(std::move(changes->batch));
        } else {
            // Deleted since the listing: the folder and its messages are handled as for a folder the
            // server no longer lists, so that the run goes on and the folder is pruned with it.
            run.listed.erase(folder.remote_id);
            listed = false;
        }
    }
    if (!listed) {
        delta.sync_token = folder.sync_token.value_or(std::string());
    }
    // Providers that cannot compare a folder listing with the store (Gmail labels, POP3) get no derived
    // removals for listed folders; a folder the server no longer lists always does, so that its messages
    // are located elsewhere or confirmed deleted before it is pruned.
    if (complete && (!listed || run.mail->migration_by_folder())) {
        auto loaded = co_await detail::load_snapshot(run);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        derive_removals(*run.snapshot, folder, delta);
    }

    if (!delta.removed.empty()) {
        run.pending.push_back(
            PendingFolder{.folder = std::move(folder), .delta = std::move(delta), .applied = false});
        co_return std::expected<void, SyncError>{};
    }
    FolderDelta commit;
    if (delta.envelopes.size() + delta.flag_updates.size() > staging_threshold) {
        auto staged = co_await detail::stage_delta(run, folder, delta);
        if (!staged) co_return std::unexpected(std::move(staged.error()));
        commit.sync_token = delta.sync_token;  // everything else is in the store already
    } else {
        commit = delta;
    }
    std::vector<store::remote::FolderDeltaEntry> entries;
    entries.push_back(store::remote::FolderDeltaEntry{
        .delta = std::move(commit), .folder_id = folder.id, .base_token = folder.sync_token});
    auto applied = co_await detail::apply_entries(run, std::move(entries), true, false);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    folder.sync_token = delta.sync_token;
    run.pending.push_back(
        PendingFolder{.folder = std::move(folder), .delta = std::move(delta), .applied = true});
    co_return std::expected<void, SyncError>{};
}

// The deferred folders in one transaction, then the folders the server no longer lists pruned.
asio::awaitable<std::expected<void, SyncError>> save_final_batch(HeaderRun& run) {
    std::vector<store::remote::FolderDeltaEntry> entries;
    for (const auto& pending : run.pending) {
        if (pending.applied) continue;
        entries.push_back(store::remote::FolderDeltaEntry{
            .delta = pending.delta, .folder_id = pending.folder.id, .base_token = pending.folder.sync_token});
    }
    std::vector<std::string> listed(run.listed.begin(), run.listed.end());
    auto step = [store = run.context.store, account = run.context.account, entries = std::move(entries),
                 listed = std::move(listed), copies = run.draft_copies](store::outbound::OutboundLease&) {
        auto applied =
            store::remote::apply_server_delta(store, account, entries, true, std::nullopt, false, copies);
        if (!applied) return applied;
        return store::sync::prune_remote_folders(store, account, listed);
    };
    co_return co_await outbound::detail::run_lease_step(run.lease, std::move(step));
}

asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>> run_headers(HeaderRun& run) {
    run.report(actor::FindingFolders{});
    auto prepared = co_await detail::prepare_headers(run.context);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    run.lease = std::move(prepared->lease);

    if (run.context.provider->kind() != prepared->kind)
        co_return std::unexpected(
            SyncError(contracts::ProviderError::invalid(std::string(provider_does_not_match))));
    auto view = outbound::detail::mail_view(run.context.provider);
    if (!view) co_return std::unexpected(std::move(view.error()));
    run.mail = std::move(*view);

    auto folders = co_await run.mail->list_folders();
    if (!folders) co_return std::unexpected(SyncError(std::move(folders.error())));
    for (const auto& folder : *folders)
        run.listed.insert(folder.remote.remote_id);
    auto upsert = [store = run.context.store, account = run.context.account,
                   listed = std::move(*folders)](store::outbound::OutboundLease&) {
        return store::remote::upsert_remote_folders(store, account, listed);
    };
    auto rows = co_await outbound::detail::run_lease_step(run.lease, std::move(upsert));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // Inbox rows first; every other row keeps the store's order.
    std::ranges::stable_partition(*rows,
                                  [](const Folder& row) { return row.role == contracts::FolderRole::Inbox; });

    auto preview = co_await detail::inbox_preview(run, *rows);
    if (!preview) co_return std::unexpected(std::move(preview.error()));

    const auto total = rows->size();
    run.pending.reserve(total);
    run.report(actor::Folders{.path = std::nullopt, .done = 0, .total = total});
    for (auto& row : *rows) {
        auto ready = co_await detail::check_ready_work(run.context);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
        run.report(actor::Folders{.path = row.full_path, .done = run.pending.size(), .total = total});
        auto processed = co_await process_folder(run, std::move(row));
        if (!processed) co_return std::unexpected(std::move(processed.error()));
        run.report(actor::Folders{.path = std::nullopt, .done = run.pending.size(), .total = total});
    }

    run.report(actor::CheckingRemovals{});
    const bool lost_messages = std::ranges::any_of(
        run.pending, [](const PendingFolder& pending) { return !pending.delta.removed.empty(); });
    if (lost_messages) {
        auto reconciled = co_await detail::reconcile(run);
        if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
        auto found = co_await detail::find_draft_copies(run);
        if (!found) co_return std::unexpected(std::move(found.error()));
    }

    std::vector<contracts::RemoteRef> result;
    for (const auto& pending : run.pending) {
        if (run.listed.contains(pending.folder.remote_id))
            result.push_back(contracts::RemoteRef{run.context.account, pending.folder.remote_id,
                                                  pending.folder.remote_rev});
    }
    run.report(actor::Saving{});
    auto saved = co_await save_final_batch(run);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return result;
}

}  // namespace

namespace detail {

asio::awaitable<std::expected<void, SyncError>> load_snapshot(HeaderRun& run) {
    if (run.snapshot) co_return std::expected<void, SyncError>{};
    auto step = [store = run.context.store, account = run.context.account] {
        return store::sync::sync_memberships(store, account);
    };
    auto loaded = co_await run_blocking(std::move(step));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    run.snapshot = std::move(*loaded);
    co_return std::expected<void, SyncError>{};
}

}  // namespace detail

asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>> sync_headers_with_progress(
    SyncContext context, HeaderReporter report) {
    HeaderRun run{.context = std::move(context), .report = std::move(report)};
    // The lease goes with `run` on every way out, once the last blocking step holding it has ended.
    co_return co_await run_headers(run);
}

asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>> headers_phase(
    SyncContext context, std::shared_ptr<actor::StatusSender> sender) {
    HeaderReporter report = [sender](const actor::HeaderProgress& progress) {
        actor::header_progress(*sender, progress);
    };
    co_return co_await sync_headers_with_progress(std::move(context), std::move(report));
}

asio::awaitable<std::expected<std::uint64_t, SyncError>> download_phase(
    SyncContext context, std::shared_ptr<actor::StatusSender> sender, std::uint64_t batch_size) {
    DownloadReporter report = [sender](DownloadStatus status) {
        sender->send_modify([&](actor::SyncStatus& value) {
            value.state = actor::SyncState::syncing;
            value.detail = std::move(status.message);
            value.progress = status.progress;
        });
    };
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch_size, download_batch_size));
    auto downloaded = co_await download_offline(std::move(context.store), std::move(context.provider),
                                                context.account, std::move(report), size);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    co_return std::uint64_t{*downloaded};
}

}  // namespace quorvane::sync::mail
