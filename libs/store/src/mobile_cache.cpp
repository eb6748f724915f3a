#include <quorvane/store/mobile_cache.hpp>

#include <quorvane/store/content_cache.hpp>
#include <quorvane/store/statements.hpp>

#include <tuple>
#include <utility>
#include <variant>

namespace quorvane::store::mobile_cache {

namespace {

constexpr std::string_view insert_policy_sql =
    "INSERT OR IGNORE INTO mobile_device_policy(id,mail_cache_bytes) VALUES(1,?1)";

// Only on the first enablement: what was cached for server accounts before now counts towards the
// budget (the admit trigger adds each blob's stored size once), and every server folder loses its sync
// token so that the next synchronisation plans again within the budget.
constexpr std::string_view first_enablement_sql[] = {
    "INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT m.blob_hash FROM messages m JOIN accounts a ON "
    "a.id=m.account_id WHERE m.blob_hash IS NOT NULL AND a.kind<>'local'",
    "INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT i.image_blob_hash FROM message_images i JOIN "
    "messages m ON m.id=i.message_id JOIN accounts a ON a.id=m.account_id WHERE a.kind<>'local'",
    "UPDATE folders SET sync_token=NULL WHERE account_id IN(SELECT id FROM accounts WHERE kind<>'local')",
};

// Every call: a cached server body without an access record gets the time 0, older than any real use,
// so eviction takes it first; recorded uses keep their time.
constexpr std::string_view access_backfill_sql =
    "INSERT OR IGNORE INTO content_access SELECT m.id,0 FROM messages m JOIN accounts a ON a.id=m.account_id "
    "WHERE a.kind<>'local' AND m.body_cached=1";

std::uint64_t non_negative(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> device_cache_bytes(sqlite::Connection& connection) {
    auto row = statements::absent_when_no_row(statements::query_row<std::int64_t>(
        connection, "SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1"));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(std::get<0>(**row));
}

std::expected<void, StoreError> enable_mobile_mail_policy(const Store& store) {
    return statements::discard_value(
        store.write([](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto inserted = statements::execute(connection, insert_policy_sql, default_device_budget);
            if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
            if (*inserted == 1) {
                for (const auto sql : first_enablement_sql) {
                    auto done = statements::execute(connection, sql);
                    if (!done) return std::unexpected(StoreError(std::move(done.error())));
                }
            }
            auto accessed = statements::execute(connection, access_backfill_sql);
            if (!accessed) return std::unexpected(StoreError(std::move(accessed.error())));
            return Written<std::monostate>{};
        }));
}

std::expected<std::optional<MobileCacheUsage>, StoreError> mobile_cache_usage(const Store& store) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Budget and usage from one snapshot; a reader has nothing to keep, so it always rolls back.
    if (auto begun = (*connection)->execute_batch("BEGIN DEFERRED"); !begun) {
        return std::unexpected(StoreError(std::move(begun.error())));
    }
    auto usage = [&]() -> std::expected<std::optional<MobileCacheUsage>, StoreError> {
        auto limit = device_cache_bytes(**connection);
        if (!limit) return std::unexpected(std::move(limit.error()));
        if (!*limit) return std::optional<MobileCacheUsage>();
        auto used = content_cache::content_usage_bytes(**connection);
        if (!used) return std::unexpected(std::move(used.error()));
        return MobileCacheUsage{.limit_bytes = non_negative(**limit), .used_bytes = non_negative(*used)};
    }();
    if ((*connection)->in_transaction()) (void)(*connection)->execute_batch("ROLLBACK");
    return usage;
}

}  // namespace quorvane::store::mobile_cache
