// The offline download phase: one batch of an account's uncached bodies, each checked again just before
// it is fetched, fetched and cached while it holds one of the process's two download permits.

#include <quorvane/sync/offline_download.hpp>

#include <quorvane/mime/parse.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/store/account_statistics.hpp>
#include <quorvane/store/body_batches.hpp>
#include <quorvane/store/body_cache.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/mail_download.hpp>
#include <quorvane/store/mobile_cache.hpp>
#include <quorvane/store/remote.hpp>

#include <quorvane/sync/context.hpp>

#include "replay_branches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace quorvane::sync::mail {

namespace {

using store::StoreError;
using store::message_rows::MessageRow;

constexpr std::int64_t seconds_per_day = 86'400;

// What one batch starts from: the account's counts and the rows to download.
struct DownloadBatch {
    std::int64_t known = 0;
    std::int64_t available = 0;
    std::vector<MessageRow> rows;
};

std::expected<DownloadBatch, StoreError> read_batch(const store::Store& store, contracts::LocalId account,
                                                    std::uint32_t size) {
    auto statistics = store::account_statistics::account_statistics(store, account);
    if (!statistics) return std::unexpected(std::move(statistics.error()));
    auto policy = store::mail_download::mail_download_policy(store, account);
    if (!policy) return std::unexpected(std::move(policy.error()));
    DownloadBatch batch{
        .known = statistics->message_count, .available = statistics->cached_messages, .rows = {}};
    if (policy->download_on_open) return batch;
    auto rows = store::message_rows::uncached_messages(store, account, size);
    if (!rows) return std::unexpected(std::move(rows.error()));
    batch.rows = std::move(*rows);
    return batch;
}

// Whether the message may still be downloaded: the policy may have changed, or the user opened it,
// since the batch was listed. A message deleted meanwhile is no longer eligible either.
std::expected<bool, StoreError> still_eligible(const store::Store& store, contracts::LocalId account,
                                               contracts::LocalId message) {
    auto policy = store::mail_download::mail_download_policy(store, account);
    if (!policy) return std::unexpected(std::move(policy.error()));
    auto row = store::message_rows::message_row(store, message);
    if (!row) {
        if (row.error().is<StoreError::NotFound>()) return false;
        return std::unexpected(std::move(row.error()));
    }
    if (policy->download_on_open || row->body_cached) return false;
    if (const auto days = policy->window.days()) {
        // A message received exactly at the cut-off is still inside the window.
        const auto cutoff = rt::default_clock()->now().unix_seconds() - seconds_per_day * *days;
        if (row->received_at.unix_seconds() < cutoff) return false;
    }
    return true;
}

bool lists_attachments(contracts::AccountKind kind) {
    return kind == contracts::AccountKind::ExchangeEws || kind == contracts::AccountKind::MicrosoftGraph ||
           kind == contracts::AccountKind::Gmail;
}

}  // namespace

rt::Semaphore& background_downloads() {
    static rt::Semaphore downloads(2);
    return downloads;
}

DownloadStatus download_progress(std::string_view folder_path, std::int64_t available, std::int64_t known) {
    std::optional<double> fraction;
    if (known > 0) fraction = std::min(1.0, static_cast<double>(available) / static_cast<double>(known));
    return {.message = fmt::format("Downloading {}: {} of {} known messages available offline", folder_path,
                                   available, known),
            .progress = fraction};
}

std::expected<bool, StoreError> cache_body_for_plan(const store::Store& store, const MessageRow& row,
                                                    std::string_view body) {
    auto folder = store::folders::folder(store, row.folder_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto document = store::remote::remote_search_document(store, row.id);
    if (!document) return std::unexpected(std::move(document.error()));
    const contracts::MessageMeta meta{.received_at = row.received_at,
                                      .flags = row.flags,
                                      .keywords = {row.keywords.begin(), row.keywords.end()}};
    const contracts::RemoteRef folder_ref{row.account_id, folder->remote_id, folder->remote_rev};
    // A body that does not read as MIME is still cached, with no body text to search.
    auto parsed = mime::parse(std::as_bytes(std::span(body.data(), body.size())), folder_ref, meta);
    document->body = parsed ? parsed->text : std::string();
    auto settings = store::remote::account_settings(store, row.account_id);
    if (!settings) return std::unexpected(std::move(settings.error()));
    std::optional<std::vector<contracts::AttachmentMeta>> attachments;
    if (parsed && lists_attachments(settings->kind)) attachments = parsed->envelope.attachments;
    return store::remote::cache_message_body_for_plan(store, row.id, row, body, *document, attachments,
                                                      std::nullopt);
}

asio::awaitable<std::expected<std::uint32_t, SyncError>> download_offline(
    store::Store store, std::shared_ptr<contracts::Provider> provider, contracts::LocalId account,
    DownloadReporter report, std::uint32_t batch_size) {
    auto read_policy = [store, account] {
        return store::mail_download::mail_download_policy(store, account);
    };
    auto policy = co_await run_blocking(std::move(read_policy));
    if (!policy) co_return std::unexpected(std::move(policy.error()));
    if (policy->download_on_open) co_return 0u;
    report(DownloadStatus{.message = std::string(downloading_offline), .progress = std::nullopt});

    auto read = [store, account, batch_size] { return read_batch(store, account, batch_size); };
    auto batch = co_await run_blocking(std::move(read));
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    const auto known = batch->known;
    auto available = batch->available;

    for (const auto& row : batch->rows) {
        auto find_folder = [store, folder = row.folder_id] { return store::folders::folder(store, folder); };
        auto folder = co_await run_blocking(std::move(find_folder));
        if (!folder) {
            // The message's folder went while the batch ran: the message went with it.
            if (const auto* gone = folder.error().store_error(); gone && gone->is<StoreError::NotFound>())
                co_return 0u;
            co_return std::unexpected(std::move(folder.error()));
        }
        const auto path = folder->full_path;
        report(download_progress(path, available, known));

        auto permit = co_await background_downloads().acquire();
        if (!permit) co_return std::unexpected(SyncError::worker_stopped());
        auto check = [store, account, message = row.id] { return still_eligible(store, account, message); };
        auto eligible = co_await run_blocking(std::move(check));
        if (!eligible) co_return std::unexpected(std::move(eligible.error()));
        if (!*eligible) co_return 0u;

        auto view = outbound::detail::mail_view(provider);
        if (!view) co_return std::unexpected(std::move(view.error()));
        auto mail = std::move(*view);
        contracts::RemoteRef reference{row.account_id, row.remote_id, row.remote_rev};
        auto body = co_await mail->fetch_mime(std::move(reference));
        if (!body) co_return std::unexpected(SyncError(std::move(body.error())));
        if (body->size() > max_offline_body)
            co_return std::unexpected(SyncError(contracts::ProviderError::too_large(max_offline_body)));
        const auto length = body->size();

        // The permit goes with the caching step, before its answer is looked at.
        auto cache = [store, row, body = std::move(*body), held = std::move(*permit)]() mutable {
            auto cached = cache_body_for_plan(store, row, body);
            held.release();
            return cached;
        };
        auto cached = co_await rt::blocking(std::move(cache));
        if (!cached) co_return std::unexpected(SyncError::worker_stopped());
        if (!*cached) {
            const auto& error = cached->error();
            // Deleted while its body was on the way: no longer eligible, the batch ends quietly.
            if (error.is<StoreError::NotFound>()) co_return 0u;
            if (!error.is<StoreError::CacheLimit>()) co_return std::unexpected(SyncError(error));
            // Too large for what is left of the budget: listed again once that much is free.
            auto defer = [store, message = row.id, length] {
                return store::mobile_cache::defer_mobile_body(store, message, length);
            };
            auto deferred = co_await run_blocking(std::move(defer));
            if (!deferred) co_return std::unexpected(std::move(deferred.error()));
            co_return 0u;
        }
        if (**cached) ++available;
        report(download_progress(path, available, known));
    }
    co_return static_cast<std::uint32_t>(batch->rows.size());
}

}  // namespace quorvane::sync::mail
