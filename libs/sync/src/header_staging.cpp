// When a mail header run may start and how it writes large deltas: the preparation step that takes the
// lease, the ready-work check before every folder, the Inbox preview of a new account, and staged
// batches of 200 entries.

#include "header_run.hpp"

#include <quorvane/store/mail_download.hpp>
#include <quorvane/store/remote.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::sync::mail::detail {

namespace {

using store::StoreError;

StoreError account_busy() {
    return StoreError(StoreError::Busy{});
}

// Local changes ready for replay, then (only when there are none) copy or move jobs of the account.
std::expected<bool, StoreError> local_work_ready(const store::Store& store, contracts::LocalId account) {
    auto outbound = store::sync::has_ready_outbound_work(store, account);
    if (!outbound || *outbound) return outbound;
    return store::sync::has_ready_transfer_work(store, account);
}

std::expected<Prepared, SyncError> prepare_step(const store::Store& store, contracts::LocalId account) {
    auto lease = store::outbound::try_outbound_lease(store, account);
    if (!lease) return std::unexpected(SyncError(std::move(lease.error())));
    // Every return below that is not the last lets the lease go with this local.
    auto held = std::make_shared<store::outbound::OutboundLease>(std::move(*lease));
    auto settings = store::remote::account_settings(store, account);
    if (!settings) return std::unexpected(SyncError(std::move(settings.error())));
    if (settings->kind == contracts::AccountKind::Local)
        return std::unexpected(
            SyncError(contracts::ProviderError::unsupported(std::string(no_local_folders_sync))));
    auto ready = local_work_ready(store, account);
    if (!ready) return std::unexpected(SyncError(std::move(ready.error())));
    if (*ready) return std::unexpected(SyncError(account_busy()));
    auto armed = store::mail_download::prepare_all_headers(store, account);
    if (!armed) return std::unexpected(SyncError(std::move(armed.error())));
    return Prepared{.lease = std::move(held), .kind = settings->kind};
}

}  // namespace

asio::awaitable<std::expected<Prepared, SyncError>> prepare_headers(SyncContext context) {
    auto step = [store = context.store, account = context.account] { return prepare_step(store, account); };
    co_return co_await run_blocking(std::move(step));
}

asio::awaitable<std::expected<void, SyncError>> check_ready_work(SyncContext context) {
    auto step = [store = context.store, account = context.account] {
        return local_work_ready(store, account);
    };
    auto ready = co_await run_blocking(std::move(step));
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    if (*ready) co_return std::unexpected(SyncError(account_busy()));
    co_return std::expected<void, SyncError>{};
}

asio::awaitable<std::expected<void, SyncError>> apply_entries(
    HeaderRun& run, std::vector<store::remote::FolderDeltaEntry> entries, bool inbound, bool staging) {
    auto step = [store = run.context.store, account = run.context.account, entries = std::move(entries),
                 inbound, staging](store::outbound::OutboundLease&) {
        return store::remote::apply_server_delta(store, account, entries, inbound, std::nullopt, staging);
    };
    co_return co_await outbound::detail::run_lease_step(run.lease, std::move(step));
}

asio::awaitable<std::expected<void, SyncError>> inbox_preview(
    HeaderRun& run, const std::vector<store::folders::Folder>& rows) {
    const auto candidate = std::ranges::find_if(rows, [](const store::folders::Folder& row) {
        return row.role == contracts::FolderRole::Inbox && !row.sync_token;
    });
    if (candidate == rows.end()) co_return std::expected<void, SyncError>{};
    const auto inbox = *candidate;

    auto check = [store = run.context.store, account = run.context.account] {
        return store::remote::needs_inbox_preview(store, account);
    };
    auto needed = co_await run_blocking(std::move(check));
    if (!needed) co_return std::unexpected(std::move(needed.error()));
    if (!*needed) co_return std::expected<void, SyncError>{};

    run.report(actor::LoadingRecent{.path = inbox.full_path});
    contracts::RemoteRef folder{run.context.account, inbox.remote_id, inbox.remote_rev};
    const contracts::SyncWindow all_mail = contracts::SyncWindow::All{};
    auto recent = co_await run.mail->recent_envelopes(std::move(folder), preview_size, all_mail);
    if (!recent) {
        // Most providers have no recent-envelope listing: the folder loop downloads the Inbox anyway.
        if (recent.error().is<contracts::ProviderError::Unsupported>())
            co_return std::expected<void, SyncError>{};
        co_return std::unexpected(SyncError(std::move(recent.error())));
    }
    auto seed = [store = run.context.store, folder = inbox.id,
                 envelopes = std::move(*recent)](store::outbound::OutboundLease&) {
        return store::remote::seed_inbox_envelopes(store, folder, envelopes);
    };
    co_return co_await outbound::detail::run_lease_step(run.lease, std::move(seed));
}

asio::awaitable<std::expected<void, SyncError>> stage_delta(HeaderRun& run,
                                                            const store::folders::Folder& folder,
                                                            const store::remote::FolderDelta& delta) {
    // Envelopes first, then flag updates, each list in its own order; every batch carries the new token
    // only because a delta must have one: a staged apply leaves the folder's token as it was.
    std::vector<store::remote::FolderDelta> batches;
    for (std::size_t at = 0; at < delta.envelopes.size(); at += staging_chunk) {
        auto& batch = batches.emplace_back();
        batch.envelopes = slice_from(delta.envelopes, at, staging_chunk);
    }
    for (std::size_t at = 0; at < delta.flag_updates.size(); at += staging_chunk) {
        auto& batch = batches.emplace_back();
        batch.flag_updates = slice_from(delta.flag_updates, at, staging_chunk);
    }
    for (auto& batch : batches) {
        batch.sync_token = delta.sync_token;
        std::vector<store::remote::FolderDeltaEntry> entries;
        entries.push_back(store::remote::FolderDeltaEntry{
            .delta = std::move(batch), .folder_id = folder.id, .base_token = folder.sync_token});
        auto applied = co_await apply_entries(run, std::move(entries), false, true);
        if (!applied) co_return std::unexpected(std::move(applied.error()));
    }
    co_return std::expected<void, SyncError>{};
}

}  // namespace quorvane::sync::mail::detail
