// Opening the migration service: the profile folder, the single-instance lock, the core, then the
// journal; and the account access under the connection deadline.

#include "quorvane/app/service.hpp"

#include <sys/stat.h>

#include <fstream>

#include "service_fixture.hpp"

namespace quorvane::app::testing {
namespace {

// Opens real services on temporary profile folders and checks what they leave on disk, in the lock
// and in the provider cache. mode_of and journal_text look at the result from outside, through the
// file system and through SQL on the service's journal. The lock lives as long as the service, so
// a test that reopens a profile must first let the earlier service go. The later tests swap the
// fake provider or make it hang or fail, and tell a cached provider from a new connection by its
// pointer or by the number of calls.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. If stat fails, the zeroed struct gives mode 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, so a folder compares as 0700.
    return st.st_mode & 0777;
}

// One text column of the journal, read under the journal's own lock.
std::string journal_text(const MigrationService& service, std::string_view sql) {
    // The return type is spelled out because the body returns both std::unexpected and a plain
    // string, from which no single type could be deduced.
    auto body = [&](migration::journal::Locked& locked) -> migration::journal::Result<std::string> {
        auto statement = locked.connection.prepare(sql);
        if (!statement) return std::unexpected(migration::invalid(statement.error().message));
        std::string out;
        for (;;) {
            // step has three outcomes: an error, false after the last row, and true with a row to
            // read. Rows are joined by commas, so the values a and NULL give "a,NULL", and a query
            // without rows gives an empty string.
            auto row = statement->step();
            if (!row) return std::unexpected(migration::invalid(row.error().message));
            if (!*row) return out;
            if (!out.empty()) out += ",";
            out += statement->text(0).value_or("NULL");
        }
    };
    auto out = service.journal()->with_connection(body);
    // The prefix makes a failed query show its cause in the mismatch instead of looking like an
    // empty result.
    return out ? *out : "error: " + out.error().message();
}

TEST_F(ServiceTest, OpeningCreatesAPrivateProfileAndAJournalAtVersionTwo) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    EXPECT_EQ(mode_of(profile_.profile()), 0700u);
    EXPECT_TRUE(std::filesystem::exists(profile_.profile() / "migration.lock"));
    EXPECT_EQ(journal_text(*service, "SELECT CAST(version AS TEXT) FROM migration_meta"), "2");
    // The query returns the column's own name if it exists and no row otherwise, so a missing
    // retry_info column would compare as an empty string.
    EXPECT_EQ(journal_text(*service, "SELECT name FROM pragma_table_info('runs') WHERE name='retry_info'"),
              "retry_info");
}

TEST_F(ServiceTest, OpeningNarrowsAWiderExistingProfileToOwnerOnly) {
    // create_directories is subject to the umask, so the chmod below fixes the starting mode.
    // Under a umask of 077 the folder would otherwise be 0700 already and the test would show
    // nothing.
    std::filesystem::create_directories(profile_.profile());
    ::chmod(profile_.profile().c_str(), 0755);
    auto service = open_service(options());
    ASSERT_TRUE(service);
    EXPECT_EQ(mode_of(profile_.profile()), 0700u);
}

TEST_F(ServiceTest, ASecondOpeningOfTheSameProfileIsRefusedWhileTheFirstLives) {
    auto first = open_service(options());
    ASSERT_TRUE(first);
    // Calls open directly, because open_service records a test failure when the opening is
    // refused, which is the expected result here.
    auto second = await(MigrationService::open(profile_.profile(), std::nullopt, options()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              CoreError::invalid("Vantrel Daderized Migration is already running for this profile"));
    // Another profile folder is not affected.
    auto other = await(MigrationService::open(profile_.root() / "other", std::nullopt, options()));
    EXPECT_TRUE(other);
    // The first keeps its lock; once it is gone the profile opens again.
    first.reset();
    EXPECT_TRUE(open_service(options()));
}

TEST_F(ServiceTest, FailuresAfterTheLockReleaseIt) {
    struct Case {
        std::string name;
        std::optional<std::string> google_file;
        std::optional<CoreError> core_failure;
        CoreError expected;
        bool journal_created;
    };
    // Both failures strike after the lock is taken and before the journal exists, hence
    // journal_created is false in each.
    const std::vector<Case> cases = {
        {"core refuses", std::nullopt, CoreError{"Protocol", "Storage worker stopped", false},
         CoreError{"Protocol", "Storage worker stopped", false}, false},
        {"Google client file refused", std::string("{}"), std::nullopt,
         CoreError{"Protocol", "Google sign-in configuration or response is invalid.", false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so a journal created by the previous case's final opening cannot
        // disturb the existence check.
        TempProfile profile;
        auto o = options();
        o.open_core = fake_core_opener(state_, c.core_failure);
        auto opened = await(MigrationService::open(profile.profile(), c.google_file, o));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.expected);
        // Has to be checked before the reopening below, which succeeds and so sets up a journal of
        // its own.
        EXPECT_EQ(std::filesystem::exists(profile.profile() / "migration.db"), c.journal_created);
        // The lock is free again.
        EXPECT_TRUE(await(MigrationService::open(profile.profile(), std::nullopt, options())));
    }
}

TEST_F(ServiceTest, AJournalOfAnUnknownVersionIsRefusedAndTheLockFreed) {
    for (const std::string version : {"3", "0"}) {
        SCOPED_TRACE(version);
        {
            // The inner block ends the service before the attempts below; with its lock still held
            // they would report a running instance and never reach the version check.
            auto service = open_service(options());
            ASSERT_TRUE(service);
            auto set = [&](migration::journal::Locked& locked) -> migration::journal::Result<void> {
                auto done = locked.connection.execute_batch("UPDATE migration_meta SET version=" + version);
                if (!done) return std::unexpected(migration::invalid(done.error().message));
                return {};
            };
            ASSERT_TRUE(service->journal()->with_connection(set));
        }
        // The second attempt tests the lock: had the first refusal kept it, this one would fail
        // with the "already running" message instead of the version message.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto opened = await(MigrationService::open(profile_.profile(), std::nullopt, options()));
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), CoreError::invalid("Migration journal needs a newer application"));
        }
        // The next version needs a profile that opens normally again, so the altered journal is
        // removed with its folder.
        std::filesystem::remove_all(profile_.profile());
    }
}

TEST_F(ServiceTest, FindAccountAnswersTheStoredRecordOrThatItIsGone) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    auto found = await(service->find_account(id(2)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->email, "target@example.org");
    // The fixture stores only accounts 1 and 2, so id 9 is well formed but unknown.
    auto gone = await(service->find_account(id(9)));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), CoreError::invalid("Account no longer exists"));
}

TEST_F(ServiceTest, CachedProvidersAreReusedUntilReplacedOrDropped) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    auto first = await(service->cached_provider(id(1)));
    ASSERT_TRUE(first);
    auto again = await(service->cached_provider(id(1)));
    ASSERT_TRUE(again);
    EXPECT_EQ(state_->provider_calls.load(), 1);

    // connect_provider always connects afresh and replaces the entry.
    auto replacement =
        FakeProvider::make(FakeOptions{.kind = contracts::AccountKind::Imap, .account = id(1)});
    // The fake core now hands out a different object, so the pointer comparisons below can tell a
    // new connection from the old cache entry.
    state_->providers[id(1)] = replacement;
    auto fresh = await(service->connect_provider(id(1)));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->get(), replacement.get());
    EXPECT_EQ(await(service->cached_provider(id(1)))->get(), replacement.get());

    await(service->clear_providers());
    // has_cached_provider looks without connecting, so this check does not add to the call count.
    EXPECT_FALSE(await(service->has_cached_provider(id(1))));
    ASSERT_TRUE(await(service->cached_provider(id(1))));
    // The three calls are the first cached_provider, the connect_provider, and the cached_provider
    // after the clearing. The lookups in between came from the cache.
    EXPECT_EQ(state_->provider_calls.load(), 3);
}

TEST_F(ServiceTest, AConnectionPastTheDeadlineFailsAndLeavesTheCacheAsItWas) {
    auto o = options();
    o.connect_deadline = std::chrono::milliseconds(50);
    auto service = open_service(o);
    ASSERT_TRUE(service);
    // Fills the cache for account 2 before connections start to hang, so the loop covers one
    // account with an entry to keep and one without.
    ASSERT_TRUE(await(service->cached_provider(id(2))));
    state_->provider_hangs = true;
    for (auto account : {id(1), id(2)}) {
        SCOPED_TRACE(account.to_string());
        // cached_provider would answer account 2 from the cache and never meet the deadline, so
        // the test connects explicitly.
        auto outcome = await(service->connect_provider(account));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(),
                  CoreError::invalid("Connection timed out. The saved account and migration are "
                                     "preserved. Try again."));
    }
    EXPECT_FALSE(await(service->has_cached_provider(id(1))));
    // The earlier entry stays.
    EXPECT_TRUE(await(service->has_cached_provider(id(2))));
}

TEST_F(ServiceTest, CoreFailuresOfTheConnectionAreAnsweredUnchanged) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    state_->provider_failure = CoreError{"Auth", "Sign in required", false};
    auto outcome = await(service->cached_provider(id(1)));
    ASSERT_FALSE(outcome);
    // The extra parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ(outcome.error(), (CoreError{"Auth", "Sign in required", false}));
    // A failed connection leaves no entry, so a later call has to connect again instead of
    // repeating an old failure.
    EXPECT_FALSE(await(service->has_cached_provider(id(1))));
}

}  // namespace
}  // namespace quorvane::app::testing
