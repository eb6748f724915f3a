#include <quorvane/store/connection_settings.hpp>

#include <quorvane/sqlite/statement.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quorvane::store {

std::expected<void, sqlite::Error> configure(sqlite::Connection& connection) {
    if (auto installed = connection.set_busy_handler(&busy_handler); !installed) return installed;
    return connection.execute_batch(
        "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;");
}

std::chrono::milliseconds busy_delay(int attempts) {
    const int n = std::clamp(attempts, 0, 6);
    return std::chrono::milliseconds(std::min(2 << n, 100));
}

namespace {
std::atomic<std::uint64_t> busy_calls{0};
}  // namespace

bool busy_handler(int attempts) {
    busy_calls.fetch_add(1, std::memory_order_relaxed);
    // sleep_for resumes after a signal until the whole delay has passed.
    std::this_thread::sleep_for(busy_delay(attempts));
    return true;
}

std::uint64_t busy_handler_calls() {
    return busy_calls.load(std::memory_order_relaxed);
}

std::expected<void, sqlite::Error> set_query_only(sqlite::Connection& connection, bool on) {
    return connection.set_pragma("query_only", on ? 1 : 0);
}

std::expected<void, sqlite::Error> set_foreign_keys(sqlite::Connection& connection, bool on) {
    return connection.set_pragma("foreign_keys", on ? 1 : 0);
}

std::expected<text::Instant, sqlite::Error> utc_from_secs(std::int64_t secs) {
    auto instant = text::Instant::from_unix(secs);
    if (!instant) return std::unexpected(sqlite::Statement::out_of_range_error(0, secs));
    return *instant;
}

}  // namespace quorvane::store
