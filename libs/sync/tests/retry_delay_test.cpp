#include "quorvane/sync/retry_delay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvane::sync::actor {
namespace {

using contracts::AuthKind;
using contracts::ProviderError;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using store::StoreError;

ProviderError throttled(milliseconds after) {
    return ProviderError::Throttled{.retry_after = after};
}

StoreError sqlite_failure(int extended) {
    return StoreError(sqlite::Error{.kind = sqlite::ErrorKind::sqlite, .code = extended});
}

TEST(RetryDelay, Tables) {
    const std::optional<nanoseconds> none;
    const struct {
        const char* name;
        SyncError error;
        std::uint64_t attempt;
        std::optional<nanoseconds> want;
    } cases[] = {
        {"network_0", ProviderError::network("x"), 0, seconds(5)},
        {"network_1", ProviderError::network("x"), 1, seconds(15)},
        {"network_2", ProviderError::network("x"), 2, seconds(60)},
        {"network_3", ProviderError::network("x"), 3, seconds(300)},
        {"network_7", ProviderError::network("x"), 7, seconds(300)},
        {"network_max", ProviderError::network("x"), UINT64_MAX, seconds(300)},
        {"not_found", ProviderError::not_found(), 1, seconds(15)},
        {"conflict", ProviderError::conflict(), 2, seconds(60)},
        {"throttled_zero", throttled(milliseconds(0)), 0, seconds(1)},
        {"throttled_short", throttled(milliseconds(400)), 5, seconds(1)},
        {"throttled_long", throttled(milliseconds(90500)), 3, milliseconds(90500)},
        {"auth", ProviderError::auth(AuthKind::TokenExpired), 0, none},
        {"permission", ProviderError::auth(AuthKind::PermissionDenied), 0, none},
        {"tls", ProviderError::tls("x"), 0, none},
        {"insecure", ProviderError::insecure_connection("mail"), 0, none},
        {"too_large", ProviderError::too_large(1), 0, none},
        {"unsupported", ProviderError::unsupported("x"), 0, none},
        {"invalid", ProviderError::invalid("x"), 0, none},
        {"labelled_network", SyncError::labelled("Werk", ProviderError::network("x")), 0, none},
        {"sqlite_busy_0", sqlite_failure(5), 0, seconds(1)},
        {"sqlite_busy_1", sqlite_failure(5), 1, seconds(2)},
        {"sqlite_busy_2", sqlite_failure(5), 2, seconds(5)},
        {"sqlite_busy_5", sqlite_failure(5), 5, seconds(10)},
        {"sqlite_busy_snapshot", sqlite_failure(517), 0, seconds(1)},
        {"sqlite_locked", sqlite_failure(6), 0, none},
        {"pool_timeout", StoreError(StoreError::PoolTimeout{"x"}), 3, seconds(10)},
        {"store_conflict", StoreError::conflict("x"), 1, seconds(15)},
        {"store_not_found", StoreError::not_found(), 0, none},
        {"store_invalid", StoreError::invalid("x"), 0, none},
        {"store_busy", StoreError(StoreError::Busy{}), 0, none},
        {"worker", SyncError::worker_stopped(), 0, none},
        {"notice", SyncError::notice("x"), 0, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retry_delay(c.error, c.attempt), c.want);
    }
}

}  // namespace
}  // namespace quorvane::sync::actor
