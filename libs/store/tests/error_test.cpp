#include <quorvane/store/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvane::store {
namespace {

TEST(StoreError, DiagnosticAndMessageOfEveryCase) {
    const struct {
        StoreError error;
        const char* diagnostic;
        const char* message;
    } cases[] = {
        {sqlite::Error{sqlite::ErrorKind::sqlite, 5, "database is locked"}, "Sql(database is locked)",
         "database is locked"},
        {StoreError::io(std::error_code(ENOENT, std::system_category()), "/p/db"),
         "Io(/p/db: No such file or directory)", "/p/db: No such file or directory"},
        {StoreError::Pool{"Timed out waiting for a database connection"},
         "Pool(Timed out waiting for a database connection)", "Timed out waiting for a database connection"},
        {StoreError::PoolTimeout{"t"}, "PoolTimeout(t)", "t"},
        {StoreError::Json{"expected value"}, "Json(expected value)", "expected value"},
        {StoreError::not_found(), "NotFound", "Not found"},
        {StoreError::Forbidden{}, "Forbidden", "Forbidden"},
        {StoreError::Unsupported{"Inbox preview"}, "Unsupported(\"Inbox preview\")", "Inbox preview"},
        {StoreError::Busy{}, "Busy", "Busy"},
        {StoreError::conflict(writer_queue_unavailable), "Conflict(\"Writer queue unavailable\")",
         "Writer queue unavailable"},
        {StoreError::CacheLimit{1024}, "CacheLimit { limit: 1024 }",
         "Content cache limit of 1024 bytes reached"},
        {StoreError::invalid(id_not_positive), "Invalid(\"ID must be a positive SQLite row ID\")",
         "ID must be a positive SQLite row ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(StoreError, NoRowsStaysASqlError) {
    const StoreError error = sqlite::Error{sqlite::ErrorKind::no_rows, 1, "Query returned no rows"};
    EXPECT_TRUE(error.is<StoreError::Sql>());
    EXPECT_FALSE(error.is<StoreError::NotFound>());
}

}  // namespace
}  // namespace quorvane::store
