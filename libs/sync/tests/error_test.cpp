#include "quorvane/sync/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

namespace quorvane::sync {
namespace {

using contracts::ProviderError;
using store::StoreError;

StoreError sqlite_failure(int extended) {
    return StoreError(sqlite::Error{.kind = sqlite::ErrorKind::sqlite, .code = extended, .message = "m"});
}

StoreError io_failure(int number) {
    return StoreError::io(std::error_code(number, std::system_category()));
}

TEST(SyncErrorText, EachCaseShowsItsSentence) {
    const struct {
        const char* name;
        SyncError error;
        std::string want;
    } cases[] = {
        {"provider", ProviderError::not_found(), "Item not found"},
        {"labelled", SyncError::labelled("Werk", ProviderError::network("down")),
         "Werk: Network unavailable: down"},
        {"worker", SyncError::worker_stopped(), "Sync worker stopped"},
        {"notice", SyncError::notice("Server rejected permanent deletion. Local messages retained."),
         "Server rejected permanent deletion. Local messages retained."},
        {"busy_sqlite", sqlite_failure(5),
         "The local mail database is busy. Try again shortly (SQLite code 5)."},
        {"locked_sqlite", sqlite_failure(6),
         "The local mail database is busy. Try again shortly (SQLite code 6)."},
        {"read_only", sqlite_failure(8),
         "Quorvane cannot write to its local mail database. Check profile folder permissions (SQLite code "
         "8)."},
        {"corrupt", sqlite_failure(11),
         "The local mail database could not be read correctly. Keep the profile and report this error "
         "(SQLite code "
         "11)."},
        {"not_a_database", sqlite_failure(26),
         "The local mail database could not be read correctly. Keep the profile and report this error "
         "(SQLite code "
         "26)."},
        {"full", sqlite_failure(13),
         "The disk is full. Free space before retrying synchronization (SQLite code 13)."},
        {"unique_constraint", sqlite_failure(2067),
         "A local mail database consistency check failed. Try reconnecting; if it returns, report this code "
         "(SQLite "
         "code 2067)."},
        {"other_sqlite", sqlite_failure(1),
         "The local mail database could not complete synchronization. Try reconnecting; if it returns, "
         "report this "
         "code (SQLite code 1)."},
        {"row_reader", StoreError(sqlite::Error{.kind = sqlite::ErrorKind::no_rows}),
         "The local mail database could not process synchronization data. Try reconnecting; if it returns, "
         "report "
         "this error."},
        {"io_denied", io_failure(EACCES),
         "Quorvane cannot access its local files. Check the profile folder permissions, then try again."},
        {"io_full", io_failure(ENOSPC),
         "There is not enough disk space for mail. Free some space, then try again."},
        {"io_timed_out", io_failure(ETIMEDOUT),
         "Local mail files could not be accessed (TimedOut). Check disk availability and permissions, then "
         "try "
         "again."},
        {"io_not_found", io_failure(ENOENT),
         "Local mail files could not be accessed (NotFound). Check disk availability and permissions, then "
         "try "
         "again."},
        {"pool", StoreError(StoreError::Pool{"x"}),
         "The local mail database is busy or unavailable. Try again."},
        {"pool_timeout", StoreError(StoreError::PoolTimeout{"x"}),
         "Waiting for an available local database connection."},
        {"json", StoreError(StoreError::Json{"x"}),
         "Stored synchronization data could not be decoded. Reconnect; if the error returns, report it "
         "without "
         "removing the account."},
        {"not_found", StoreError::not_found(), "A local item no longer exists. Try synchronizing again."},
        {"forbidden", StoreError(StoreError::Forbidden{}),
         "The local calendar is read only. Check calendar permissions."},
        {"unsupported", StoreError(StoreError::Unsupported{"Moves"}),
         "Synchronization is not supported for this operation: Moves"},
        {"busy", StoreError(StoreError::Busy{}), "Account is processing another operation."},
        {"conflict", StoreError::conflict("Calendar checkpoint changed"),
         "Local synchronization conflict: Calendar checkpoint changed. Try again."},
        {"cache_limit", StoreError(StoreError::CacheLimit{10}), "The device mail cache is full."},
        {"invalid", StoreError::invalid("Invalid calendar catalog"),
         "Local synchronization data needs attention: Invalid calendar catalog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.want);
    }
}

TEST(SyncErrorText, IoKindNames) {
    const struct {
        std::error_code code;
        std::string_view want;
    } cases[] = {
        {std::error_code(EAGAIN, std::system_category()), "WouldBlock"},
        {std::error_code(ESTALE, std::system_category()), "StaleNetworkFileHandle"},
        {std::error_code(EXDEV, std::generic_category()), "CrossesDevices"},
        {std::error_code(ENOMSG, std::system_category()), "Uncategorized"},
        {std::make_error_code(std::future_errc::broken_promise), "Other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.message());
        EXPECT_EQ(io_kind_name(c.code), c.want);
    }
}

}  // namespace
}  // namespace quorvane::sync
