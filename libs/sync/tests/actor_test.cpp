#include "quorvane/sync/actor.hpp"

#include "sync_fixture.hpp"

#include "quorvane/store/sync.hpp"
#include "quorvane/sync/collaboration.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::sync::actor {
namespace {

using contracts::ProviderError;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Replay = std::expected<std::uint64_t, SyncError>;

// The replay phase of the actor under test: answers a script (the last entry repeats) and records the
// monotonic time of each call, so tests read the actor's waits off the clock.
class ReplayScript {
  public:
    ReplayScript(std::shared_ptr<rt::Clock> clock, std::vector<Replay> answers)
        : clock_(std::move(clock)), answers_(answers.begin(), answers.end()) {}

    Replay next() {
        std::function<void(std::size_t)> hook;
        std::size_t call = 0;
        Replay answer = 0;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(clock_->steady_now());
            call = calls_.size();
            hook = hook_;
            changed_.notify_all();
            answer = answers_.front();
            if (answers_.size() > 1) answers_.pop_front();
        }
        if (hook) hook(call);
        return answer;
    }
    // Runs on every call with the call's number, inside the phase.
    void on_call(std::function<void(std::size_t)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // Blocks until the phase has been called `count` times; answers the call times.
    std::vector<std::chrono::steady_clock::time_point> wait_for_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_.size() >= count; });
        return calls_;
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

  private:
    std::shared_ptr<rt::Clock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Replay> answers_;
    std::vector<std::chrono::steady_clock::time_point> calls_;
    std::function<void(std::size_t)> hook_;
};

class SyncActor : public testing::SyncFixture {
  protected:
    // An actor whose replay answers `answers`, with the other phases as given (unset: not run).
    // `warnings`: the warning the replay's n-th call leaves (a row settled with something left on the
    // server), by call number from 1.
    SyncHandle spawn(std::vector<Replay> answers, Phases phases = {},
                     std::map<std::size_t, std::string> warnings = {}) {
        script_ = std::make_shared<ReplayScript>(clock_, std::move(answers));
        phases.replay_outbound = [script = script_, warnings = std::move(warnings)](
                                     SyncContext, std::uint64_t,
                                     outbound::WarningSink warn) -> asio::awaitable<Replay> {
            auto answer = script->next();
            if (const auto left = warnings.find(script->calls()); left != warnings.end() && warn)
                warn(left->second);
            co_return answer;
        };
        return SyncHandle::spawn(runtime_.executor(), context(), std::move(phases));
    }

    // Blocks until the status satisfies `wanted`; answers it.
    SyncStatus wait_status(SyncHandle& handle, const std::function<bool(const SyncStatus&)>& wanted) {
        for (;;) {
            auto now = handle.status.borrow();
            if (wanted(now)) return now;
            const auto changed = runtime_.block_on(handle.status.changed());
            EXPECT_TRUE(changed);
            if (!changed) return now;
        }
    }
    static std::function<bool(const SyncStatus&)> in(SyncState state, std::optional<std::string> detail) {
        return [state, detail](const SyncStatus& s) { return s.state == state && s.detail == detail; };
    }

    // The actor's own sleep or wait is the one longer than the transfer sampler's tick.
    void wait_for_actor_sleep() { clock_->wait_for_sleepers_beyond(milliseconds(1500)); }

    std::shared_ptr<ReplayScript> script_;
};

TEST_F(SyncActor, NetworkFailuresRetryAlongTheLongTable) {
    auto handle = spawn({std::unexpected(SyncError(ProviderError::network("down")))});
    const std::vector<seconds> waits{seconds(5), seconds(15), seconds(60), seconds(300), seconds(300)};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        script_->wait_for_calls(i + 1);
        wait_status(handle, in(SyncState::backoff, "Network unavailable: down"));
        wait_for_actor_sleep();
        EXPECT_FALSE(handle.throttled->load());
        clock_->advance(waits[i]);
    }
    const auto calls = script_->wait_for_calls(waits.size() + 1);
    for (std::size_t i = 0; i < waits.size(); ++i)
        EXPECT_EQ(calls[i + 1] - calls[i], waits[i]) << "retry " << i;
}

TEST_F(SyncActor, ThrottlingSleepsAtLeastOneSecondFlagged) {
    auto handle = spawn({std::unexpected(SyncError(
                             ProviderError(ProviderError::Throttled{.retry_after = milliseconds(200)}))),
                         0});
    script_->wait_for_calls(1);
    wait_status(handle, in(SyncState::backoff, "Provider temporarily throttled requests"));
    clock_->wait_for_sleepers_beyond(milliseconds(999), 2);  // the sampler's tick and the actor
    EXPECT_TRUE(handle.throttled->load());
    clock_->advance(seconds(1));
    const auto calls = script_->wait_for_calls(2);
    EXPECT_EQ(calls[1] - calls[0], seconds(1));
    wait_status(handle, in(SyncState::idle, std::nullopt));
    EXPECT_FALSE(handle.throttled->load());
}

TEST_F(SyncActor, AWakeEndsTheIdleWaitAndAWakeDuringAPassEndsTheNextOne) {
    auto wake = std::make_shared<std::shared_ptr<rt::Notify>>();
    auto handle = spawn({0});
    *wake = handle.wake;
    // The second pass is woken while its replay runs.
    script_->on_call([wake](std::size_t call) {
        if (call == 2) (*wake)->notify_one();
    });
    script_->wait_for_calls(1);
    wait_status(handle, in(SyncState::idle, std::nullopt));
    wait_for_actor_sleep();  // the idle wait's deadline
    handle.wake->notify_one();
    const auto calls = script_->wait_for_calls(3);
    EXPECT_EQ(calls[1], calls[0]);  // no time passed: the wakes ended the waits
    EXPECT_EQ(calls[2], calls[1]);
    wait_status(handle, in(SyncState::idle, std::nullopt));
    wait_for_actor_sleep();
    EXPECT_EQ(script_->calls(), 3u);
}

TEST_F(SyncActor, TheIdleWaitEndsSixtySecondsAfterTheRemoteSynchronisation) {
    auto handle = spawn({0});
    script_->wait_for_calls(1);
    wait_status(handle, in(SyncState::idle, std::nullopt));
    wait_for_actor_sleep();
    clock_->advance(seconds(60));
    const auto calls = script_->wait_for_calls(2);
    EXPECT_EQ(calls[1] - calls[0], seconds(60));
}

TEST_F(SyncActor, ABusyAccountPausesAQuarterSecondWithoutCountingAnAttempt) {
    const SyncError busy = store::StoreError(store::StoreError::Busy{});
    auto handle = spawn({std::unexpected(busy), std::unexpected(busy),
                         std::unexpected(SyncError(ProviderError::network("x"))), 0});
    for (std::size_t i = 1; i <= 2; ++i) {
        script_->wait_for_calls(i);
        wait_status(handle, in(SyncState::syncing, std::nullopt));
        clock_->wait_for_sleepers_beyond(milliseconds(249), 2);  // the sampler's tick and the pause
        clock_->advance(milliseconds(250));
    }
    script_->wait_for_calls(3);
    // The network failure is the first counted one: it waits the first entry of the table.
    wait_status(handle, in(SyncState::backoff, "Network unavailable: x"));
    wait_for_actor_sleep();
    clock_->advance(seconds(5));
    const auto calls = script_->wait_for_calls(4);
    EXPECT_EQ(calls[1] - calls[0], milliseconds(250));
    EXPECT_EQ(calls[2] - calls[1], milliseconds(250));
    EXPECT_EQ(calls[3] - calls[2], seconds(5));
}

TEST_F(SyncActor, ANoticeStartsTheNextPassAndStaysShownUntilAWake) {
    auto handle = spawn(
        {std::unexpected(SyncError::notice("Server rejected permanent deletion. Local messages retained.")),
         0});
    const auto calls = script_->wait_for_calls(2);
    EXPECT_EQ(calls[1], calls[0]);
    wait_status(handle, in(SyncState::error, "Server rejected permanent deletion. Local messages retained."));
    wait_for_actor_sleep();
    handle.wake->notify_one();
    script_->wait_for_calls(3);
    wait_status(handle, in(SyncState::idle, std::nullopt));
}

// A row the replay settled with a warning (a sent message whose server draft may remain) leaves an
// account that is otherwise idle in "error" with that warning, so that the user sees it; a wake is the
// user having seen it, and an actor started again does not bring it back.
TEST_F(SyncActor, AReplayWarningShowsAsAnErrorUntilAWakeOrARestart) {
    const std::string warning = outbound::draft_may_remain("Quarterly figures");
    const auto settled = [](const SyncStatus& s) { return s.state != SyncState::syncing; };
    {
        auto handle = spawn({0}, {}, {{1, warning}, {3, warning}});
        script_->wait_for_calls(1);
        auto shown = wait_status(handle, settled);
        EXPECT_EQ(shown.state, SyncState::error);
        EXPECT_EQ(shown.detail, warning);
        EXPECT_EQ(shown.warnings, std::vector<std::string>{warning});

        wait_for_actor_sleep();
        handle.wake->notify_one();
        script_->wait_for_calls(2);
        shown = wait_status(handle, settled);
        EXPECT_EQ(shown.state, SyncState::idle);
        EXPECT_EQ(shown.detail, std::nullopt);
        EXPECT_EQ(shown.warnings, std::nullopt);

        // Left again, and the actor stopped with it shown.
        wait_for_actor_sleep();
        clock_->advance(seconds(60));
        script_->wait_for_calls(3);
        EXPECT_EQ(wait_status(handle, settled).detail, warning);
    }
    auto restarted = spawn({0});
    script_->wait_for_calls(1);
    const auto shown = wait_status(restarted, settled);
    EXPECT_EQ(shown.state, SyncState::idle);
    EXPECT_EQ(shown.warnings, std::nullopt);
}

TEST_F(SyncActor, AuthenticationWaitsForAWakeHoweverLong) {
    auto handle =
        spawn({std::unexpected(SyncError(ProviderError::auth(contracts::AuthKind::TokenExpired))), 0});
    script_->wait_for_calls(1);
    wait_status(handle, in(SyncState::auth_required, "Access token expired"));
    clock_->advance(std::chrono::hours(24));
    EXPECT_EQ(script_->calls(), 1u);
    handle.wake->notify_one();
    script_->wait_for_calls(2);
    wait_status(handle, in(SyncState::idle, std::nullopt));
}

TEST_F(SyncActor, FailuresWithoutRetryWaitSixtyThenThreeHundredSecondsOnceTheReplayFinished) {
    // The replay succeeds and the header phase fails with an error that has no retry delay.
    Phases phases;
    phases.sync_headers_with_progress = [](SyncContext, std::shared_ptr<StatusSender>)
        -> asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>> {
        co_return std::unexpected(SyncError(ProviderError::invalid("bad folder")));
    };
    auto handle = spawn({0}, std::move(phases));
    const std::vector<seconds> waits{seconds(60), seconds(300), seconds(300)};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        script_->wait_for_calls(i + 1);
        wait_status(handle, in(SyncState::error, "Invalid data or provider response: bad folder"));
        wait_for_actor_sleep();
        clock_->advance(waits[i]);
    }
    const auto calls = script_->wait_for_calls(waits.size() + 1);
    for (std::size_t i = 0; i < waits.size(); ++i)
        EXPECT_EQ(calls[i + 1] - calls[i], waits[i]) << "wait " << i;
}

TEST_F(SyncActor, AFailureInsideTheReplayWaitsForAWakeOnly) {
    auto handle = spawn({std::unexpected(SyncError(ProviderError::invalid("bad"))), 0});
    script_->wait_for_calls(1);
    wait_status(handle, in(SyncState::error, "Invalid data or provider response: bad"));
    clock_->advance(std::chrono::hours(1));
    EXPECT_EQ(script_->calls(), 1u);
    handle.wake->notify_one();
    script_->wait_for_calls(2);
}

TEST_F(SyncActor, AFullDownloadBatchStartsTheNextPassAfterOneMillisecond) {
    Phases phases;
    auto downloads = std::make_shared<std::atomic<int>>(0);
    phases.download_offline =
        [downloads](SyncContext, std::shared_ptr<StatusSender>,
                    std::uint64_t batch) -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
        co_return ++*downloads == 1 ? batch : 0;
    };
    auto handle = spawn({0}, std::move(phases));
    script_->wait_for_calls(1);
    clock_->wait_for_sleepers(2);                                 // the sampler and the 1 ms pause
    EXPECT_EQ(handle.status.borrow().state, SyncState::syncing);  // no idle status in between
    clock_->advance(milliseconds(1));
    const auto calls = script_->wait_for_calls(2);
    EXPECT_EQ(calls[1] - calls[0], milliseconds(1));
    wait_status(handle, in(SyncState::idle, std::nullopt));
}

TEST_F(SyncActor, DroppingTheHandleDuringARetrySleepEndsTheActorSilently) {
    auto handle = std::make_optional(spawn({std::unexpected(SyncError(ProviderError::network("down")))}));
    script_->wait_for_calls(1);
    wait_status(*handle, in(SyncState::backoff, "Network unavailable: down"));
    wait_for_actor_sleep();
    auto receiver = handle->status;
    (void)receiver.borrow_and_update();
    handle.reset();
    // The task's waits end; nothing more is published and the replay is not asked again.
    const auto closed = runtime_.block_on(receiver.changed());
    EXPECT_EQ(closed, std::unexpected(rt::watch::ChangedError::closed));
    clock_->advance(std::chrono::hours(1));
    EXPECT_EQ(script_->calls(), 1u);
}

TEST_F(SyncActor, TheTransferRateIsSampledOncePerSecond) {
    testing_options_.kind = contracts::AccountKind::Gmail;  // a kind whose provider counts bytes
    provider_ = quorvane::testing::FakeProvider::make(testing_options_);
    provider_->add_received_bytes(1000);
    auto handle = spawn({0});
    script_->wait_for_calls(1);
    wait_status(handle, in(SyncState::idle, std::nullopt));
    EXPECT_EQ(handle.status.borrow().transfer, std::nullopt);  // the first tick came with the first reading

    clock_->wait_for_sleepers(2);  // the sampler and the idle wait
    provider_->add_received_bytes(3000);
    clock_->advance(seconds(1));
    auto shown = wait_status(handle, [](const SyncStatus& s) { return s.transfer.has_value(); });
    EXPECT_EQ(shown.transfer, (Transfer{.received_bytes = 4000, .bytes_per_second = 3000}));
    EXPECT_EQ(shown.state, SyncState::idle);  // the sample changes nothing else

    // Four seconds pass in one step: one sample over all of them, not four in a burst.
    clock_->wait_for_sleepers(2);
    provider_->add_received_bytes(2000);
    clock_->advance(seconds(4));
    shown = wait_status(handle,
                        [](const SyncStatus& s) { return s.transfer && s.transfer->received_bytes == 6000; });
    EXPECT_EQ(shown.transfer->bytes_per_second, 500);
}

TEST_F(SyncActor, AProviderThatCountsNothingNeverShowsATransfer) {
    auto handle = spawn({0});
    script_->wait_for_calls(1);
    wait_status(handle, in(SyncState::idle, std::nullopt));
    clock_->advance(seconds(3));
    wait_for_actor_sleep();
    EXPECT_EQ(handle.status.borrow().transfer, std::nullopt);
}

// While a transfer job of the account is queued, the mail header phase gives way to it with the store's
// Busy, and the actor tries again every 250 ms. The collections are not listed on each of those tries:
// the server sees the contacts listing once, and again only a minute later.
TEST_F(SyncActor, ABusyHeaderPhaseIsRetriedWithoutListingTheCollectionsEachTime) {
    auto job = [this](std::string_view state) {
        auto connection = store_.write_connection();
        ASSERT_TRUE(connection);
        const auto sql = fmt::format(
            "INSERT OR REPLACE INTO jobs (id, kind, source_json, target_json, state, created_at, updated_at) "
            "VALUES (1, '\"CopyMessages\"', '{{\"account_id\":{}}}', '{{}}', '{}', 0, 0)",
            account_.value(), state);
        ASSERT_TRUE((*connection)->execute_batch(sql));
    };
    job("queued");
    contracts::CapabilitySet capabilities;
    capabilities.mail = true;
    capabilities.contacts = true;
    remake_provider(capabilities);
    provider_->add_address_book("friends", "Vrienden");
    Phases phases;
    phases.refresh_contacts = collaboration::refresh_contacts;
    // The header phase's first check: local transfers go first.
    phases.sync_headers_with_progress = [](SyncContext context, std::shared_ptr<StatusSender>)
        -> asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>> {
        auto check = [store = context.store, account = context.account] {
            return store::sync::has_ready_transfer_work(store, account);
        };
        auto busy = co_await run_blocking(std::move(check));
        if (!busy) co_return std::unexpected(std::move(busy.error()));
        if (*busy) co_return std::unexpected(SyncError(store::StoreError(store::StoreError::Busy{})));
        co_return std::vector<contracts::RemoteRef>{};
    };
    const auto listings = [this] {
        const auto calls = provider_->calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const std::string& call) { return call.starts_with("list_addressbooks"); });
    };
    auto handle = spawn({0}, std::move(phases));
    // Four minutes of retries at the pause's pace.
    constexpr std::size_t tries = 4 * 60 * 4;
    for (std::size_t i = 1; i <= tries; ++i) {
        script_->wait_for_calls(i);
        wait_status(handle, in(SyncState::syncing, std::nullopt));
        clock_->wait_for_sleepers_beyond(milliseconds(249), 2);  // the sampler's tick and the pause
        if (i == tries) {
            EXPECT_EQ(listings(), 4);  // at the start, then about once a minute; not 960 times
            job("done");
        }
        clock_->advance(busy_pause);
    }
    script_->wait_for_calls(tries + 1);
    wait_status(handle, in(SyncState::idle, std::nullopt));
    EXPECT_EQ(listings(), 4);  // the last listing is less than a minute old
    // The next remote synchronisation, a minute after the headers, lists them again.
    wait_for_actor_sleep();
    clock_->advance(remote_sync_interval);
    script_->wait_for_calls(tries + 2);
    wait_status(handle, in(SyncState::idle, std::nullopt));
    EXPECT_EQ(listings(), 5);
}

TEST_F(SyncActor, AScheduledSendStartsAPassWithoutARemoteSynchronisation) {
    // The store compares a send's time with the system's, so this actor's clock starts there.
    clock_ = std::make_shared<rt::ManualClock>(*text::Instant::from_system(std::chrono::system_clock::now()));
    const auto execute = [store = store_](const std::string& sql) {
        auto connection = store.write_connection();
        ASSERT_TRUE(connection);
        ASSERT_TRUE((*connection)->execute_batch(sql));
    };
    execute(
        fmt::format("INSERT INTO local_ops (id, account_id, kind, payload_json, state, created_at) "
                    "VALUES (1, {}, '\"Send\"', '{{\"not_before\":{}}}', 'pending', 0)",
                    account_.value(), clock_->now().unix_seconds() + 10));
    auto headers = std::make_shared<std::atomic<int>>(0);
    Phases phases;
    phases.sync_headers_with_progress = [headers](SyncContext, std::shared_ptr<StatusSender>)
        -> asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>> {
        ++*headers;
        co_return std::vector<contracts::RemoteRef>{};
    };
    auto handle = spawn({0}, std::move(phases));
    // The second pass replays the send.
    script_->on_call([execute](std::size_t call) {
        if (call == 2) execute("UPDATE local_ops SET state='done' WHERE id=1");
    });
    script_->wait_for_calls(1);
    wait_status(handle, in(SyncState::idle, std::nullopt));
    wait_for_actor_sleep();
    clock_->advance(seconds(10));
    const auto calls = script_->wait_for_calls(2);
    EXPECT_EQ(calls[1] - calls[0], seconds(10));
    wait_status(handle, in(SyncState::idle, std::nullopt));
    wait_for_actor_sleep();  // the minute after the remote synchronisation, no send left
    EXPECT_EQ(headers->load(), 1);
    EXPECT_EQ(script_->calls(), 2u);
}

}  // namespace
}  // namespace quorvane::sync::actor
