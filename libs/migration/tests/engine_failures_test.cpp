#include "quorvane/migration/engine.hpp"

#include <cctype>
#include <chrono>
#include <ostream>

#include "engine_fixture.hpp"

namespace quorvane::migration::testing {
namespace {

using contracts::FolderRole;
using namespace std::chrono_literals;

// Three messages in the source inbox (two pages), an empty destination inbox.
class EngineFailures : public EngineTest {
  protected:
    void SetUp() override {
        source_->add_folder("inbox", "Inbox", FolderRole::Inbox);
        for (const char* m : {"m1", "m2", "m3"})
            source_->add_message("inbox", m, mime_of(m), meta_of(1'600'000'000));
        destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
        run_ = start(plan_of({selected(DataKind::Mail, "inbox", "Inbox")}));
    }

    // "state|retry_at - now|detail|side/operation/reason" of the run's row.
    std::string wait_line() {
        return rows(
            "SELECT state, ifnull(retry_at-" + std::to_string(test_now) +
            ",'NULL'), detail, ifnull(json_extract(retry_info,'$.side')||'/'||"
            "json_extract(retry_info,'$.operation')||'/'||json_extract(retry_info,'$.reason'),'NULL') "
            "FROM runs WHERE id=" +
            run_);
    }

    std::string run_;
};

ProviderError throttled(std::optional<std::uint16_t> status, std::chrono::milliseconds after) {
    return ProviderError::Throttled{.server = "mx.example.test",
                                    .http_status = status,
                                    .server_delay = status.has_value(),
                                    .upload_quota = false,
                                    .retry_after = after};
}

// A table case's name as GoogleTest takes it: its letters and digits, '_' for the rest.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

struct FailureCase {
    const char* name;
    bool on_source;    // which fake is scripted
    const char* call;  // the operation scripted
    int earlier;       // calls of it that go through first
    ProviderError error;
    const char* wait;    // wait_line() when the engine first sleeps, else when it has returned
    const char* end;     // view() when the engine has returned
    const char* failed;  // key|error of failed items
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

const FailureCase failure_cases[] = {
    // Copy: the three transient cases wait (or need a sign-in) and leave the item pending.
    {"read, network", true, "export_mime", 0, ProviderError::network("reset by peer"),
     "waiting|16|Network unavailable: reset by peer|source/read/connection", "completed|finished|3|3|0|0",
     ""},
    {"import, throttled with the server's delay", false, "import_mime", 1, throttled(429, 30s),
     "waiting|31|Provider temporarily throttled requests|destination/import/rate_limit",
     "completed|finished|3|3|0|0", ""},
    {"verify, throttled without a delay", false, "export_mime_with_memberships", 0,
     throttled(std::nullopt, 0ms),
     "waiting|2|Provider temporarily throttled requests|destination/verify/server_busy",
     "completed|finished|3|3|0|0", ""},
    {"import, authentication", false, "import_mime", 0,
     ProviderError::auth(contracts::AuthKind::TokenExpired),
     "auth_required|NULL|Access token expired|destination/import/authentication",
     "auth_required|copy|3|0|0|0", ""},
    // Copy: every other provider case fails the item alone.
    {"read, not found", true, "export_mime", 1, ProviderError::not_found(),
     "completed_with_errors|NULL|NULL|NULL", "completed_with_errors|finished|3|2|0|1",
     "mail:m2|Item not found"},
    {"import, conflict", false, "import_mime", 0, ProviderError::conflict(),
     "completed_with_errors|NULL|NULL|NULL", "completed_with_errors|finished|3|2|0|1",
     "mail:m1|Item changed or conflicts with existing data"},
    {"import, too large", false, "import_mime", 2, ProviderError::too_large(1000),
     "completed_with_errors|NULL|NULL|NULL", "completed_with_errors|finished|3|2|0|1",
     "mail:m3|Message exceeds the limit of 1000 bytes"},
    {"verify, unsupported", false, "export_mime_with_memberships", 0, ProviderError::unsupported("Export"),
     "completed_with_errors|NULL|NULL|NULL", "completed_with_errors|finished|3|2|0|1",
     "mail:m1|Not supported: Export"},
    // Inventory: nothing fails an item; the page waits 60 seconds (or the server's delay).
    {"second page, network", true, "migration_page", 1, ProviderError::network("down"),
     "waiting|61|Network unavailable: down|source/inventory/connection", "completed|finished|3|3|0|0", ""},
    {"first page, not found", true, "migration_page", 0, ProviderError::not_found(),
     "waiting|61|Item not found|source/inventory/connection", "completed|finished|3|3|0|0", ""},
    {"second page, conflict", true, "migration_page", 1, ProviderError::conflict(),
     "waiting|61|Item changed or conflicts with existing data|source/inventory/connection",
     "completed|finished|3|3|0|0", ""},
    {"page, throttled", true, "migration_page", 0, throttled(503, 120s),
     "waiting|121|Provider temporarily throttled requests|source/inventory/unavailable",
     "completed|finished|3|3|0|0", ""},
    {"folder mapping, source listing", true, "list_folders", 0, ProviderError::network("down"),
     "waiting|61|Network unavailable: down|source/folder_mapping/connection", "completed|finished|3|3|0|0",
     ""},
    {"folder mapping, destination authentication", false, "list_folders", 0,
     ProviderError::auth(contracts::AuthKind::SignInRequired),
     "auth_required|NULL|Sign in required|destination/folder_mapping/authentication",
     "auth_required|inventory|0|0|0|0", ""},
};

class EngineFailureClasses : public EngineFailures, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EngineFailureClasses, LeadToTheirWaitOrSignIn) {
    const FailureCase& c = GetParam();
    auto& fake = c.on_source ? *source_ : *destination_;
    for (int i = 0; i < c.earlier; ++i)
        fake.script(c.call, Scripted::fall_through());
    fake.script(c.call, Scripted::error(c.error));
    std::string seen;
    clock_->on_sleep = [&](int count) -> asio::awaitable<void> {
        if (count == 1) seen = wait_line();
        co_return;
    };
    EXPECT_EQ(step(run_), "ok");
    if (seen.empty()) seen = wait_line();
    EXPECT_EQ(seen, c.wait);
    EXPECT_EQ(view(run_), c.end);
    EXPECT_EQ(rows("SELECT key||'|'||error FROM items WHERE state='failed'"), c.failed);
    // Whatever happened on the way, a finished run holds every message once at the destination.
    if (std::string_view(c.end).starts_with("completed")) {
        std::vector<std::string> all{mime_of("m1"), mime_of("m2"), mime_of("m3")};
        std::ranges::sort(all);
        if (*c.failed == '\0') {
            EXPECT_EQ(mimes_in(*destination_, "dinbox"), all);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EngineFailureClasses, ::testing::ValuesIn(failure_cases),
                         case_name<FailureCase>);

TEST_F(EngineFailures, FailedPageIsReadAgainFromItsStoredCursor) {
    source_->script("migration_page", Scripted::fall_through());
    source_->script("migration_page", Scripted::error(ProviderError::network("down")));
    ASSERT_EQ(step(run_), "ok");
    const auto pages = calls_of(*source_, "migration_page(");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], "migration_page(1:inbox, none)");
    EXPECT_NE(pages[1], pages[0]);
    EXPECT_EQ(pages[2], pages[1]);
}

TEST_F(EngineFailures, ConflictDuringInventoryStartsTheCollectionAgain) {
    source_->script("migration_page", Scripted::fall_through());
    source_->script("migration_page", Scripted::error(ProviderError::conflict()));
    std::string during;
    clock_->on_sleep = [&](int count) -> asio::awaitable<void> {
        if (count == 1)
            during = rows("SELECT ifnull(cursor,'NULL'), done FROM collections") + " items " +
                     rows("SELECT count(*) FROM items");
        co_return;
    };
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(during, "NULL|0 items 0");
    EXPECT_EQ(calls_of(*source_, "migration_page(1:inbox, none)").size(), 2u);
    EXPECT_EQ(view(run_), "completed|finished|3|3|0|0");
}

TEST_F(EngineFailures, WaitSleepsInOneSecondTurnsWithoutOtherWork) {
    destination_->script("import_mime", Scripted::error(ProviderError::network("down")));
    std::size_t destination_calls = 0;
    std::vector<std::string> during;
    clock_->on_sleep = [&](int count) -> asio::awaitable<void> {
        if (count == 1) destination_calls = destination_->calls().size();
        during.push_back(std::to_string(clock_->seconds() - test_now) + ":" +
                         std::to_string(destination_->calls().size() - destination_calls));
        co_return;
    };
    ASSERT_EQ(step(run_), "ok");
    // The retry time is 16 seconds ahead: sixteen sleeps of one second, and nothing else until then.
    std::vector<std::string> want;
    for (int second = 1; second <= 16; ++second)
        want.push_back(std::to_string(second) + ":0");
    EXPECT_EQ(during, want);
    EXPECT_EQ(view(run_), "completed|finished|3|3|0|0");
    // The same item was imported again after the wait.
    const auto imports = calls_of(*destination_, "import_mime(");
    ASSERT_EQ(imports.size(), 4u);
    EXPECT_EQ(imports[0], imports[1]);
}

// One item failing again and again with a transient error must not hold the run: after the fifth
// time, the next item is tried in its place. When that one copies, the account is reachable and the
// first item fails with its last error; when it fails too, the run waits as before.
struct StreakCase {
    const char* name;
    int failures;  // of export_mime in a row, the last "reset by peer"
    std::vector<std::string> reads;
    const char* end;
    const char* failed;
};

void PrintTo(const StreakCase& c, std::ostream* out) {
    *out << c.name;
}

const StreakCase streak_cases[] = {
    {"four times: the same item again",
     4,
     {"m1", "m1", "m1", "m1", "m1", "m2", "m3"},
     "completed|finished|3|3|0|0",
     ""},
    {"five times, and the next item copies",
     5,
     {"m1", "m1", "m1", "m1", "m1", "m2", "m3"},
     "completed_with_errors|finished|3|2|0|1",
     "mail:m1|Network unavailable: reset by peer"},
    {"six times: the next item fails as well, and the first is tried again",
     6,
     {"m1", "m1", "m1", "m1", "m1", "m2", "m1", "m2", "m3"},
     "completed|finished|3|3|0|0",
     ""},
};

class EngineFailureStreaks : public EngineFailures, public ::testing::WithParamInterface<StreakCase> {};

TEST_P(EngineFailureStreaks, ItemThatKeepsFailingGivesWayWhenTheNextOneCopies) {
    const StreakCase& c = GetParam();
    for (int i = 1; i <= c.failures; ++i)
        source_->script("export_mime",
                        Scripted::error(ProviderError::network(i == c.failures ? "reset by peer" : "reset")));
    ASSERT_EQ(step(run_), "ok");
    std::vector<std::string> reads;
    for (const auto& call : calls_of(*source_, "export_mime("))
        reads.push_back(call.substr(call.find(':') + 1, 2));
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(view(run_), c.end);
    EXPECT_EQ(rows("SELECT key||'|'||error FROM items WHERE state='failed'"), c.failed);
    if (*c.failed == '\0') return;
    // The failed item comes back with a retry of the failed items.
    ASSERT_TRUE(await(journal::control_run(journal_, run_, "retry_failed")));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "completed|finished|3|3|0|0");
}

INSTANTIATE_TEST_SUITE_P(Table, EngineFailureStreaks, ::testing::ValuesIn(streak_cases),
                         case_name<StreakCase>);

TEST(EngineCopyFailure, SortsFailuresIntoWaitsAndFailedItems) {
    using engine::CopyFailure;
    const struct {
        const char* name;
        Error failure;
        CopyFailure want;
    } cases[] = {
        {"step auth",
         provider_step(ProviderError::auth(contracts::AuthKind::SignInRequired), side::source,
                       operation::read),
         CopyFailure::Wait},
        {"step network", provider_step(ProviderError::network("x"), side::destination, operation::import),
         CopyFailure::Wait},
        {"content throttled", content(ProviderError::Throttled{}), CopyFailure::Wait},
        {"journal", Error::Journal{"Could not commit or read local migration progress"}, CopyFailure::Wait},
        {"lost worker", worker_stopped(), CopyFailure::Wait},
        {"step tls", provider_step(ProviderError::tls("x"), side::source, operation::read),
         CopyFailure::FailItem},
        {"content not found", content(ProviderError::not_found()), CopyFailure::FailItem},
        {"step conflict", provider_step(ProviderError::conflict(), side::destination, operation::import),
         CopyFailure::FailItem},
        {"content too large", content(ProviderError::too_large(4194304)), CopyFailure::FailItem},
        {"step invalid", provider_step(ProviderError::invalid("x"), side::destination, operation::verify),
         CopyFailure::FailItem},
        {"invalid", invalid("Missing staged resource"), CopyFailure::FailItem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::sort_copy_failure(c.failure), c.want);
    }
}

}  // namespace
}  // namespace quorvane::migration::testing
