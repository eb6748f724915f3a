#include "quorvane/transfer/item.hpp"

#include <quorvane/mime/parse.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/body_cache.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/jobs.hpp>
#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/transfer_projection.hpp>

#include "pool.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quorvane::transfer {

namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using contracts::SharedBytes;
using store::transfers::TransferItem;
using store::transfers::TransferItemStep;
using Step = TransferItemStep;

bool same_identity(const RemoteRef& a, const RemoteRef& b) {
    return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

ProviderError no_mail_view() {
    return ProviderError::unsupported(std::string(mail_transfer_feature));
}

asio::awaitable<Result<SharedBytes>> read_blob(store::Store store, contracts::Fingerprint address) {
    auto read = [store, address] { return store::blobs::read_blob_bounded(store, address, mime_limit); };
    auto bytes = co_await detail::on_pool(std::move(read));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return SharedBytes(std::move(*bytes));
}

asio::awaitable<Result<store::folders::Folder>> local_folder(store::Store store, contracts::LocalId id) {
    auto read = [store, id] { return store::folders::folder(store, id); };
    co_return co_await detail::on_pool(std::move(read));
}

// The body of a source message that was exported for staging, kept for the local message so that its
// local copy holds the whole message. The store refuses it when the local row no longer has the
// planned identity.
asio::awaitable<Result<void>> cache_source_body(store::Store store, TransferItem item, SharedBytes mime) {
    auto folder = co_await local_folder(store, item.source.folder_id);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    const RemoteRef folder_ref{item.source.remote.account_id, folder->remote_id, folder->remote_rev};
    auto parsed = co_await parse_message(folder_ref, item.source.meta, mime);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    auto cache = [store, message = item.source.id, remote = item.source.remote, mime,
                  search = std::move(parsed->search)]() -> std::expected<void, store::StoreError> {
        auto row = store::message_rows::message_row(store, message);
        if (!row) return std::unexpected(std::move(row.error()));
        row->remote_id = remote.remote_id;
        row->remote_rev = remote.remote_rev;
        auto cached = store::remote::cache_message_body_for_plan(store, message, *row, mime.view(), search,
                                                                 std::nullopt, std::nullopt);
        if (!cached) return std::unexpected(std::move(cached.error()));
        return {};
    };
    co_return co_await detail::on_pool(std::move(cache));
}

asio::awaitable<Result<void>> stage(store::Store store, contracts::LocalId job, TransferItem item,
                                    contracts::MailProvider* source) {
    SharedBytes mime;
    if (item.source.cached) {
        auto cached = co_await read_blob(store, *item.source.cached);
        if (!cached) co_return std::unexpected(std::move(cached.error()));
        mime = std::move(*cached);
    } else {
        auto exported = co_await source->export_mime(item.source.remote);
        if (!exported) co_return std::unexpected(TransferError(std::move(exported.error())));
        mime = SharedBytes(std::move(exported->mime));
    }
    if (mime.size() > mime_limit)
        co_return std::unexpected(TransferError(ProviderError::too_large(mime_limit)));
    auto write = [store, job, seq = item.seq, mime] {
        return store::transfers::stage_transfer_item(store, job, seq, mime.view());
    };
    auto staged = co_await detail::on_pool(std::move(write));
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    if (!item.source.cached) {
        auto cached = co_await cache_source_body(store, std::move(item), std::move(mime));
        if (!cached) co_return std::unexpected(std::move(cached.error()));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> import(store::Store store, contracts::LocalId job, TransferItem item,
                                     std::shared_ptr<contracts::Provider> source,
                                     std::shared_ptr<contracts::Provider> destination, RemoteRef folder,
                                     bool move) {
    if (!item.fingerprint) co_return std::unexpected(invalid(std::string(missing_staged_mime)));
    auto mime = co_await read_blob(store, *item.fingerprint);
    if (!mime) co_return std::unexpected(std::move(mime.error()));
    std::optional<RemoteRef> receipt;
    const bool graph_move = move && source->kind() == contracts::AccountKind::MicrosoftGraph &&
                            destination->kind() == contracts::AccountKind::MicrosoftGraph &&
                            item.source.remote.account_id == folder.account_id;
    if (graph_move) {
        std::vector<RemoteRef> moving{item.source.remote};
        auto moved = co_await destination->mail()->move_messages(std::move(moving), folder);
        if (!moved) co_return std::unexpected(TransferError(std::move(moved.error())));
        if (moved->size() != 1 || (*moved)[0].account_id != folder.account_id ||
            (*moved)[0].remote_id != item.source.remote.remote_id)
            co_return std::unexpected(invalid(std::string(microsoft_identity_changed)));
        receipt = std::move((*moved)[0]);
    } else {
        contracts::MimeImport request{
            .meta = item.source.meta, .mime = std::move(*mime), .fingerprint = *item.fingerprint};
        auto imported = co_await destination->mail()->import_mime(folder, std::move(request));
        if (!imported) co_return std::unexpected(TransferError(std::move(imported.error())));
        receipt = std::move(imported->target);
    }
    co_return co_await checkpoint(store, job, item.seq, Step::staged, Step::imported, std::move(receipt));
}

// Reads the destination copy back and proves it is the staged message, then shows it in the local store.
asio::awaitable<Result<void>> verify(store::Store store, contracts::LocalId job, TransferItem item,
                                     std::shared_ptr<contracts::Provider> destination, RemoteRef folder) {
    if (!item.target) co_return std::unexpected(invalid(std::string(missing_receipt)));
    if (!item.fingerprint) co_return std::unexpected(invalid(std::string(missing_staged_mime)));
    const RemoteRef receipt = *item.target;
    std::vector<std::string> ids{receipt.remote_id};
    auto envelopes = co_await destination->mail()->fetch_envelopes(folder, std::move(ids));
    if (!envelopes) co_return std::unexpected(TransferError(std::move(envelopes.error())));
    if (envelopes->size() != 1) co_return std::unexpected(TransferError(ProviderError::not_found()));
    auto envelope = std::move(envelopes->front());
    if (!same_identity(envelope.remote, receipt) || !same_identity(envelope.folder, folder))
        co_return std::unexpected(invalid(std::string(ownership_mismatch)));
    auto exported = co_await destination->mail()->export_mime(receipt);
    if (!exported) co_return std::unexpected(TransferError(std::move(exported.error())));
    if (exported->mime.size() > mime_limit)
        co_return std::unexpected(invalid(std::string(destination_size_mismatch)));
    const auto kind = destination->kind();
    if (kind != contracts::AccountKind::ExchangeEws && kind != contracts::AccountKind::MicrosoftGraph) {
        if (exported->mime.size() != envelope.size)
            co_return std::unexpected(invalid(std::string(destination_size_mismatch)));
    }
    envelope.size = exported->mime.size();
    const SharedBytes mime(std::move(exported->mime));
    auto parsed = co_await parse_message(folder, meta(envelope), mime);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (parsed->message.fingerprint != *item.fingerprint)
        co_return std::unexpected(invalid(std::string(destination_fingerprint_mismatch)));
    auto project = [store, job, seq = item.seq, mime, envelope = std::move(envelope),
                    search = std::move(parsed->search), staged_meta = item.source.meta,
                    fingerprint = *item.fingerprint]() -> std::expected<void, store::StoreError> {
        const store::transfer_projection::StagedMessage staged{
            .meta = staged_meta, .mime = std::string(mime.view()), .fingerprint = fingerprint};
        auto projected =
            store::transfer_projection::project_transfer_target(store, job, seq, staged, envelope, search);
        if (!projected) return std::unexpected(std::move(projected.error()));
        return {};
    };
    auto projected = co_await detail::on_pool(std::move(project));
    if (!projected) co_return std::unexpected(std::move(projected.error()));
    if (item.step == Step::imported)
        co_return co_await checkpoint(store, job, item.seq, Step::imported, Step::verified, std::nullopt);
    co_return Result<void>{};
}

// Removes the source of a verified move. Answers false when the job stopped before the removal.
asio::awaitable<Result<bool>> remove_source(store::Store store, contracts::LocalId job, TransferItem item,
                                            std::shared_ptr<contracts::Provider> source, RemoteRef folder) {
    if (!item.target) co_return std::unexpected(invalid(std::string(missing_receipt)));
    if (!item.fingerprint) co_return std::unexpected(invalid(std::string(missing_staged_mime)));
    const RemoteRef receipt = *item.target;
    const bool same = same_identity(receipt, item.source.remote);
    std::optional<ParsedCopy> reread;
    auto exported = co_await source->mail()->export_mime(item.source.remote);
    if (!exported) {
        const bool gone = exported.error().is<ProviderError::NotFound>() && !same;
        if (!gone) co_return std::unexpected(TransferError(std::move(exported.error())));
    } else {
        auto parsed =
            co_await parse_message(folder, item.source.meta, SharedBytes(std::move(exported->mime)));
        if (!parsed) co_return std::unexpected(std::move(parsed.error()));
        if (parsed->message.fingerprint != *item.fingerprint)
            co_return std::unexpected(TransferError(ProviderError::conflict()));
        reread = std::move(*parsed);
    }
    auto active = co_await job_active(store, job);
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active) co_return false;

    if (same) {
        auto local = co_await local_folder(store, item.source.folder_id);
        if (!local) co_return std::unexpected(std::move(local.error()));
        const RemoteRef from{item.source.remote.account_id, local->remote_id, local->remote_rev};
        std::vector<RemoteRef> moving{item.source.remote};
        auto moved = co_await source->mail()->move_messages_from(std::move(moving), from, folder);
        if (!moved) co_return std::unexpected(TransferError(std::move(moved.error())));
        if (moved->size() != 1 || !same_identity((*moved)[0], receipt))
            co_return std::unexpected(invalid(std::string(unexpected_move_identity)));
    } else if (source->kind() == contracts::AccountKind::Local) {
        if (reread) {
            auto remove = [store, job, seq = item.seq, search = std::move(reread->search)] {
                return store::messages::delete_verified_transfer_source(store, job, seq, search);
            };
            auto removed = co_await detail::on_pool(std::move(remove));
            if (!removed) co_return std::unexpected(std::move(removed.error()));
        }
    } else {
        auto cleaned = co_await source->mail()->cleanup_transferred(item.source.remote);
        if (!cleaned && !cleaned.error().is<ProviderError::NotFound>())
            co_return std::unexpected(TransferError(std::move(cleaned.error())));
    }
    auto recorded =
        co_await checkpoint(store, job, item.seq, Step::verified, Step::source_deleted, std::nullopt);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return true;
}

asio::awaitable<Result<void>> complete(store::Store store, contracts::LocalId job, std::uint32_t seq) {
    auto cleanup = [store, job, seq] {
        return store::transfer_projection::project_transfer_cleanup(store, job, seq);
    };
    auto cleaned = co_await detail::on_pool(std::move(cleanup));
    if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
    co_return co_await checkpoint(store, job, seq, Step::source_deleted, Step::done, std::nullopt);
}

}  // namespace

contracts::MessageMeta meta(const contracts::RemoteEnvelope& envelope) {
    return contracts::MessageMeta{
        .received_at = envelope.received_at, .flags = envelope.flags, .keywords = envelope.keywords};
}

asio::awaitable<Result<ParsedCopy>> parse_message(RemoteRef folder, contracts::MessageMeta meta,
                                                  SharedBytes mime) {
    if (mime.size() > mime_limit)
        co_return std::unexpected(TransferError(ProviderError::too_large(mime_limit)));
    auto work = [folder = std::move(folder), meta = std::move(meta),
                 mime = std::move(mime)]() mutable -> std::expected<ParsedCopy, ProviderError> {
        auto parsed = mime::parse(mime.span(), folder, meta);
        mime = SharedBytes();
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        auto search = store::records::SearchDocument::from_envelope(parsed->envelope, parsed->text);
        return ParsedCopy{.message = std::move(*parsed), .search = std::move(search)};
    };
    co_return co_await detail::on_pool(std::move(work));
}

asio::awaitable<Result<void>> checkpoint(store::Store store, contracts::LocalId job, std::uint32_t seq,
                                         Step from, Step to, std::optional<RemoteRef> receipt) {
    auto write = [store, job, seq, from, to, receipt = std::move(receipt)] {
        return store::transfers::checkpoint_transfer_item(store, job, seq, from, to, receipt);
    };
    co_return co_await detail::on_pool(std::move(write));
}

asio::awaitable<Result<TransferItem>> load_item(store::Store store, contracts::LocalId job,
                                                std::uint32_t seq) {
    auto read = [store, job] { return store::transfers::transfer_items(store, job); };
    auto items = co_await detail::on_pool(std::move(read));
    if (!items) co_return std::unexpected(std::move(items.error()));
    for (auto& item : *items) {
        if (item.seq == seq) co_return std::move(item);
    }
    co_return std::unexpected(TransferError(store::StoreError::not_found()));
}

asio::awaitable<Result<bool>> settle(store::Store store, contracts::LocalId job) {
    auto read = [store, job] { return store::transfers::transfer_items(store, job); };
    auto items = co_await detail::on_pool(std::move(read));
    if (!items) co_return std::unexpected(std::move(items.error()));
    bool unsettled = false;
    for (const auto& item : *items) {
        if (item.failed || item.skipped || item.step == Step::done) continue;
        if (item.step != Step::source_deleted) {
            unsettled = true;
            continue;
        }
        auto completed = co_await complete(store, job, item.seq);
        if (!completed) co_return std::unexpected(std::move(completed.error()));
    }
    auto read_job = [store, job] { return store::records::job(store, job); };
    auto stored = co_await detail::on_pool(std::move(read_job));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    using store::records::JobState;
    switch (stored->state) {
        case JobState::cancelled: {
            auto close = [store, job] { return store::transfers::settle_cancelled_transfer(store, job); };
            auto closed = co_await detail::on_pool(std::move(close));
            if (!closed) co_return std::unexpected(std::move(closed.error()));
            co_return true;
        }
        case JobState::paused:
        case JobState::failed:
        case JobState::done:
            co_return true;
        case JobState::queued:
        case JobState::running:
            break;
    }
    if (unsettled) co_return false;
    auto finish = [store, job] { return store::transfers::finish_transfer_run(store, job); };
    auto finished = co_await detail::on_pool(std::move(finish));
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    co_return true;
}

asio::awaitable<Result<bool>> job_active(store::Store store, contracts::LocalId job) {
    auto read = [store, job] { return store::records::job(store, job); };
    auto stored = co_await detail::on_pool(std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    using store::records::JobState;
    if (stored->state == JobState::cancelled) {
        auto settled = co_await settle(store, job);
        if (!settled) co_return std::unexpected(std::move(settled.error()));
        co_return false;
    }
    co_return stored->state == JobState::queued || stored->state == JobState::running;
}

asio::awaitable<Result<void>> transfer_item(store::Store store, contracts::LocalId job, TransferItem item,
                                            std::shared_ptr<contracts::Provider> source,
                                            std::shared_ptr<contracts::Provider> destination,
                                            RemoteRef destination_folder, bool move) {
    if (!source->mail() || !destination->mail()) co_return std::unexpected(TransferError(no_mail_view()));

    if (item.step == Step::pending) {
        auto staged = co_await stage(store, job, item, source->mail());
        if (!staged) co_return std::unexpected(std::move(staged.error()));
        auto reloaded = co_await load_item(store, job, item.seq);
        if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
        item = std::move(*reloaded);
    }
    // The job-state check before each later step: a paused or cancelled job stops here, its item at the
    // step last recorded.
    for (;;) {
        if (item.failed || item.skipped || item.step == Step::done) co_return Result<void>{};
        auto active = co_await job_active(store, job);
        if (!active) co_return std::unexpected(std::move(active.error()));
        if (!*active) co_return Result<void>{};
        switch (item.step) {
            case Step::staged: {
                auto imported =
                    co_await import(store, job, item, source, destination, destination_folder, move);
                if (!imported) co_return std::unexpected(std::move(imported.error()));
                break;
            }
            case Step::imported:
            case Step::verified: {
                auto verified = co_await verify(store, job, item, destination, destination_folder);
                if (!verified) co_return std::unexpected(std::move(verified.error()));
                auto again = co_await job_active(store, job);
                if (!again) co_return std::unexpected(std::move(again.error()));
                if (!*again) co_return Result<void>{};
                if (!move)
                    co_return co_await checkpoint(store, job, item.seq, Step::verified, Step::done,
                                                  std::nullopt);
                auto reread = co_await load_item(store, job, item.seq);
                if (!reread) co_return std::unexpected(std::move(reread.error()));
                auto removed =
                    co_await remove_source(store, job, std::move(*reread), source, destination_folder);
                if (!removed) co_return std::unexpected(std::move(removed.error()));
                if (!*removed) co_return Result<void>{};
                // Completion follows the removal at once: no state check between the two.
                co_return co_await complete(store, job, item.seq);
            }
            case Step::source_deleted:
                co_return co_await complete(store, job, item.seq);
            case Step::pending:
            case Step::done:
                co_return Result<void>{};
        }
        auto reloaded = co_await load_item(store, job, item.seq);
        if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
        item = std::move(*reloaded);
    }
}

}  // namespace quorvane::transfer
