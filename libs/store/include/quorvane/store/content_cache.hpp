#pragma once
// The content cache: downloaded message bodies and the images derived from them, for accounts that have
// a server, limited by a byte budget. The budget is the mobile device policy's when that row exists,
// otherwise the desktop content policy's; with neither nothing is limited. Usage is a counter that the
// schema's triggers keep (a blob counts from when it enters `mobile_cache_blobs` until collection removes
// its row), so admission and status never add up blob sizes. make_content_room evicts least recently
// used bodies until a requested number of bytes fits. The staging of new content is in
// content_cache_staging.hpp.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/content_cache_staging.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <optional>

namespace quorvane::store::content_cache {

// 25 GiB, written once when the desktop policy is first enabled.
inline constexpr std::uint64_t default_desktop_budget = 26843545600;
// Eviction candidates read per page.
inline constexpr std::size_t eviction_page_size = 100;

struct ContentCacheStatus {
    std::uint64_t limit_bytes = 0;
    std::uint64_t used_bytes = 0;
    bool mobile_policy = false;   // the budget is the mobile device policy's
    bool desktop_policy = false;  // the budget is the desktop content policy's
    bool over_limit = false;      // used_bytes > limit_bytes
    friend bool operator==(const ContentCacheStatus&, const ContentCacheStatus&) = default;
};

// Single-row queries on the caller's connection, inside its transaction where it has one.
// The budget; none when neither policy row exists.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> cache_budget_bytes(
    sqlite::Connection& connection);
// The usage counter; a missing counter row is the SQLite no-rows failure.
[[nodiscard]] std::expected<std::int64_t, StoreError> content_usage_bytes(sqlite::Connection& connection);
[[nodiscard]] std::expected<bool, StoreError> mobile_policy_exists(sqlite::Connection& connection);

struct MessageAccountAndBlob {
    contracts::LocalId account_id;
    std::optional<sqlite::Bytes> blob_hash;
};
[[nodiscard]] std::expected<MessageAccountAndBlob, StoreError> message_account_and_blob(
    sqlite::Connection& connection, contracts::LocalId message);

// One snapshot through a read connection; none when there is no budget.
[[nodiscard]] std::expected<std::optional<ContentCacheStatus>, StoreError> content_cache_status(
    const Store& store);

// At start-up: inserts the desktop policy with the default budget when it does not exist yet, and then
// counts what was cached before it (every blob of a message or derived image of a non-local account,
// every cached body with the access time 0); finally evicts down to the budget.
[[nodiscard]] std::expected<void, StoreError> enable_desktop_content_policy(const Store& store);

// Evicts least recently used message bodies (never `protected_message`, never a body that must stay)
// until `bytes` fit under the budget. CacheLimit{budget} when they cannot.
[[nodiscard]] std::expected<void, StoreError> make_content_room(
    const Store& store, std::uint64_t bytes, std::optional<contracts::LocalId> protected_message);

}  // namespace quorvane::store::content_cache
