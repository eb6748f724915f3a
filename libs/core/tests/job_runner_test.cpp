#include "quorvane/core/job_runner.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quorvane/core/job_options.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/runtime/notify.hpp"
#include "runner_fixture.hpp"

namespace quorvane::core {
namespace {

using store::records::Job;
using store::records::JobKind;
using store::records::JobState;
using testing::eventually;

// The bare name, as the state column holds it.
std::string bare(JobState state) {
    const auto quoted = json::to_text(state);
    return quoted.substr(1, quoted.size() - 2);
}

TEST(JobResume, WhichStoredJobsAreResumed) {
    auto job = [](JobKind kind, JobState state, std::optional<std::string> error = {},
                  std::uint32_t total = 0, std::uint32_t done = 0, std::uint32_t failed = 0,
                  std::uint32_t skipped = 0) {
        const store::records::Scope scope{.account_id = testing::id(1),
                                          .folder_ids = {},
                                          .calendar_ids = {},
                                          .addressbook_ids = {},
                                          .recursive = false};
        Job j{.id = testing::id(1),
              .kind = kind,
              .source = scope,
              .target = scope,
              .options = {},
              .state = state,
              .created_at = {},
              .updated_at = {}};
        j.kind = kind;
        j.state = state;
        j.error = std::move(error);
        j.total = total;
        j.done = done;
        j.failed = failed;
        j.skipped = skipped;
        return j;
    };
    using enum JobKind;
    using enum JobState;
    const struct {
        const char* name;
        Job job;
        bool resumed;
    } cases[] = {
        {"queued copy", job(CopyMessages, queued), true},
        {"running move, left by a stopped process", job(MoveMessages, running), true},
        {"queued import", job(ImportFile, queued), true},
        {"running export", job(ExportFile, running), true},
        {"queued calendar copy", job(CopyEvents, queued), true},
        {"queued folder copy has no engine", job(CopyFolder, queued), false},
        {"queued migration has no engine", job(Migrate, queued), false},
        {"paused copy with a reason", job(CopyMessages, paused, "Waiting for the account"), true},
        {"paused copy without a reason", job(CopyMessages, paused), false},
        {"paused import, even with a reason", job(ImportFile, paused, "x"), false},
        {"paused calendar move with a reason", job(MoveEvents, paused, "x"), true},
        {"cancelled calendar copy", job(CopyEvents, cancelled), true},
        {"cancelled move with nothing left", job(MoveMessages, cancelled, {}, 10, 4, 1, 5), false},
        {"cancelled move with an item left", job(MoveMessages, cancelled, {}, 10, 4, 1, 4), true},
        // The counters add up in 32 bits, as they are stored: a sum that wraps is below the total.
        {"cancelled move whose sum wraps", job(MoveMessages, cancelled, {}, 10, 0xFFFFFFFFu, 1, 0), true},
        {"cancelled export", job(ExportFile, cancelled), false},
        {"failed copy", job(CopyMessages, failed, "x"), false},
        {"failed import", job(ImportFile, failed), false},
        {"done calendar copy", job(CopyEvents, done), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jobs::is_resumable(c.job), c.resumed);
    }
}

// The transfer engines handed to the runner: each call is recorded, and `step` decides what the call
// does to the job and answers. A call can be held at `gate` until the test opens it.
struct EngineScript {
    std::mutex mutex;
    std::vector<contracts::LocalId> calls;  // guarded by mutex
    std::function<std::expected<void, CoreError>(const Core&, contracts::LocalId, std::size_t call)> step;
    bool hold = false;
    rt::Notify gate;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

asio::awaitable<std::expected<void, CoreError>> scripted_engine(std::shared_ptr<EngineScript> script,
                                                                Core core, contracts::LocalId id) {
    std::size_t call = 0;
    {
        std::lock_guard lock(script->mutex);
        script->calls.push_back(id);
        call = script->calls.size();
    }
    if (script->hold) {
        auto opened = co_await script->gate.notified();
        if (!opened) co_return std::unexpected(CoreError::invalid("cancelled"));
    }
    if (script->step) co_return script->step(core, id, call);
    // An engine finishes its job itself; one left queued would be run again.
    auto finished = store::records::update_job(core.store, id, JobState::done, 0, 0, 0, 0, std::nullopt);
    if (!finished) co_return std::unexpected(to_core_error(finished.error()));
    co_return std::expected<void, CoreError>{};
}

class JobRunner : public testing::CoreFixture {
  protected:
    void SetUp() override {
        if (!std::string_view(::testing::UnitTest::GetInstance()->current_test_info()->name())
                 .starts_with("ADesktop"))
            core_.emplace(open_core());
    }

    jobs::JobEngines engines() {
        jobs::JobEngines engines;
        engines.messages = [script = messages_](Core core, contracts::LocalId id) {
            return scripted_engine(script, std::move(core), id);
        };
        return engines;
    }

    // Stores a job whose source and target are the Local Folders account.
    contracts::LocalId add_job(JobKind kind, JobState state, const std::string& options = "{}",
                               std::optional<std::string> error = {}) {
        const auto id = ++jobs_;
        insert_job(core_->store, id, kind, state, options, std::move(error));
        return testing::id(id);
    }
    void insert_job(const store::Store& store, int id, JobKind kind, JobState state,
                    const std::string& options, std::optional<std::string> error) {
        const auto scope = fmt::format(
            R"({{"account_id":"{}","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":false}})",
            local_account_);
        exec(store, fmt::format("INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,error,"
                                "created_at,updated_at) VALUES({},'{}','{}','{}','{}','{}',{},0,0)",
                                id, json::to_text(kind), scope, scope, options, bare(state),
                                error ? "'" + *error + "'" : "NULL"));
    }

    Job job(contracts::LocalId id) {
        auto read = store::records::job(core_->store, id);
        if (!read) throw std::runtime_error("job " + id.to_string() + ": " + read.error().diagnostic());
        return std::move(*read);
    }
    std::string shown(contracts::LocalId id) {
        const auto j = job(id);
        return fmt::format("{}|{}/{}/{}/{}|{}", bare(j.state), j.total, j.done, j.failed, j.skipped,
                           j.error.value_or("-"));
    }
    bool no_job_task() {
        std::lock_guard lock(core_->running_jobs->mutex);
        return core_->running_jobs->ids.empty();
    }
    void schedule(contracts::LocalId id) {
        auto start = [this, id]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            jobs::schedule(executor, *core_, id, engines());
        };
        run(start());
    }

    std::optional<Core> core_;
    std::string local_account_ = "1";
    std::shared_ptr<EngineScript> messages_ = std::make_shared<EngineScript>();
    int jobs_ = 0;
};

TEST_F(JobRunner, ResumingSchedulesEveryResumableJobAcrossPages) {
    local_account_ = core_->local_folders->account_id().to_string();
    // One more than a page: the newest 500 come first, the last one on a second page.
    for (int i = 0; i < 501; ++i)
        add_job(JobKind::CopyMessages, JobState::queued);
    const auto paused = add_job(JobKind::CopyMessages, JobState::paused);
    const auto calendars = add_job(JobKind::CopyEvents, JobState::queued);
    const auto failed = add_job(JobKind::ExportFile, JobState::failed, "{}", "earlier");

    auto resumed = run(jobs::resume_jobs(*core_, engines()));
    ASSERT_TRUE(resumed) << testing::outcome(resumed);
    // Five hundred tasks take a while on a loaded machine: wait as long as they make progress.
    const auto all_ran = [&] { return messages_->count() == 501 && no_job_task(); };
    for (std::size_t last = 0; !all_ran(); last = messages_->count())
        ASSERT_TRUE(eventually([&] { return all_ran() || messages_->count() > last; })) << messages_->count();
    std::set<contracts::LocalId> ran;
    {
        std::lock_guard lock(messages_->mutex);
        ran.insert(messages_->calls.begin(), messages_->calls.end());
    }
    EXPECT_EQ(ran.size(), 501u);
    EXPECT_FALSE(ran.contains(paused));
    // No calendar engine was handed in: the calendar transfer stays as stored.
    EXPECT_EQ(shown(calendars), "queued|0/0/0/0|-");
    EXPECT_EQ(shown(failed), "failed|0/0/0/0|earlier");
}

TEST_F(JobRunner, SchedulingAJobTwiceWhileItRunsStartsOneTask) {
    const auto id = add_job(JobKind::CopyMessages, JobState::queued);
    messages_->hold = true;
    schedule(id);
    ASSERT_TRUE(eventually([&] { return messages_->count() == 1; }));
    schedule(id);
    messages_->gate.notify_one();
    ASSERT_TRUE(eventually([&] { return no_job_task(); }));
    EXPECT_EQ(messages_->count(), 1u);
}

TEST_F(JobRunner, AJobSetBackToQueuedWhileItRunsRunsAgainInTheSameTask) {
    const auto id = add_job(JobKind::MoveMessages, JobState::queued);
    messages_->step = [](const Core& core, contracts::LocalId job, std::size_t call) {
        const auto state = call == 1 ? JobState::queued : JobState::done;
        EXPECT_TRUE(
            store::records::update_job(core.store, job, state, 3, call == 1 ? 1 : 3, 0, 0, std::nullopt));
        return std::expected<void, CoreError>{};
    };
    schedule(id);
    ASSERT_TRUE(eventually([&] { return no_job_task() && messages_->count() == 2; })) << messages_->count();
    EXPECT_EQ(shown(id), "done|3/3/0/0|-");
}

TEST_F(JobRunner, AnEngineFailureFailsTheJobUnlessItWasPausedFinishedOrCancelledMeanwhile) {
    const auto down = to_core_error(contracts::ProviderError::network("down"));
    const struct {
        const char* name;
        JobState meanwhile;  // what the engine sets before it fails
        std::string want;
    } cases[] = {
        {"still running", JobState::running, "failed|9/5/2/1|" + down.message},
        {"paused with a reason", JobState::paused, "paused|9/5/2/1|Waiting"},
        {"cancelled", JobState::cancelled, "cancelled|9/5/2/1|Waiting"},
        {"done", JobState::done, "done|9/5/2/1|Waiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = add_job(JobKind::CopyMessages, JobState::queued);
        const auto meanwhile = c.meanwhile;
        messages_->step = [meanwhile](const Core& core, contracts::LocalId job, std::size_t) {
            // The counters as the engine last stored them are what the failure keeps.
            const std::optional<std::string> reason =
                meanwhile == JobState::running ? std::nullopt : std::optional<std::string>("Waiting");
            EXPECT_TRUE(store::records::update_job(core.store, job, meanwhile, 9, 5, 2, 1, reason));
            return std::expected<void, CoreError>(
                std::unexpected(to_core_error(contracts::ProviderError::network("down"))));
        };
        schedule(id);
        ASSERT_TRUE(eventually([&] { return no_job_task() && job(id).state != JobState::queued; }));
        EXPECT_EQ(shown(id), c.want);
    }
}

TEST_F(JobRunner, FileJobsWaitForTheGateAndOneCancelledMeanwhileNeverRuns) {
    const auto out = dir_.path() / "export";
    std::filesystem::create_directories(out);
    jobs::ExportOptions options{.ids = {}, .dir = out, .completed = 0};
    const auto cancelled = add_job(JobKind::ExportFile, JobState::queued, json::to_text(options));
    const auto exported = add_job(JobKind::ExportFile, JobState::queued, json::to_text(options));
    const auto migration = add_job(JobKind::Migrate, JobState::queued);

    // The test holds the gate's one permit: no file job can start.
    auto permit = run(core_->file_worker_gate->acquire());
    ASSERT_TRUE(permit);
    for (const auto& id : {cancelled, exported, migration})
        schedule(id);
    EXPECT_EQ(shown(exported), "queued|0/0/0/0|-");
    ASSERT_TRUE(
        store::records::update_job(core_->store, cancelled, JobState::cancelled, 0, 0, 0, 0, std::nullopt));

    permit->release();
    ASSERT_TRUE(eventually([&] { return no_job_task(); }));
    EXPECT_EQ(shown(cancelled), "cancelled|0/0/0/0|-");
    EXPECT_EQ(job(exported).state, JobState::done);
    EXPECT_EQ(shown(migration), "failed|0/0/0/0|Not supported: Transfer engine is implemented in Phase 1");
}

TEST_F(JobRunner, ADesktopCoreResumesItsStoredFileJobsWhenItOpens) {
    const auto out = dir_.path() / "export";
    std::filesystem::create_directories(out);
    jobs::ExportOptions export_options{.ids = {}, .dir = out, .completed = 0};
    {
        auto store = store::Store::open(dir_.path());
        ASSERT_TRUE(store) << store.error().diagnostic();
        insert_job(*store, 1, JobKind::ExportFile, JobState::running, json::to_text(export_options),
                   std::nullopt);
        insert_job(*store, 2, JobKind::ImportFile, JobState::paused, R"({"files":[]})", "Waiting");
        insert_job(*store, 3, JobKind::ExportFile, JobState::queued, json::to_text(export_options),
                   std::nullopt);
    }
    auto desktop = open_with(options(std::nullopt));
    ASSERT_TRUE(desktop) << testing::outcome(desktop);
    core_.emplace(std::move(*desktop));
    ASSERT_TRUE(eventually([&] { return no_job_task() && job(testing::id(3)).state == JobState::done; }))
        << shown(testing::id(3));
    EXPECT_EQ(job(testing::id(1)).state, JobState::done);
    EXPECT_EQ(shown(testing::id(2)), "paused|0/0/0/0|Waiting");
}

}  // namespace
}  // namespace quorvane::core
