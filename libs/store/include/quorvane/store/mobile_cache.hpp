#pragma once
// The device mail cache policy: a device-wide byte budget for cached bodies and images. Its row in
// mobile_device_policy switches the policy on, and nothing ever switches it off again. While it is on,
// its budget takes precedence over the desktop content budget (content_cache.hpp). Pruning by mail
// period comes with the synchronisation modules.

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <optional>

namespace quorvane::store::mobile_cache {

// 1 GiB, written once, on the first enablement.
inline constexpr std::int64_t default_device_budget = 1073741824;

struct MobileCacheUsage {
    std::uint64_t limit_bytes = 0;
    std::uint64_t used_bytes = 0;
    friend bool operator==(const MobileCacheUsage&, const MobileCacheUsage&) = default;
};

// Switches the policy on. The first enablement counts every body and image blob already cached for a
// server account and drops every server folder's sync token (so synchronisation re-plans within the
// budget); every call gives each cached server body without an access record the access time 0, first
// in line for eviction. An existing budget is never changed. No notice.
[[nodiscard]] std::expected<void, StoreError> enable_mobile_mail_policy(const Store& store);

// The device budget and the bytes counted towards it, read together; none while the policy is off.
[[nodiscard]] std::expected<std::optional<MobileCacheUsage>, StoreError> mobile_cache_usage(
    const Store& store);

// The device budget on the caller's connection; none without the policy row.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> device_cache_bytes(
    sqlite::Connection& connection);

}  // namespace quorvane::store::mobile_cache
