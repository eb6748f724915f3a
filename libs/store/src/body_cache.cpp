#include <quorvane/store/body_cache.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/content_cache.hpp>
#include <quorvane/store/content_cache_staging.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>

#include <optional>
#include <string>
#include <utility>

namespace quorvane::store::remote {

namespace {

constexpr std::string_view blob_counted_sql = "SELECT EXISTS(SELECT 1 FROM mobile_cache_blobs WHERE hash=?1)";
constexpr std::string_view planned_message_sql = "SELECT * FROM messages WHERE id=?1";
constexpr std::string_view listed_size_differs_sql =
    "SELECT kind IN ('ews','gmail','graph') FROM accounts WHERE id=?1";
constexpr std::string_view cached_blob_sql = "SELECT blob_hash FROM messages WHERE id=?1";
constexpr std::string_view refresh_attachments_sql =
    "UPDATE messages SET attachments_json=?2,has_attachments=?3 WHERE id=?1";
constexpr std::string_view attach_body_sql =
    "UPDATE messages SET "
    "blob_hash=?2,fingerprint=?2,body_cached=1,sidecar_json=?3,size=?4,os_index_state='stale',"
    "os_index_at=NULL WHERE id=?1";
constexpr std::string_view record_access_sql =
    "INSERT INTO content_access VALUES(?1,unixepoch()) ON CONFLICT(message_id) DO UPDATE SET "
    "used_at=excluded.used_at";

// Step 6 of staging: a blob not yet counted must fit in what is left of the budget.
std::expected<void, StoreError> check_room(sqlite::Connection& connection, const contracts::Fingerprint& hash,
                                           std::uint64_t size, std::int64_t budget) {
    auto counted = statements::query_row<bool>(connection, blob_counted_sql, hash);
    if (!counted) return std::unexpected(StoreError(std::move(counted.error())));
    if (std::get<0>(*counted)) return {};
    auto used = content_cache::content_usage_bytes(connection);
    if (!used) return std::unexpected(std::move(used.error()));
    const std::uint64_t limit = budget < 0 ? 0 : static_cast<std::uint64_t>(budget);
    const std::uint64_t in_use = *used < 0 ? 0 : static_cast<std::uint64_t>(*used);
    const std::uint64_t room = in_use > limit ? 0 : limit - in_use;
    if (size > room) return std::unexpected(StoreError::CacheLimit{limit});
    return {};
}

std::expected<std::string, StoreError> stage_body(const Store& store, const contracts::Fingerprint& hash,
                                                  std::uint64_t size) {
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto transaction = sqlite::Transaction::begin_immediate(**connection);
    if (!transaction) return std::unexpected(StoreError(std::move(transaction.error())));
    auto budget = content_cache::cache_budget_bytes(**connection);
    if (!budget) return std::unexpected(std::move(budget.error()));
    if (*budget) {
        if (auto fits = check_room(**connection, hash, size, **budget); !fits)
            return std::unexpected(fits.error());
    }
    auto staged = content_cache::stage_blob(**connection, hash, size);
    if (!staged) return staged;
    if (*budget) {
        if (auto admitted = mobile_cache::admit_cache_blob(**connection, hash); !admitted) {
            return std::unexpected(std::move(admitted.error()));
        }
    }
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(StoreError(committed.error()));
    return staged;
}

bool same_revision(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
}

enum class Attached { now, already };

// The attach transaction's checks and statements; nothing is committed here.
std::expected<Attached, StoreError> attach_body(
    sqlite::Connection& connection, const content_cache::CacheBlob& reservation, contracts::LocalId message,
    const message_rows::MessageRow& planned, std::uint64_t size, const records::SearchDocument& document,
    const std::optional<std::vector<contracts::AttachmentMeta>>& attachments,
    const std::optional<mobile_cache::MobileMailPeriod>& period,
    std::optional<message_rows::MessageRow>& stored_out) {
    if (period) {
        if (period->account_id != planned.account_id) {
            return std::unexpected(StoreError::invalid(mobile_cache::plan_account_mismatch));
        }
        if (auto current = mobile_cache::ensure_mobile_period(connection, *period); !current) {
            return std::unexpected(current.error());
        }
    }
    auto statement = statements::prepare(connection, planned_message_sql, message);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto found = statement->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError::not_found());
    auto stored = message_rows::message_row_from_row(*statement);
    if (!stored) return std::unexpected(StoreError(std::move(stored.error())));
    statement->reset();
    auto listed_size_differs =
        statements::query_row<bool>(connection, listed_size_differs_sql, stored->account_id);
    if (!listed_size_differs) return std::unexpected(StoreError(std::move(listed_size_differs.error())));
    if (stored->account_id != planned.account_id || stored->remote_id != planned.remote_id ||
        !same_revision(stored->remote_rev, planned.remote_rev) ||
        (!std::get<0>(*listed_size_differs) && stored->size != size)) {
        return std::unexpected(StoreError::conflict(message_changed_before_caching));
    }
    if (stored->body_cached) {
        auto cached =
            statements::query_row<std::optional<sqlite::Bytes>>(connection, cached_blob_sql, message);
        if (!cached) return std::unexpected(StoreError(std::move(cached.error())));
        const auto& hash = std::get<0>(*cached);
        if (hash && std::equal(hash->begin(), hash->end(), reservation.hash().bytes.begin(),
                               reservation.hash().bytes.end())) {
            return Attached::already;
        }
        return std::unexpected(StoreError::conflict(canonical_mime_kept));
    }
    if (auto consumed = reservation.consume(connection); !consumed) return std::unexpected(consumed.error());
    auto sidecar = messages::load_sidecar(connection, message);
    if (!sidecar) return std::unexpected(std::move(sidecar.error()));
    if (!sidecar->index) return std::unexpected(StoreError::conflict(search_terms_need_reconciliation));
    if (auto removed = messages::remove_search_document(connection, message, *sidecar->index); !removed) {
        return std::unexpected(removed.error());
    }
    if (auto indexed = messages::index_search_document(connection, message, document); !indexed) {
        return std::unexpected(indexed.error());
    }
    if (attachments) {
        auto refreshed = statements::execute(connection, refresh_attachments_sql, message,
                                             records::to_json(*attachments), !attachments->empty());
        if (!refreshed) return std::unexpected(StoreError(std::move(refreshed.error())));
    }
    sidecar->index = document;
    auto attached = statements::execute(connection, attach_body_sql, message, reservation.hash(),
                                        records::to_json(*sidecar), static_cast<std::int64_t>(size));
    if (!attached) return std::unexpected(StoreError(std::move(attached.error())));
    auto accessed = statements::execute(connection, record_access_sql, message);
    if (!accessed) return std::unexpected(StoreError(std::move(accessed.error())));
    stored_out.emplace(std::move(*stored));
    return Attached::now;
}

}  // namespace

std::expected<bool, StoreError> cache_message_body_for_plan(
    const Store& store, contracts::LocalId message, const message_rows::MessageRow& planned,
    std::string_view body, const records::SearchDocument& document,
    const std::optional<std::vector<contracts::AttachmentMeta>>& attachments,
    const std::optional<mobile_cache::MobileMailPeriod>& period) {
    // Declared first, so closed last: the reservation below is dropped while the file is still locked.
    auto staging_lock = content_cache::open_staging_lock(store.profile_dir());
    if (!staging_lock) return std::unexpected(std::move(staging_lock.error()));
    if (auto locked = staging_lock->lock(); !locked) return std::unexpected(std::move(locked.error()));
    std::optional<BlobLock::Guard> blob_guard;
    {
        auto guard = store.blob_lock().lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        blob_guard.emplace(std::move(*guard));
    }
    const auto hash = contracts::Fingerprint::sha256(body);
    const auto size = static_cast<std::uint64_t>(body.size());
    auto staged = stage_body(store, hash, size);
    if (!staged) return std::unexpected(std::move(staged.error()));
    content_cache::CacheBlob reservation(store, std::move(*staged), hash);
    if (auto written = blobs::write_blob_file(store, body); !written)
        return std::unexpected(std::move(written.error()));
    blob_guard.reset();

    std::optional<message_rows::MessageRow> stored;
    {
        auto connection = store.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction) return std::unexpected(StoreError(std::move(transaction.error())));
        auto attached = attach_body(**connection, reservation, message, planned, size, document, attachments,
                                    period, stored);
        if (!attached) return std::unexpected(std::move(attached.error()));
        // The same body is already there: the transaction rolls back and the reservation is undone.
        if (*attached == Attached::already) return false;
        if (auto committed = transaction->commit(); !committed)
            return std::unexpected(StoreError(committed.error()));
        reservation.mark_consumed();
    }
    store.notify_change(StoreChange{.folder_id = stored->folder_id,
                                    .ids = {message},
                                    .account_id = stored->account_id,
                                    .action = ChangeAction::Stored,
                                    .area = ChangeArea::Messages});
    return true;
}

}  // namespace quorvane::store::remote
