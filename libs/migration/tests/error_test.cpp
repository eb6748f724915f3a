/*
 * Pins down the text that migration errors show and whether they hand back the provider error
 * inside them. The errors are built through the helper functions, or directly as a Journal error,
 * and read back through message(), provider_error(), is and get_if. A provider's text passes
 * through unchanged, while SQLite and JSON failures are replaced by fixed sentences.
 */
#include "quorvane/migration/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/json/codec.hpp"
#include "quorvane/sqlite/error.hpp"

namespace quorvane::migration {
namespace {

using contracts::AuthKind;
using contracts::ProviderError;

// The Journal prefix followed by the one sentence from_sqlite must supply; the journal_template
// case below shows the same prefix with "x" in that place.
constexpr std::string_view journal_text =
    "Migration journal is unavailable: Could not commit or read local migration progress";

TEST(MigrationError, DisplayTexts) {
    const struct {
        const char* name;
        Error error;
        std::string want;
    } cases[] = {
        {"content_shows_provider_text", content(ProviderError::network("timed out")),
         "Network unavailable: timed out"},
        {"invalid_unchanged", invalid("Choose at least one collection"), "Choose at least one collection"},
        {"invalid_empty", invalid(""), ""},
        {"journal_template", Error::Journal{"x"}, "Migration journal is unavailable: x"},
        {"worker_stopped", worker_stopped(), "Migration worker stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.want);
        // The fmt formatter and message() must agree, also for the empty text of invalid_empty,
        // which gets no substitute.
        EXPECT_EQ(fmt::format("{}", c.error), c.want);
    }
}

// Side and operation only feed the retry record; the sentence is the provider's alone.
TEST(MigrationError, ProviderStepShowsOnlyTheProviderText) {
    // Three different provider errors, so the loops below check 3 x 2 x 7 = 42 combinations.
    const ProviderError errors[] = {ProviderError::auth(AuthKind::TokenExpired),
                                    ProviderError::Throttled{.retry_after = std::chrono::seconds(3)},
                                    ProviderError::invalid("bad answer")};
    const std::string_view sides[] = {side::source, side::destination};
    const std::string_view operations[] = {
        operation::inventory, operation::folder_mapping, operation::read,  operation::import,
        operation::verify,    operation::membership,     operation::repair};
    for (const auto& e : errors) {
        for (auto s : sides) {
            for (auto o : operations) {
                SCOPED_TRACE(fmt::format("{} {} {}", e.message(), s, o));
                const Error step = provider_step(e, s, o);
                EXPECT_EQ(step.message(), e.message());
                // Ends the test on null, because the next line dereferences the pointer.
                ASSERT_NE(step.provider_error(), nullptr);
                EXPECT_EQ(*step.provider_error(), e);
                EXPECT_EQ(step.get_if<Error::ProviderStep>()->side, s);
                EXPECT_EQ(step.get_if<Error::ProviderStep>()->operation, o);
            }
        }
    }
}

TEST(MigrationError, ProviderErrorOnlyInContentAndProviderStep) {
    EXPECT_NE(content(ProviderError::conflict()).provider_error(), nullptr);
    // These three kinds answer null, so a caller has to test the pointer before reading through
    // it.
    EXPECT_EQ(invalid("x").provider_error(), nullptr);
    EXPECT_EQ(worker_stopped().provider_error(), nullptr);
    EXPECT_EQ(Error(Error::Journal{"x"}).provider_error(), nullptr);
}

// The SQLite message and code are never shown, whatever they are.
TEST(MigrationError, SqliteFailuresShowOnlyTheFixedText) {
    const sqlite::Error errors[] = {
        {sqlite::ErrorKind::sqlite, 5, "database is locked", -1},
        {sqlite::ErrorKind::sqlite, 2067, "UNIQUE constraint failed: runs.id", -1},
        {sqlite::ErrorKind::no_rows, 1, "no rows", -1},
        {sqlite::ErrorKind::wrong_column_type, 1, "column plan holds NULL", 0},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.message);
        const Error error = from_sqlite(e);
        EXPECT_TRUE(error.is<Error::Journal>());
        EXPECT_EQ(error.message(), journal_text);
    }
}

TEST(MigrationError, JsonFailuresShowOnlyTheFixedText) {
    // Four ways to fail: an object and an array cut short, a complete string followed by more
    // text, and an object with the key "a" twice.
    const char* texts[] = {"{", "[1,2", "\"mail\" x", "{\"a\":1,\"a\":2}"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto read = json::from_text<std::string>(text);
        ASSERT_FALSE(read);
        const Error error = from_json(read.error());
        // A JSON failure becomes Invalid, whereas an SQLite failure becomes Journal.
        EXPECT_TRUE(error.is<Error::Invalid>());
        EXPECT_EQ(error.message(), "Invalid migration record");
    }
}

}  // namespace
}  // namespace quorvane::migration
