#include <quorvane/store/content_cache.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/mobile_cache.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::store::content_cache {

namespace {

constexpr std::string_view budget_sql =
    "SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1 UNION ALL SELECT mail_cache_bytes FROM "
    "desktop_content_policy WHERE id=1 LIMIT 1";
constexpr std::string_view usage_sql = "SELECT bytes FROM content_usage WHERE id=1";
constexpr std::string_view mobile_policy_sql = "SELECT EXISTS(SELECT 1 FROM mobile_device_policy)";
constexpr std::string_view account_and_blob_sql = "SELECT account_id,blob_hash FROM messages WHERE id=?1";

constexpr std::string_view insert_policy_sql = "INSERT OR IGNORE INTO desktop_content_policy VALUES(1,?1)";
// Content cached before the policy existed is counted once, and every cached body gets the access time
// 0, older than any real use, so the first eviction takes it first.
constexpr std::string_view backfill_sql[] = {
    "INSERT OR IGNORE INTO mobile_cache_blobs SELECT blob_hash FROM messages m JOIN accounts a ON "
    "a.id=m.account_id WHERE a.kind<>'local' AND m.blob_hash IS NOT NULL",
    "INSERT OR IGNORE INTO mobile_cache_blobs SELECT i.image_blob_hash FROM message_images i JOIN messages m "
    "ON "
    "m.id=i.message_id JOIN accounts a ON a.id=m.account_id WHERE a.kind<>'local'",
    "INSERT OR IGNORE INTO content_access SELECT m.id,0 FROM messages m JOIN accounts a ON a.id=m.account_id "
    "WHERE a.kind<>'local' AND m.body_cached=1",
};

constexpr std::string_view candidates_sql =
    "SELECT m.id,a.used_at FROM content_access a JOIN messages m ON m.id=a.message_id WHERE m.body_cached=1 "
    "AND "
    "(a.used_at,a.message_id)>(?1,?2) AND m.id<>?3 ORDER BY a.used_at,a.message_id LIMIT 100";
constexpr std::string_view message_hashes_sql =
    "SELECT blob_hash FROM messages WHERE id=?1 UNION SELECT image_blob_hash FROM message_images WHERE "
    "message_id=?1";
constexpr std::string_view evict_sql =
    "UPDATE messages SET "
    "blob_hash=NULL,fingerprint=NULL,body_cached=0,sidecar_json=?2,os_index_state='stale',"
    "os_index_at=NULL WHERE id=?1";
constexpr std::string_view freed_size_sql =
    "SELECT b.stored_size FROM blobs b JOIN mobile_cache_blobs c ON c.hash=b.hash WHERE b.hash=?1 AND "
    "b.refcount=0";

using records::MessageSidecar;

template <class T>
std::expected<T, StoreError> failed(sqlite::Error error) {
    return std::unexpected(StoreError(std::move(error)));
}

// Steps once: false when the statement has no (further) row.
std::expected<bool, StoreError> first_row(sqlite::Statement& statement) {
    auto row = statement.step();
    if (!row) return failed<bool>(std::move(row.error()));
    return *row;
}

std::expected<sqlite::Statement, StoreError> prepare_with_id(sqlite::Connection& connection,
                                                             std::string_view sql, std::int64_t id) {
    auto statement = connection.prepare(sql);
    if (!statement) return failed<sqlite::Statement>(std::move(statement.error()));
    if (auto bound = statement->bind(1, id); !bound)
        return failed<sqlite::Statement>(std::move(bound.error()));
    return std::move(*statement);
}

// A single row that must exist: its absence is the SQLite layer's no-rows failure.
std::expected<void, StoreError> require_row(sqlite::Statement& statement) {
    auto row = first_row(statement);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(StoreError(statements::no_rows_error()));
    return {};
}

std::expected<std::int64_t, StoreError> single_integer(sqlite::Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    if (!statement) return failed<std::int64_t>(std::move(statement.error()));
    if (auto row = require_row(*statement); !row) return std::unexpected(std::move(row.error()));
    auto value = statement->int64(0);
    if (!value) return failed<std::int64_t>(std::move(value.error()));
    return *value;
}

std::uint64_t non_negative(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

struct Cursor {
    std::int64_t used_at = -1;
    std::int64_t message = 0;
};

struct PassResult {
    bool reached_target = false;
    bool full_page = false;
};

// Evicts message `id` inside the pass's transaction; `owner` is its account and blob as read by the
// caller. Returns the hashes it named before.
std::expected<std::vector<sqlite::Bytes>, StoreError> evict_message(sqlite::Connection& connection,
                                                                    std::int64_t id, MessageSidecar sidecar,
                                                                    const MessageAccountAndBlob& owner) {
    // The entry stays findable by subject, sender, recipients and attachment names, not by body words.
    const auto message = *contracts::LocalId::from_row_id(id);
    auto document = *sidecar.index;
    if (auto removed = messages::remove_search_document(connection, message, document); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    document.body.clear();
    if (auto added = messages::index_search_document(connection, message, document); !added) {
        return std::unexpected(std::move(added.error()));
    }
    sidecar.index = document;

    std::vector<sqlite::Bytes> hashes;
    {
        auto select = prepare_with_id(connection, message_hashes_sql, id);
        if (!select) return std::unexpected(std::move(select.error()));
        for (;;) {
            auto row = first_row(*select);
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) break;
            auto hash = select->get<std::optional<sqlite::Bytes>>(0);
            if (!hash) return failed<std::vector<sqlite::Bytes>>(std::move(hash.error()));
            if (*hash) hashes.push_back(std::move(**hash));
        }
    }
    auto update = prepare_with_id(connection, evict_sql, id);
    if (!update) return std::unexpected(std::move(update.error()));
    if (auto bound = update->bind(2, records::to_json(sidecar)); !bound) {
        return failed<std::vector<sqlite::Bytes>>(std::move(bound.error()));
    }
    if (auto done = update->execute(); !done)
        return failed<std::vector<sqlite::Bytes>>(std::move(done.error()));
    if (owner.blob_hash) {
        if (auto released = blobs::release_blob_ref(connection, *owner.blob_hash); !released) {
            return std::unexpected(std::move(released.error()));
        }
    }
    return hashes;
}

std::expected<PassResult, StoreError> eviction_pass(const Store& store, Cursor& cursor, std::uint64_t target,
                                                    std::int64_t protected_message) {
    std::map<std::int64_t, std::vector<contracts::LocalId>> evicted;  // by account, in eviction order
    PassResult result;
    {
        auto connection = store.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction) return failed<PassResult>(std::move(transaction.error()));

        std::vector<std::pair<std::int64_t, std::int64_t>> page;
        {
            auto select = (*connection)->prepare(candidates_sql);
            if (!select) return failed<PassResult>(std::move(select.error()));
            if (auto b = select->bind(1, cursor.used_at); !b) return failed<PassResult>(std::move(b.error()));
            if (auto b = select->bind(2, cursor.message); !b) return failed<PassResult>(std::move(b.error()));
            if (auto b = select->bind(3, protected_message); !b)
                return failed<PassResult>(std::move(b.error()));
            for (;;) {
                auto row = first_row(*select);
                if (!row) return std::unexpected(std::move(row.error()));
                if (!*row) break;
                auto id = local_id(*select, 0);
                auto used_at = select->int64(1);
                if (!id) return failed<PassResult>(std::move(id.error()));
                if (!used_at) return failed<PassResult>(std::move(used_at.error()));
                page.emplace_back(id->value(), *used_at);
            }
        }
        result.full_page = page.size() == eviction_page_size;
        if (result.full_page) cursor = Cursor{page.back().second, page.back().first};

        auto usage = content_usage_bytes(**connection);
        if (!usage) return std::unexpected(std::move(usage.error()));
        std::uint64_t projected = non_negative(*usage);
        for (const auto& [id, used_at] : page) {
            auto is_protected =
                mobile_cache::body_is_protected(**connection, *contracts::LocalId::from_row_id(id));
            if (!is_protected) return std::unexpected(std::move(is_protected.error()));
            if (*is_protected) continue;
            const auto message = *contracts::LocalId::from_row_id(id);
            auto sidecar = messages::load_sidecar(**connection, message);
            if (!sidecar) return std::unexpected(std::move(sidecar.error()));
            if (!sidecar->index) continue;
            auto account = message_account_and_blob(**connection, message);
            if (!account) return std::unexpected(std::move(account.error()));
            auto hashes = evict_message(**connection, id, std::move(*sidecar), *account);
            if (!hashes) return std::unexpected(std::move(hashes.error()));
            evicted[account->account_id.value()].push_back(message);
            for (const auto& hash : *hashes) {
                auto freed = (*connection)->prepare(freed_size_sql);
                if (!freed) return failed<PassResult>(std::move(freed.error()));
                if (auto b = freed->bind(1, sqlite::Blob{hash}); !b)
                    return failed<PassResult>(std::move(b.error()));
                auto row = first_row(*freed);
                if (!row) return std::unexpected(std::move(row.error()));
                if (!*row) continue;
                auto size = freed->int64(0);
                if (!size) return failed<PassResult>(std::move(size.error()));
                projected -= std::min(projected, non_negative(*size));
            }
            if (projected <= target) {
                result.reached_target = true;
                cursor = Cursor{used_at, id};
                break;
            }
        }
        if (auto committed = transaction->commit(); !committed)
            return failed<PassResult>(std::move(committed.error()));
    }  // connection and turn given back before the notices
    for (auto& [account, ids] : evicted) {
        store.notify_change(StoreChange{.folder_id = std::nullopt,
                                        .ids = std::move(ids),
                                        .account_id = *contracts::LocalId::from_row_id(account),
                                        .action = ChangeAction::Evicted,
                                        .area = ChangeArea::Messages});
    }
    return result;
}

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> cache_budget_bytes(sqlite::Connection& connection) {
    auto statement = connection.prepare(budget_sql);
    if (!statement) return failed<std::optional<std::int64_t>>(std::move(statement.error()));
    auto row = first_row(*statement);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto value = statement->int64(0);
    if (!value) return failed<std::optional<std::int64_t>>(std::move(value.error()));
    return *value;
}

std::expected<std::int64_t, StoreError> content_usage_bytes(sqlite::Connection& connection) {
    return single_integer(connection, usage_sql);
}

std::expected<bool, StoreError> mobile_policy_exists(sqlite::Connection& connection) {
    auto value = single_integer(connection, mobile_policy_sql);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
}

std::expected<MessageAccountAndBlob, StoreError> message_account_and_blob(sqlite::Connection& connection,
                                                                          contracts::LocalId message) {
    auto statement = prepare_with_id(connection, account_and_blob_sql, message.value());
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto row = require_row(*statement); !row) return std::unexpected(std::move(row.error()));
    auto account = local_id(*statement, 0);
    if (!account) return failed<MessageAccountAndBlob>(std::move(account.error()));
    auto hash = statement->get<std::optional<sqlite::Bytes>>(1);
    if (!hash) return failed<MessageAccountAndBlob>(std::move(hash.error()));
    return MessageAccountAndBlob{*account, std::move(*hash)};
}

std::expected<std::optional<ContentCacheStatus>, StoreError> content_cache_status(const Store& store) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // One snapshot for all three reads; rolled back at the end, as a reader has nothing to keep.
    if (auto begun = (*connection)->execute_batch("BEGIN DEFERRED"); !begun) {
        return failed<std::optional<ContentCacheStatus>>(std::move(begun.error()));
    }
    auto status = [&]() -> std::expected<std::optional<ContentCacheStatus>, StoreError> {
        auto budget = cache_budget_bytes(**connection);
        if (!budget) return std::unexpected(std::move(budget.error()));
        if (!*budget) return std::nullopt;
        auto usage = content_usage_bytes(**connection);
        if (!usage) return std::unexpected(std::move(usage.error()));
        auto mobile = mobile_policy_exists(**connection);
        if (!mobile) return std::unexpected(std::move(mobile.error()));
        const auto limit = non_negative(**budget);
        const auto used = non_negative(*usage);
        return ContentCacheStatus{.limit_bytes = limit,
                                  .used_bytes = used,
                                  .mobile_policy = *mobile,
                                  .desktop_policy = !*mobile,
                                  .over_limit = used > limit};
    }();
    (void)(*connection)->execute_batch("ROLLBACK");
    return status;
}

std::expected<void, StoreError> enable_desktop_content_policy(const Store& store) {
    {
        auto connection = store.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction) return failed<void>(std::move(transaction.error()));
        auto insert = (*connection)->prepare(insert_policy_sql);
        if (!insert) return failed<void>(std::move(insert.error()));
        if (auto b = insert->bind(1, static_cast<std::int64_t>(default_desktop_budget)); !b) {
            return failed<void>(std::move(b.error()));
        }
        if (auto done = insert->execute(); !done) return failed<void>(std::move(done.error()));
        if ((*connection)->changes() == 1) {
            for (const auto sql : backfill_sql) {
                if (auto done = (*connection)->execute_batch(sql); !done)
                    return failed<void>(std::move(done.error()));
            }
        }
        if (auto committed = transaction->commit(); !committed)
            return failed<void>(std::move(committed.error()));
    }
    return make_content_room(store, 0, std::nullopt);
}

std::expected<void, StoreError> make_content_room(const Store& store, std::uint64_t bytes,
                                                  std::optional<contracts::LocalId> protected_message) {
    if (auto collected = blobs::collect_blobs(store); !collected)
        return std::unexpected(std::move(collected.error()));
    auto status = content_cache_status(store);
    if (!status) return std::unexpected(std::move(status.error()));
    Cursor cursor;
    const std::int64_t keep = protected_message ? protected_message->value() : 0;
    for (;;) {
        if (!*status) return {};
        const auto budget = (*status)->limit_bytes;
        if (budget >= bytes && (*status)->used_bytes <= budget - bytes) return {};
        if (budget < bytes) return std::unexpected(StoreError::CacheLimit{budget});
        auto pass = eviction_pass(store, cursor, budget - bytes, keep);
        if (!pass) return std::unexpected(std::move(pass.error()));
        if (auto collected = blobs::collect_blobs(store); !collected) {
            return std::unexpected(std::move(collected.error()));
        }
        if (!pass->reached_target && !pass->full_page) {
            auto final_status = content_cache_status(store);
            if (!final_status) return std::unexpected(std::move(final_status.error()));
            if (!*final_status) return {};
            const auto limit = (*final_status)->limit_bytes;
            const auto used = (*final_status)->used_bytes;
            const auto free = used > limit ? 0 : limit - used;
            if (bytes > free) return std::unexpected(StoreError::CacheLimit{limit});
            return {};
        }
        std::this_thread::yield();
        status = content_cache_status(store);
        if (!status) return std::unexpected(std::move(status.error()));
    }
}

}  // namespace quorvane::store::content_cache
