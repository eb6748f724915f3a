// The mail transfer driver of the core on a core opened on its own profile: a move between two Local
// Folders runs to its end through the core's Local Folders provider; a job whose destination account has
// no connected provider waits, writing nothing, until it is cancelled; two jobs wait for the core's
// transfer gate and then both run to their end; a job paused for a reason is woken only by an "idle" of
// one of its accounts, and then runs once both providers and the gate are there; the engine's errors
// become the core's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quorvane/core/scheduler.hpp"
#include "quorvane/core/transfers.hpp"
#include "quorvane/local/provider.hpp"
#include "quorvane/runtime/broadcast.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/store/transfers.hpp"
#include "quorvane/sync/pass.hpp"
#include "quorvane/sync/status.hpp"
#include "runner_fixture.hpp"

namespace quorvane::core {
namespace {

using testing::CoreFixture;

std::string local_message(int n) {
    return "From: a@example.test\r\nTo: b@example.test\r\nSubject: local " + std::to_string(n) +
           "\r\nMessage-ID: <local-" + std::to_string(n) + "@example.test>\r\n\r\nbody " + std::to_string(n) +
           "\r\n";
}

class MailTransferDriver : public CoreFixture {
  protected:
    void SetUp() override {
        core_.emplace(open_core());
        local_ = core_->local_folders->account_id();
        const auto account = local_.to_string();
        exec(core_->store,
             "INSERT INTO folders(id,account_id,name,full_path,remote_id,is_virtual) VALUES(900," + account +
                 ",'From','From','900',0),(901," + account + ",'To','To','901',0)");
    }

    contracts::RemoteRef folder(std::string remote_id) const {
        return {local_, std::move(remote_id), std::nullopt};
    }

    // Messages stored in folder 900, planned into folder 901 by job `number` of `kind` with `target` as its
    // destination account: 1..count for job 1, 101..100+count for job 2, and so on.
    // The source scope names Local Folders unless `source` is given.
    contracts::LocalId add_job(std::string_view kind, int count, contracts::LocalId target, int number = 1,
                               std::optional<contracts::LocalId> source = std::nullopt) {
        const std::string job = std::to_string(number);
        contracts::TransferPlan plan{.version = 1, .target = folder("901"), .sources = {}};
        std::string items;
        for (int n = 100 * (number - 1) + 1; n <= 100 * (number - 1) + count; ++n) {
            auto mime = contracts::SharedBytes(local_message(n));
            auto request = contracts::MimeImport::of({}, mime);
            const auto fingerprint = request.fingerprint;
            auto stored = run(core_->local_folders->import_mime(folder("900"), std::move(request)));
            EXPECT_TRUE(stored) << stored.error().message();
            const auto message = *contracts::LocalId::from_row_id(std::stoll(stored->target.remote_id));
            plan.sources.push_back(contracts::TransferSource{.subject = "local " + std::to_string(n),
                                                             .id = message,
                                                             .remote = stored->target,
                                                             .folder_id = testing::id(900),
                                                             .size = mime.size(),
                                                             .cached = fingerprint});
            // A planned message is held by its job, as whoever plans a job marks it.
            items += "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id) VALUES(" + job + "," +
                     std::to_string(plan.sources.size() - 1) + ",'message'," + message.to_string() +
                     ",901);UPDATE messages SET in_flight_job_id=" + job +
                     " WHERE id=" + message.to_string() + ";";
        }
        const auto scope = [](contracts::LocalId account, std::string_view folder_id) {
            return "{\"account_id\":\"" + account.to_string() + "\",\"folder_ids\":[\"" +
                   std::string(folder_id) +
                   "\"],\"calendar_ids\":[],\"addressbook_ids\":[],\"recursive\":false}";
        };
        exec(core_->store,
             "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,created_at,"
             "updated_at) VALUES(" +
                 job + ",'\"" + std::string(kind) + "\"','" + scope(source.value_or(local_), "900") + "','" +
                 scope(target, "901") + "','" + store::records::to_json(plan) + "','queued',0,0);" + items);
        return testing::id(number);
    }

    std::string sql(std::string_view text) { return value(core_->store, text); }

    std::optional<Core> core_;
    contracts::LocalId local_ = testing::id(1);
};

TEST_F(MailTransferDriver, MovesBetweenLocalFoldersUntilNothingIsLeft) {
    const auto job = add_job("MoveMessages", 2, local_);
    auto ran = run(transfers::run_mail_transfer(*core_, job));
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(sql("SELECT state || '|' || ifnull(error,'-') || '|' || done FROM jobs WHERE id=1"),
              "done|-|2");
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=901"), "2");
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=900"), "0");
}

TEST_F(MailTransferDriver, WaitsWithoutWritingWhileAnAccountIsNotConnectedUntilTheJobIsCancelled) {
    exec(core_->store,
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES(50,'imap','A','a@example.test','#000000','{}',0)");
    const auto job = add_job("CopyMessages", 1, testing::id(50));
    const auto before = sql("SELECT state || '|' || updated_at FROM jobs WHERE id=1");
    auto driving = spawn(transfers::run_mail_transfer(*core_, job));
    // Other tasks of the core sleep on the same clock, so a sleeper seen here need not be the driver's:
    // the clock is moved on for a few passes, and after the cancellation until the driver has ended.
    for (int pass = 0; pass < 3; ++pass) {
        clock_->wait_for_sleepers(1);
        clock_->advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(sql("SELECT state || '|' || updated_at FROM jobs WHERE id=1"), before);
    EXPECT_EQ(sql("SELECT group_concat(state) FROM job_items WHERE job_id=1"), "pending");

    auto cancelled =
        store::transfers::control_transfer(core_->store, job, store::records::JobState::cancelled);
    ASSERT_TRUE(cancelled) << cancelled.error().diagnostic();
    while (driving.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        clock_->advance(std::chrono::seconds(1));
    auto ended = driving.get();
    ASSERT_TRUE(ended && *ended) << (ended ? ended->error().message : "lost");
    EXPECT_EQ(sql("SELECT state || '|' || last_error FROM job_items WHERE job_id=1"),
              "skipped|Transfer cancelled");
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=900"), "1");
}

TEST_F(MailTransferDriver, TwoJobsWaitForTheTransferGateThenBothRunToTheirEnd) {
    const auto first = add_job("MoveMessages", 2, local_, 1);
    const auto second = add_job("CopyMessages", 3, local_, 2);
    // Whoever holds the gate keeps both drivers from running.
    auto held = core_->transfer_worker_gate->try_acquire();
    ASSERT_TRUE(held);
    auto driving_first = spawn(transfers::run_mail_transfer(*core_, first));
    auto driving_second = spawn(transfers::run_mail_transfer(*core_, second));
    EXPECT_EQ(sql("SELECT group_concat(state) FROM jobs"), "queued,queued");
    EXPECT_EQ(sql("SELECT count(*) FROM job_items WHERE state<>'pending'"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=901"), "0");

    held->release();
    auto ended_first = driving_first.get();
    auto ended_second = driving_second.get();
    ASSERT_TRUE(ended_first && *ended_first) << (ended_first ? ended_first->error().message : "lost");
    ASSERT_TRUE(ended_second && *ended_second) << (ended_second ? ended_second->error().message : "lost");
    EXPECT_EQ(sql("SELECT group_concat(id || ':' || state || '|' || ifnull(error,'-') || '|' || done, ' ') "
                  "FROM (SELECT * FROM jobs ORDER BY id)"),
              "1:done|-|2 2:done|-|3");
    // The move took its two messages; the copy left its three and put copies beside the moved ones.
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=900"), "3");
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=901"), "5");
    // The gate is free again for the next job.
    EXPECT_EQ(core_->transfer_worker_gate->available(), 1u);
}

TEST_F(MailTransferDriver, TransferProviderGivesLocalFoldersAlwaysAndServerAccountsOnlyWhenConnected) {
    auto first = transfers::transfer_provider(*core_, local_);
    auto second = transfers::transfer_provider(*core_, local_);
    ASSERT_TRUE(first && second && *first && *second);
    EXPECT_NE(first->get(), second->get());
    EXPECT_EQ((*first)->kind(), contracts::AccountKind::Local);
    auto server = transfers::transfer_provider(*core_, testing::id(50));
    ASSERT_TRUE(server);
    EXPECT_EQ(*server, nullptr);
}

TEST(MailTransferErrors, EngineErrorsBecomeCoreErrors) {
    struct Case {
        transfer::TransferError error;
        CoreError expected;
    };
    const std::vector<Case> cases{
        {transfer::TransferError::WorkerLost{}, CoreError{"Protocol", "Transfer worker stopped", false}},
        {contracts::ProviderError::network("down"), to_core_error(contracts::ProviderError::network("down"))},
        {store::StoreError::conflict("Transfer checkpoint changed"),
         to_core_error(store::StoreError::conflict("Transfer checkpoint changed"))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transfers::to_core_error(c.error), c.expected) << c.error.diagnostic();
}

// --- A job paused for a reason, and the statuses of its accounts --------------------------------------
//
// A migration core starts no account runners, so the driver is given a scheduler of the test's own, whose
// runners connect and whose synchronisation actors publish through the scheduler's broadcast as they do in
// a desktop core. Their providers are Local Folders providers under server accounts: a job between two
// Local Folders folders that names those accounts then really runs once it is woken.

// Builds, for every server account, another provider on the Local Folders store.
class LocalStoreProviders final : public ProviderFactory {
  public:
    explicit LocalStoreProviders(std::shared_ptr<local::LocalProvider> local) : local_(std::move(local)) {}

    std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> create(
        contracts::LocalId, const contracts::AccountSettings&) override {
        return std::shared_ptr<contracts::Provider>(local_->share());
    }

  private:
    std::shared_ptr<local::LocalProvider> local_;
};

// Passes that have nothing to do, except that a pass of a held account stays in "syncing" until the test
// lets it go: the account is connected and its provider handed out, but it publishes no "idle".
class HeldPasses {
  public:
    scheduler::ActorOptions options(std::shared_ptr<rt::Clock> clock) {
        sync::actor::Phases phases;
        phases.replay_outbound = [this](sync::SyncContext context, std::uint64_t,
                                        sync::outbound::WarningSink) { return pass(this, context.account); };
        return scheduler::ActorOptions{.phases = std::move(phases), .clock = std::move(clock)};
    }

    void hold(contracts::LocalId account) {
        std::lock_guard lock(mutex_);
        held_.insert(account);
    }
    // Blocks until `count` passes are held.
    void wait_until_held(std::size_t count) const { release_->wait_for_sleepers(count); }
    // Ends the held passes; later passes are not held.
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            held_.clear();
        }
        release_->advance(held_for);
    }

  private:
    static constexpr std::chrono::hours held_for{1};

    static asio::awaitable<std::expected<std::uint64_t, sync::SyncError>> pass(HeldPasses* self,
                                                                               contracts::LocalId account) {
        bool held = false;
        {
            std::lock_guard lock(self->mutex_);
            held = self->held_.contains(account);
        }
        if (held) (void)co_await self->release_->sleep(held_for);
        co_return std::uint64_t{0};
    }

    mutable std::mutex mutex_;
    std::set<contracts::LocalId> held_;
    // Only held passes sleep on it.
    std::shared_ptr<rt::ManualClock> release_ = std::make_shared<rt::ManualClock>();
};

// The driver's clock: manual time that counts the waits begun on it. Each wait of the driver for its
// accounts begins one, and ends at a status or when the test lets a second pass, so the count tells
// which statuses the driver has taken in.
class CountingClock final : public rt::Clock {
  public:
    [[nodiscard]] text::Instant now() const override { return time_.now(); }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        return time_.steady_now();
    }
    [[nodiscard]] asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) override {
        ++begun_;
        return time_.sleep(duration);
    }
    [[nodiscard]] asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline) override {
        ++begun_;
        return time_.sleep_until(deadline);
    }

    [[nodiscard]] std::size_t begun() const { return begun_.load(); }
    void advance(std::chrono::nanoseconds delta) { time_.advance(delta); }

  private:
    rt::ManualClock time_;
    std::atomic<std::size_t> begun_{0};
};

class PausedMailTransfer : public MailTransferDriver {
  protected:
    void SetUp() override {
        MailTransferDriver::SetUp();
        scheduler_ = std::make_shared<scheduler::Scheduler>(
            std::make_shared<LocalStoreProviders>(core_->local_folders), passes_.options(actor_clock_),
            pauses_);
        broadcast_.emplace(scheduler_->subscribe());
        driven_.emplace(*core_);
        driven_->scheduler = scheduler_;
        driven_->clock = driver_clock_;
    }
    void TearDown() override {
        passes_.let_go();
        for (const auto& [account, name] : names_)
            run(scheduler_->remove_account(account));
        if (driving_ && driving_->valid() &&
            driving_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // A test that failed half-way leaves its driver waiting: cancelling the job ends it.
            (void)store::transfers::control_transfer(core_->store, testing::id(1),
                                                     store::records::JobState::cancelled);
            while (driving_->wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                driver_clock_->advance(std::chrono::seconds(1));
        }
    }

    // A stored IMAP account with a password, named `name` in the statuses the test reads.
    contracts::LocalId add_server_account(std::string name, const std::string& email) {
        const auto account = add_imap_account(*core_, email);
        names_.emplace(account, std::move(name));
        return account;
    }

    void start_runner(contracts::LocalId account) { ensure_runner(*scheduler_, *core_, account); }

    // Pauses the job for a reason, as the transfer run does when an account stays unreachable, and starts
    // its driver; answers once the driver waits.
    void pause_and_drive(contracts::LocalId job) {
        auto paused = store::transfers::pause_transfer_run(core_->store, job, transfer::outcome_unavailable);
        ASSERT_TRUE(paused) << paused.error().diagnostic();
        driving_ = spawn(transfers::run_mail_transfer(*driven_, job));
        ASSERT_TRUE(waits_after_every_status());
    }

    // Every status broadcast since the test began, as "<account's name> <status>".
    const std::vector<std::string>& statuses() {
        for (;;) {
            auto next = broadcast_->try_recv();
            if (!next) break;
            seen_.push_back(names_.at(next->account) + " " + testing::shown(*next));
        }
        return seen_;
    }
    bool last_status_is(const std::string& account, const std::string& status) {
        return testing::eventually([&] {
            const auto& seen = statuses();
            const auto last = std::ranges::find_if(seen | std::views::reverse, [&](const std::string& line) {
                return line.starts_with(account + " ");
            });
            return last != (seen | std::views::reverse).end() && *last == account + " " + status;
        });
    }
    // Whether the driver has taken in every status so far (and every second the test let pass) and waits
    // for the next: its clock stands still otherwise, so each of them began exactly one wait after the
    // first.
    bool waits_after_every_status() {
        const bool waiting = testing::eventually(
            [&] { return driver_clock_->begun() == 1 + statuses().size() + seconds_passed_; });
        EXPECT_TRUE(waiting) << driver_clock_->begun() << " waits after " << ::testing::PrintToString(seen_)
                             << " and " << seconds_passed_ << " seconds; job " << job_and_items();
        return waiting;
    }
    // Lets one second pass on the driver's clock, which ends the wait it is in.
    void let_a_second_pass() {
        ++seconds_passed_;
        driver_clock_->advance(std::chrono::seconds(1));
    }

    // What a wake-up changes: the job's state, reason and time, and its items' states.
    std::string job_and_items() {
        return sql("SELECT state || '|' || ifnull(error,'-') || '|' || updated_at FROM jobs WHERE id=1") +
               " " + sql("SELECT group_concat(state) FROM job_items WHERE job_id=1");
    }

    std::expected<void, CoreError> driver_end() {
        if (driving_->wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return std::unexpected(CoreError::invalid("the driver did not end"));
        auto ended = driving_->get();
        if (!ended) return std::unexpected(CoreError::invalid("the driver was lost"));
        return *ended;
    }

    // The runners' pauses, and the actors' own clock, which stands still: they move on only when woken.
    std::shared_ptr<rt::ManualClock> pauses_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<rt::ManualClock> actor_clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<CountingClock> driver_clock_ = std::make_shared<CountingClock>();
    HeldPasses passes_;
    std::shared_ptr<scheduler::Scheduler> scheduler_;
    std::optional<rt::broadcast::Receiver<scheduler::SyncStatus>> broadcast_;
    std::vector<std::string> seen_;
    std::map<contracts::LocalId, std::string> names_;
    std::size_t seconds_passed_ = 0;
    // The core as the driver sees it: this scheduler and the counting clock.
    std::optional<Core> driven_;
    std::optional<std::future<std::optional<std::expected<void, CoreError>>>> driving_;
};

TEST_F(PausedMailTransfer, OnlyAnIdleOfItsOwnAccountWakesItThenItRuns) {
    const auto destination = add_server_account("D", "dora@example.com");
    const auto other = add_server_account("Y", "yann@example.com");
    const auto job = add_job("CopyMessages", 2, destination);
    ASSERT_NO_FATAL_FAILURE(pause_and_drive(job));
    const auto paused = job_and_items();
    ASSERT_TRUE(paused.starts_with("paused|" + std::string(transfer::outcome_unavailable) + "|")) << paused;

    // Its destination connects and stays in "syncing": both providers are there, so a wake-up now would
    // run the job at once.
    passes_.hold(destination);
    start_runner(destination);
    passes_.wait_until_held(1);
    ASSERT_TRUE(last_status_is("D", "syncing: " + std::string(sync::actor::checking_pending_changes)));
    ASSERT_TRUE(waits_after_every_status());
    EXPECT_NE(scheduler_->connected_provider(destination).value_or(nullptr), nullptr);
    EXPECT_EQ(job_and_items(), paused);

    // Another account connects and goes idle.
    start_runner(other);
    ASSERT_TRUE(last_status_is("Y", "idle"));
    ASSERT_TRUE(waits_after_every_status());
    EXPECT_EQ(job_and_items(), paused);
    EXPECT_EQ(std::ranges::count(statuses(), "D idle"), 0) << ::testing::PrintToString(statuses());
    // A paused job's driver that settled the job would have ended.
    EXPECT_EQ(driving_->wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The destination goes idle: the job is queued again and runs to its end.
    passes_.let_go();
    auto ended = driver_end();
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(sql("SELECT state || '|' || ifnull(error,'-') || '|' || done FROM jobs WHERE id=1"),
              "done|-|2");
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=901"), "2");
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=900"), "2");
}

TEST_F(PausedMailTransfer, AWokenJobWaitsForBothProvidersAndTheGateWithoutAnotherIdle) {
    const auto source = add_server_account("S", "sam@example.com");
    const auto destination = add_server_account("D", "dora@example.com");
    const auto job = add_job("CopyMessages", 2, destination, 1, source);
    ASSERT_NO_FATAL_FAILURE(pause_and_drive(job));
    const auto paused = job_and_items();

    // The source connects and goes idle while the destination has no runner: the job is woken, but one
    // provider is missing.
    start_runner(source);
    ASSERT_TRUE(last_status_is("S", "idle"));
    ASSERT_TRUE(waits_after_every_status());
    EXPECT_EQ(job_and_items(), paused);
    // Seconds pass, and it keeps looking.
    for (int second = 0; second < 3; ++second) {
        SCOPED_TRACE(second);
        let_a_second_pass();
        ASSERT_TRUE(waits_after_every_status());
        EXPECT_EQ(job_and_items(), paused);
    }

    // The destination connects while the transfer gate is held elsewhere, and stays in "syncing".
    auto held = core_->transfer_worker_gate->try_acquire();
    ASSERT_TRUE(held);
    passes_.hold(destination);
    start_runner(destination);
    passes_.wait_until_held(1);
    ASSERT_TRUE(last_status_is("D", "syncing: " + std::string(sync::actor::checking_pending_changes)));
    // A request for no permits is refused only while someone is queued: the driver waits for the gate,
    // and the job is still paused.
    ASSERT_TRUE(testing::eventually([&] { return !core_->transfer_worker_gate->try_acquire(0); }));
    EXPECT_EQ(job_and_items(), paused);

    // Once it holds the gate, it queues the job again and runs it, with no other "idle" than the source's.
    held->release();
    auto ended = driver_end();
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(sql("SELECT state || '|' || ifnull(error,'-') || '|' || done FROM jobs WHERE id=1"),
              "done|-|2");
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id=901"), "2");
    std::vector<std::string> idle;
    std::ranges::copy_if(statuses(), std::back_inserter(idle),
                         [](const std::string& status) { return status.ends_with(" idle"); });
    EXPECT_EQ(idle, std::vector<std::string>{"S idle"}) << ::testing::PrintToString(statuses());
}

}  // namespace
}  // namespace quorvane::core
