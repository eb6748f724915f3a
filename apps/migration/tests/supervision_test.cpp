// Runs driven through the commands and the supervisor, over fake providers: a run started with
// migration_start proceeds to its end, migration_status follows it, migration_control steers it,
// failed steps are recorded for a retry or a new sign-in, and a run left running continues after
// the service is opened again.

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvane/app/commands.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/text/instant.hpp"
#include "service_fixture.hpp"

namespace quorvane::app::testing {
namespace {

using migration::model::RunView;
using migration::model::Selection;

// A step that changes nothing and yields for a moment, so that a run stays running for as long as
// the test steers it.
StepFn idle_step() {
    return
        [](migration::journal::JournalHandle, std::string, std::shared_ptr<contracts::Provider>,
           std::shared_ptr<contracts::Provider>) -> asio::awaitable<std::expected<void, migration::Error>> {
            return []() -> asio::awaitable<std::expected<void, migration::Error>> {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::use_awaitable);
                co_return std::expected<void, migration::Error>();
            }();
        };
}

// A step that fails with `error` for as long as `failing` holds, and then changes nothing.
StepFn failing_step(migration::Error error,
                    std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(true)) {
    return [error, failing](migration::journal::JournalHandle journal, std::string run,
                            std::shared_ptr<contracts::Provider> source,
                            std::shared_ptr<contracts::Provider> destination) {
        if (!failing->load())
            return idle_step()(std::move(journal), std::move(run), std::move(source), std::move(destination));
        return [](migration::Error e) -> asio::awaitable<std::expected<void, migration::Error>> {
            co_return std::unexpected(e);
        }(error);
    };
}

class SupervisionTest : public ServiceTest {
  protected:
    SupervisionTest() {
        source_->add_folder("INBOX", "Inbox", contracts::FolderRole::Inbox);
        source_->add_message("INBOX", "m1", contracts::Bytes(mime_of("m1")));
        source_->add_message("INBOX", "m2", contracts::Bytes(mime_of("m2")));
    }

    // Reads the catalog and starts a run of the inbox; answers the run's id.
    std::string start(const std::shared_ptr<MigrationService>& service) {
        auto catalog = await(commands::migration_catalog(service, id(1), id(2)));
        EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().message);
        if (!catalog || catalog->collections.empty()) return "0";
        // The inbox as the catalog keys it: "mail:" and the folder's remote id.
        inbox_ = catalog->collections.front().key;
        auto view =
            await(commands::migration_start(service, id(1), id(2), {Selection{inbox_, std::nullopt}}));
        EXPECT_TRUE(view) << (view ? "" : view.error().message);
        return view ? view->id : "0";
    }

    RunView status(const std::shared_ptr<MigrationService>& service, const std::string& run) {
        auto view = await(commands::migration_status(service, run));
        EXPECT_TRUE(view) << (view ? "" : view.error().message);
        return view ? *view : RunView{.id = "", .source = id(1), .target = id(1)};
    }

    std::string control(const std::shared_ptr<MigrationService>& service, const std::string& run,
                        const std::string& action) {
        auto view = await(commands::migration_control(service, run, action));
        return view ? view->state : view.error().message;
    }

    bool live(const std::shared_ptr<MigrationService>& service, const std::string& run) {
        return await(service->has_live_task(run));
    }

    std::string inbox_ = "mail:none";
};

TEST_F(SupervisionTest, AStartedRunIsCopiedToTheEndAndReportedByStatus) {
    auto service = open_service(options());
    ASSERT_TRUE(service);
    const auto run = start(service);
    ASSERT_TRUE(eventually([&] { return status(service, run).state == "completed"; }));
    const auto view = status(service, run);
    EXPECT_EQ(view.phase, "finished");
    EXPECT_EQ(view.counts.verified, 2u);
    EXPECT_TRUE(view.finished_at.has_value());
    EXPECT_TRUE(eventually([&] { return !live(service, run); }));

    auto runs = await(commands::migration_runs(service));
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().id, run);
    auto report = await(commands::migration_report(service, run));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->run.state, "completed");
    EXPECT_TRUE(report->failures.empty());
}

TEST_F(SupervisionTest, StartingNeedsACatalogReadInThisProcessAndNoUnfinishedRun) {
    auto o = options();
    o.step = idle_step();
    auto service = open_service(o);
    ASSERT_TRUE(service);
    auto unread = await(commands::migration_start(service, id(1), id(2), {Selection{inbox_, std::nullopt}}));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), CoreError::invalid("Read the available collections before starting"));

    const auto run = start(service);
    EXPECT_EQ(control(service, run, "pause"), "paused");
    auto second = await(commands::migration_start(service, id(1), id(2), {Selection{inbox_, std::nullopt}}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CoreError::invalid("Finish or cancel the current migration first"));
    EXPECT_EQ(control(service, run, "cancel"), "cancelled");
    auto third = await(commands::migration_start(service, id(1), id(2), {Selection{inbox_, std::nullopt}}));
    EXPECT_TRUE(third);
}

TEST_F(SupervisionTest, ControlActionsMoveTheRunAndItsTask) {
    auto o = options();
    o.step = idle_step();
    auto service = open_service(o);
    ASSERT_TRUE(service);
    const auto run = start(service);
    EXPECT_TRUE(live(service, run));

    struct Step {
        std::string action;
        std::string expected;  // the state answered, or the refusal
        bool task_live;
    };
    const std::vector<Step> steps = {
        {"retry_now", "This migration action is not available in its current state", true},
        {"stop", "This migration action is not available in its current state", true},
        {"pause", "paused", false},
        {"pause", "This migration action is not available in its current state", false},
        {"resume", "running", true},
        {"retry_failed", "running", true},
        {"cancel", "cancelled", false},
        {"resume", "This migration action is not available in its current state", false},
        {"pause", "This migration action is not available in its current state", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.action + " -> " + step.expected);
        EXPECT_EQ(control(service, run, step.action), step.expected);
        EXPECT_TRUE(eventually([&] { return live(service, run) == step.task_live; }));
    }
    EXPECT_TRUE(status(service, run).finished_at.has_value());

    auto missing = await(commands::migration_status(service, "999"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              CoreError::invalid("Migration journal is unavailable: Could not commit or read local "
                                 "migration progress"));
}

TEST_F(SupervisionTest, EnsuringATaskTwiceStartsOne) {
    auto o = options();
    o.step = idle_step();
    auto service = open_service(o);
    ASSERT_TRUE(service);
    const auto run = start(service);
    const int calls = state_->provider_calls.load();
    await(service->ensure_run_task(run));
    await(service->ensure_run_task(run));
    EXPECT_TRUE(live(service, run));
    // One task reuses the cached providers; a second one would not connect either, so the journal
    // is the witness: pausing ends the one task, and nothing else keeps the run going.
    EXPECT_EQ(control(service, run, "pause"), "paused");
    EXPECT_TRUE(eventually([&] { return !live(service, run); }));
    EXPECT_EQ(state_->provider_calls.load(), calls);
}

TEST_F(SupervisionTest, FailedStepsWaitForARetryOrForANewSignIn) {
    struct Case {
        std::string name;
        migration::Error error;
        std::string state;
        bool retry_time;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"network", migration::content(contracts::ProviderError::network("down")), "waiting", true,
         "Network unavailable: down"},
        {"protocol", migration::invalid("Broken answer"), "waiting", true, "Broken answer"},
        {"sign-in", migration::content(contracts::ProviderError(contracts::ProviderError::Auth{})),
         "auth_required", false, "Sign in required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempProfile profile;
        auto o = options();
        auto failing = std::make_shared<std::atomic<bool>>(true);
        o.step = failing_step(c.error, failing);
        auto opened = await(MigrationService::open(profile.profile(), std::nullopt, o));
        ASSERT_TRUE(opened);
        auto service = *opened;
        const auto run = start(service);
        ASSERT_TRUE(eventually([&] { return status(service, run).state == c.state; }));
        const auto view = status(service, run);
        EXPECT_EQ(view.detail.value_or("none"), c.detail);
        EXPECT_EQ(view.retry_at.has_value(), c.retry_time);
        if (view.retry_at) {
            const auto now = service->clock()->now().unix_seconds();
            EXPECT_GT(*view.retry_at, now + 20);
            EXPECT_LE(*view.retry_at, now + 30);
        }
        // The failed step dropped every cached provider.
        EXPECT_TRUE(eventually([&] {
            return !await(service->has_cached_provider(id(1))) && !await(service->has_cached_provider(id(2)));
        }));
        if (c.state == "auth_required") {
            EXPECT_TRUE(eventually([&] { return !live(service, run); }));
        } else {
            // The server is back: the retry runs at once and the run goes on.
            failing->store(false);
            EXPECT_EQ(control(service, run, "retry_now"), "running");
        }
        EXPECT_EQ(control(service, run, "cancel"), "cancelled");
    }
}

TEST_F(SupervisionTest, FailuresToConnectAreRecordedLikeFailedSteps) {
    struct Case {
        std::string name;
        std::optional<CoreError> provider_failure;  // none: the connection never answers
        std::string state;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"sign-in needed", CoreError{"AuthRequired", "Sign in to this account again", false}, "auth_required",
         "Sign in to this account again"},
        {"no answer", std::nullopt, "waiting",
         "Connection timed out. The saved account and migration are preserved. Try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempProfile profile;
        auto clock = std::make_shared<rt::ManualClock>(*text::Instant::from_unix(1'700'000'000));
        auto o = options();
        o.clock = clock;
        o.step = idle_step();
        o.connect_deadline = std::chrono::seconds(1);
        auto opened = await(MigrationService::open(profile.profile(), std::nullopt, o));
        ASSERT_TRUE(opened);
        auto service = *opened;
        const auto run = start(service);
        ASSERT_TRUE(live(service, run));

        // The run steps on the providers connected for the catalog; once they are dropped, its next
        // step has to connect again.
        if (c.provider_failure) {
            std::lock_guard lock(state_->mutex);
            state_->provider_failure = c.provider_failure;
        } else {
            state_->provider_hangs = true;
        }
        await(service->clear_providers());
        if (!c.provider_failure) {
            // Only the connection's deadline sleeps on this clock while the run steps.
            clock->wait_for_sleepers(1);
            clock->advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(eventually([&] { return status(service, run).state == c.state; }));
        const auto view = status(service, run);
        EXPECT_EQ(view.detail.value_or("none"), c.detail);
        if (c.provider_failure) {
            EXPECT_FALSE(view.retry_at.has_value());
            EXPECT_TRUE(eventually([&] { return !live(service, run); }));
        } else {
            EXPECT_EQ(view.retry_at, std::optional<std::int64_t>(clock->now().unix_seconds() + 30));
            EXPECT_TRUE(live(service, run));
        }
        // A waiting task looks again after its pause, finds the run cancelled and ends.
        if (!c.provider_failure) clock->wait_for_sleepers(1);
        EXPECT_EQ(control(service, run, "cancel"), "cancelled");
        if (!c.provider_failure) clock->advance(std::chrono::seconds(1));
        EXPECT_TRUE(eventually([&] { return !live(service, run); }));
        {
            std::lock_guard lock(state_->mutex);
            state_->provider_failure.reset();
        }
        state_->provider_hangs = false;
    }
}

TEST_F(SupervisionTest, ARunWhoseRowDisappearsEndsItsTask) {
    auto o = options();
    o.step = idle_step();
    auto service = open_service(o);
    ASSERT_TRUE(service);
    const auto run = start(service);
    ASSERT_TRUE(live(service, run));
    auto remove = [&](migration::journal::Locked& locked) -> migration::journal::Result<void> {
        auto done = locked.connection.execute_batch(
            "DELETE FROM memberships WHERE run=" + run + "; DELETE FROM items WHERE run=" + run +
            "; DELETE FROM collections WHERE run=" + run + "; DELETE FROM runs WHERE id=" + run + ";");
        if (!done) return std::unexpected(migration::invalid(done.error().message));
        return {};
    };
    ASSERT_TRUE(service->journal()->with_connection(remove));
    EXPECT_TRUE(eventually([&] { return !live(service, run); }));
    auto gone = await(commands::migration_status(service, run));
    EXPECT_FALSE(gone);
    // A task started again for it ends the same way.
    await(service->ensure_run_task(run));
    EXPECT_TRUE(eventually([&] { return !live(service, run); }));
}

TEST_F(SupervisionTest, AFailureRecordedWhilePausedKeepsTheRunPaused) {
    auto o = options();
    o.step = failing_step(migration::invalid("Broken answer"));
    auto service = open_service(o);
    ASSERT_TRUE(service);
    const auto run = start(service);
    EXPECT_EQ(control(service, run, "pause"), "paused");
    ASSERT_TRUE(eventually([&] { return !live(service, run); }));
    EXPECT_EQ(status(service, run).state, "paused");
}

TEST_F(SupervisionTest, ARunLeftRunningContinuesWhenTheServiceIsOpenedAgain) {
    std::string run;
    {
        // The first "process": its step never ends, as if the program were closed mid-step.
        rt::Runtime first(2, 2);
        auto o = options();
        o.step = [](migration::journal::JournalHandle, std::string, std::shared_ptr<contracts::Provider>,
                    std::shared_ptr<contracts::Provider>) {
            return []() -> asio::awaitable<std::expected<void, migration::Error>> {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await timer.async_wait(asio::use_awaitable);
                co_return std::expected<void, migration::Error>();
            }();
        };
        auto opened = first.block_on(MigrationService::open(profile_.profile(), std::nullopt, o));
        ASSERT_TRUE(opened);
        auto service = *opened;
        auto catalog = first.block_on(commands::migration_catalog(service, id(1), id(2)));
        ASSERT_TRUE(catalog && !catalog->collections.empty());
        inbox_ = catalog->collections.front().key;
        auto view = first.block_on(
            commands::migration_start(service, id(1), id(2), {Selection{inbox_, std::nullopt}}));
        ASSERT_TRUE(view);
        run = view->id;
        service.reset();
        // Ending the runtime ends every task of the first process, and with them the service.
    }
    auto service = open_service(options());
    ASSERT_TRUE(service);
    EXPECT_EQ(status(service, run).state, "running");
    asio::co_spawn(runtime_.executor(), supervisor_task(service), asio::detached);
    ASSERT_TRUE(eventually([&] { return status(service, run).state == "completed"; }));
    EXPECT_EQ(status(service, run).counts.verified, 2u);
}

}  // namespace
}  // namespace quorvane::app::testing
