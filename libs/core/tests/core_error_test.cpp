/*
 * Pins down how failures from the provider layer and the store layer turn into the one error shape
 * the core reports: a code, a text and a flag. Two tables feed hand-built errors through
 * to_core_error and compare the whole result, so a changed word in a message fails a test just as
 * a changed code does. The tables also fix which details may reach the text and which are dropped,
 * such as file paths and SQLite's own messages. A last test covers the CoreError::invalid factory
 * directly, with no conversion involved.
 */
#include "quorvane/core/core_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>

#include "test_support.hpp"

namespace quorvane::core {
namespace {

using contracts::AuthKind;
using contracts::ProviderError;
using store::StoreError;

// Some rows keep the error's detail in the text, as "connection refused" does, while the throttled
// row loses its status 429 and 30 second delay. The size row expects 26214400 without digit
// grouping. Only the network and throttled rows expect the flag to be true.
TEST(CoreError, FromProviderError) {
    const struct {
        const char* name;
        ProviderError error;
        CoreError want;
    } cases[] = {
        {"sign_in_required",
         ProviderError::auth(AuthKind::SignInRequired),
         {"Auth", "Sign in required", false}},
        {"token_expired",
         ProviderError::auth(AuthKind::TokenExpired),
         {"Auth", "Access token expired", false}},
        {"permission_denied",
         ProviderError::auth(AuthKind::PermissionDenied),
         {"Auth", "Permission denied", false}},
        {"network",
         ProviderError::network("connection refused"),
         {"Network", "Network unavailable: connection refused", true}},
        {"tls",
         ProviderError::tls("unknown issuer"),
         {"Tls", "TLS certificate validation failed: unknown issuer", false}},
        {"insecure_connection_keeps_the_point_after_the_host",
         ProviderError::insecure_connection("imap.example.com"),
         {"UnencryptedConnection",
          "Could not connect securely to imap.example.com. Check the hostname or explicitly allow an "
          "unencrypted "
          "connection.",
          false}},
        {"throttled_drops_its_delay",
         ProviderError::Throttled{
             .http_status = 429, .server_delay = true, .retry_after = std::chrono::seconds(30)},
         {"Throttled", "Provider temporarily throttled requests", true}},
        {"not_found", ProviderError::not_found(), {"NotFound", "Item not found", false}},
        {"conflict",
         ProviderError::conflict(),
         {"Conflict", "Item changed or conflicts with existing data", false}},
        {"too_large_in_plain_digits",
         ProviderError::too_large(26'214'400),
         {"TooLarge", "Message exceeds the limit of 26214400 bytes", false}},
        {"unsupported",
         ProviderError::unsupported("OAuth account setup"),
         {"Unsupported", "Not supported: OAuth account setup", false}},
        {"invalid_is_protocol",
         ProviderError::invalid("bad folder"),
         {"Protocol", "Invalid data or provider response: bad folder", false}},
    };
    for (const auto& c : cases) {
        // Both tables share one loop body, so the trace is what names the failing row. EXPECT_EQ
        // does not stop the test, and the remaining rows still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_core_error(c.error), c.want);
    }
}

// Takes an extended SQLite result code, whose low byte is the primary code. For example, 5 | (1 <<
// 8) is 261, and 261 & 0xff gives 5 again, SQLITE_BUSY. The fixed message appears in no expected
// text, so a conversion that leaked it would fail.
StoreError sqlite_failure(int extended_code) {
    return sqlite::Error{
        .kind = sqlite::ErrorKind::sqlite, .code = extended_code, .message = "database said no"};
}

TEST(CoreError, FromStoreError) {
    // Expected for each busy variant and for a pool timeout. StoreError::Busy has a different
    // text, because there an account is occupied and not the database.
    const CoreError busy_database{"Busy", "The local database is busy. Quorvane will try again shortly.",
                                  true};
    // Shared by the rows whose cause must stay hidden: the other SQLite codes, the row reader,
    // file access, the pool and JSON. Code 6, SQLITE_LOCKED, belongs here despite its likeness to
    // busy, so its flag is false.
    const CoreError local_failure{"Protocol", "Local storage operation failed", false};
    // Serves as both input and expected text, which shows that a long conflict phrase is neither
    // shortened nor reworded.
    const std::string long_conflict =
        "This account still has changes waiting to be sent to the server. Connect the account and let them "
        "finish, or remove the account from this device only.";
    const struct {
        const char* name;
        StoreError error;
        CoreError want;
    } cases[] = {
        {"sqlite_busy", sqlite_failure(5), busy_database},
        {"sqlite_busy_recovery", sqlite_failure(5 | (1 << 8)), busy_database},
        {"sqlite_busy_snapshot", sqlite_failure(5 | (2 << 8)), busy_database},
        {"sqlite_locked_is_not_busy", sqlite_failure(6), local_failure},
        {"sqlite_constraint", sqlite_failure(19), local_failure},
        // A row reader's own failure carries SQLITE_ERROR, whatever its text says.
        {"row_reader_failure",
         sqlite::Error{.kind = sqlite::ErrorKind::no_rows, .code = 1, .message = "no row in /home/ann/db"},
         local_failure},
        {"pool_timeout", StoreError::PoolTimeout{"connection pool timed out"}, busy_database},
        {"busy_account",
         StoreError::Busy{},
         {"Busy", "This account is still processing another operation. Try again shortly.", true}},
        {"not_found", StoreError::not_found(), {"NotFound", "Item not found", false}},
        {"forbidden", StoreError::Forbidden{}, {"Auth", "Permission denied", false}},
        {"unsupported",
         StoreError::Unsupported{"Mobile cache"},
         {"Unsupported", "Not supported: Mobile cache", false}},
        {"conflict_keeps_the_phrase",
         StoreError::conflict("Writer queue unavailable"),
         {"Conflict", "Writer queue unavailable", false}},
        {"long_conflict_unchanged", StoreError::conflict(long_conflict), {"Conflict", long_conflict, false}},
        {"cache_limit_hides_the_budget",
         StoreError::CacheLimit{.limit = 1'073'741'824},
         {"CacheLimit",
          "The device mail cache is full. Increase the downloaded content budget in Settings, then retry. "
          "Protected drafts and unfinished work are kept.",
          false}},
        {"invalid_keeps_the_phrase",
         StoreError::invalid("ID must be a positive SQLite row ID"),
         {"Protocol", "ID must be a positive SQLite row ID", false}},
        {"io_drops_the_path",
         StoreError::io(std::make_error_code(std::errc::permission_denied), "/home/ann/blobs"),
         local_failure},
        {"pool", StoreError::Pool{"pool closed"}, local_failure},
        {"json", StoreError::Json{"invalid type: number, expected a string"}, local_failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_core_error(c.error), c.want);
    }
}

// An empty text stays empty: no default phrase takes its place, and the code is still Protocol.
TEST(CoreError, InvalidWithEmptyText) {
    EXPECT_EQ(CoreError::invalid(""), (CoreError{"Protocol", "", false}));
}

}  // namespace
}  // namespace quorvane::core
