/*
 * Runs a three-message mail copy against fake providers and a test clock, and changes the run in
 * the journal while the engine waits or is inside a provider call. A hook on the clock's sleeps
 * issues the action, so it lands at a fixed point of the run. After step() returns, the tests
 * compare the journal, the calls the fakes recorded and the messages stored at the destination.
 * Where the run is to go on, a second action and step() must finish it with each message copied
 * once.
 */
#include "quorvane/migration/engine.hpp"

#include <chrono>
#include <ostream>

#include "engine_fixture.hpp"

namespace quorvane::migration::testing {
namespace {

using contracts::FolderRole;
using namespace std::chrono_literals;

// Three messages, copied while the user acts on the run through its controls.
class EngineControls : public EngineTest {
  protected:
    void SetUp() override {
        source_->add_folder("inbox", "Inbox", FolderRole::Inbox);
        for (const char* m : {"m1", "m2", "m3"})
            source_->add_message("inbox", m, mime_of(m), meta_of(1'600'000'000));
        // The plan names no target folder, yet the copies are expected here.
        destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
        run_ = start(plan_of({selected(DataKind::Mail, "inbox", "Inbox")}));
    }

    // The user's action `action` after the `at`-th sleep of the clock.
    void act_at(int at, std::string action) {
        // A coroutine lambda reads its captures from the stored closure, so on_sleep may be
        // replaced only once step() has returned.
        clock_->on_sleep = [this, at, action](int count) -> asio::awaitable<void> {
            if (count != at) co_return;
            auto done = co_await journal::control_run(journal_, run_, action);
            EXPECT_TRUE(done) << action << ": " << (done ? "" : done.error().message());
        };
    }

    // Sorted and compared as a whole, so a missing, altered or duplicated message shows up.
    std::vector<std::string> all_messages() {
        std::vector<std::string> all{mime_of("m1"), mime_of("m2"), mime_of("m3")};
        std::ranges::sort(all);
        return all;
    }

    std::string run_;
};

struct WaitCase {
    const char* action;  // taken during the first second of a 16-second wait
    const char* after;   // view() when the engine has returned
    const char* then;    // a second action and engine call, or ""
    const char* end;     // view() at the end
    int sleeps;          // sleeps in all
    std::size_t at_destination;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WaitCase.
void PrintTo(const WaitCase& c, std::ostream* out) {
    *out << c.action;
}

class EngineControlsDuringWait : public EngineControls, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(EngineControlsDuringWait, TakeEffectAtTheNextTurn) {
    const WaitCase& c = GetParam();
    // One failed import starts the wait; later imports are unscripted and succeed.
    destination_->script("import_mime", Scripted::error(ProviderError::network("down")));
    act_at(1, c.action);
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), c.after);
    if (*c.then != '\0') {
        clock_->on_sleep = nullptr;
        ASSERT_TRUE(await(journal::control_run(journal_, run_, c.then)));
        ASSERT_EQ(step(run_), "ok");
    }
    EXPECT_EQ(view(run_), c.end);
    // Pause sleeps once before and 15 times after the resume, 16 in all; a wait begun afresh would
    // give 17.
    EXPECT_EQ(clock_->sleeps(), c.sleeps);
    EXPECT_EQ(destination_->ids_in("dinbox").size(), c.at_destination);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineControlsDuringWait,
    ::testing::Values(
        // A pause keeps the wait; resuming waits out the rest of it.
        WaitCase{"pause", "paused|copy|3|0|0|0", "resume", "completed|finished|3|3|0|0", 16, 3},
        WaitCase{"cancel", "cancelled|copy|3|0|0|0", "", "cancelled|copy|3|0|0|0", 1, 0},
        // Retry now ends the wait at once.
        WaitCase{"retry_now", "completed|finished|3|3|0|0", "", "completed|finished|3|3|0|0", 1, 3}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.action); });

TEST_F(EngineControls, PauseDuringAWaitKeepsItsRetryTime) {
    destination_->script("import_mime", Scripted::error(ProviderError::network("down")));
    act_at(1, "pause");
    ASSERT_EQ(step(run_), "ok");
    // Still 16 although one second has passed: retry_at is a fixed point in time, and the pause
    // alters neither it nor the detail.
    EXPECT_EQ(rows("SELECT state, retry_at-" + std::to_string(test_now) + ", detail FROM runs"),
              "paused|16|Network unavailable: down");
}

struct SlowCase {
    const char* name;
    bool on_source;
    const char* call;    // slowed down by one second, during which the user pauses
    const char* items;   // key|state|staged|has target, after the pause
    const char* absent;  // a destination call the paused step must not have made
};

void PrintTo(const SlowCase& c, std::ostream* out) {
    *out << c.name;
}

class EnginePauseDuringACall : public EngineControls, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(EnginePauseDuringACall, StopsBeforeTheNextStageAndResumesFromIt) {
    const SlowCase& c = GetParam();
    auto& fake = c.on_source ? *source_ : *destination_;
    // The call still does its normal work, only a second later; that delay is the first sleep, so
    // the pause arrives while the call is in progress.
    fake.script(c.call, Scripted::fall_through().after(1s));
    act_at(1, "pause");
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "paused|copy|3|0|0|0");
    // The slowed call's result is kept despite the pause: m1 has its payload after the read, and
    // its target too after the import. It stays pending because it is not yet verified.
    EXPECT_EQ(rows("SELECT key, state, payload IS NOT NULL, target IS NOT NULL FROM items ORDER BY key"),
              c.items);
    EXPECT_TRUE(calls_of(*destination_, c.absent).empty());

    clock_->on_sleep = nullptr;
    ASSERT_TRUE(await(journal::control_run(journal_, run_, "resume")));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "completed|finished|3|3|0|0");
    // Nothing was read or imported twice.
    EXPECT_EQ(calls_of(*source_, "export_mime(").size(), 3u);
    // The opening parenthesis keeps export_mime_with_memberships out of the export count above.
    // Three imports cover both steps: in the import case, one before the pause and two after.
    EXPECT_EQ(calls_of(*destination_, "import_mime(").size(), 3u);
    EXPECT_EQ(mimes_in(*destination_, "dinbox"), all_messages());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnginePauseDuringACall,
    ::testing::Values(SlowCase{"read", true, "export_mime",
                               "mail:m1|pending|1|0\nmail:m2|pending|0|0\nmail:m3|pending|0|0",
                               "import_mime("},
                      SlowCase{"import", false, "import_mime",
                               "mail:m1|pending|1|1\nmail:m2|pending|0|0\nmail:m3|pending|0|0",
                               "export_mime_with_memberships("}),
    [](const ::testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.name); });

TEST_F(EngineControls, RetryFailedCopiesTheFailedItemsAgain) {
    // Scripted answers are used up in order: m1 imports normally, m2 gets the error, and m3 finds
    // no script left.
    destination_->script("import_mime", Scripted::fall_through());
    destination_->script("import_mime", Scripted::error(ProviderError::unsupported("Import")));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "completed_with_errors|finished|3|2|0|1");
    EXPECT_EQ(rows("SELECT key, error FROM items WHERE state='failed'"), "mail:m2|Not supported: Import");

    ASSERT_TRUE(await(journal::control_run(journal_, run_, "retry_failed")));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "completed|finished|3|3|0|0");
    EXPECT_EQ(mimes_in(*destination_, "dinbox"), all_messages());
}

TEST_F(EngineControls, SignInRequiredStopsTheRunUntilResumed) {
    source_->script("export_mime", Scripted::error(ProviderError::auth(contracts::AuthKind::SignInRequired)));
    // step() succeeds even though the provider refused; the refusal shows only in the run's state.
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "auth_required|copy|3|0|0|0");
    // The engine does nothing for a run that waits for a sign-in.
    source_->clear_calls();
    // Asking the source for its identity is the one call allowed here.
    ASSERT_EQ(step(run_), "ok");
    for (const auto& call : source_->calls())
        EXPECT_EQ(call, "migration_identity()");

    ASSERT_TRUE(await(journal::control_run(journal_, run_, "resume")));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "completed|finished|3|3|0|0");
    EXPECT_EQ(mimes_in(*destination_, "dinbox"), all_messages());
}

}  // namespace
}  // namespace quorvane::migration::testing
