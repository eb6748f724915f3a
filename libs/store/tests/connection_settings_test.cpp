/*
 * Checks the delay between busy retries and the conversion of Unix seconds to UTC time, at and
 * just beyond their limits.
 */
#include <quorvane/store/connection_settings.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace quorvane::store {
namespace {

TEST(ConnectionSettings, BusyScheduleDoublesFrom2msUpTo100ms) {
    // The delay is 2 ms doubled per attempt: attempt 5 gives 64, and attempt 6 would give 128 but
    // is capped at 100. Negative attempts count as 0, and a huge one must not overflow.
    const struct {
        int attempts;
        int want_ms;
    } cases[] = {{-3, 2}, {0, 2},  {1, 4},   {2, 8},   {3, 16},
                 {4, 32}, {5, 64}, {6, 100}, {7, 100}, {1000000, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        EXPECT_EQ(busy_delay(c.attempts), std::chrono::milliseconds(c.want_ms));
    }
}

TEST(ConnectionSettings, UtcFromSecs) {
    // The refused values lie one second after year 9999 and one second before year 0.
    const struct {
        std::int64_t secs;
        const char* want;  // RFC 3339, or the error message
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "Integer 253402300800 out of range at index 0"},
        {-62167219201, "Integer -62167219201 out of range at index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        auto instant = utc_from_secs(c.secs);
        EXPECT_EQ(instant ? text::format_rfc3339(*instant) : instant.error().message, c.want);
    }
}

}  // namespace
}  // namespace quorvane::store
