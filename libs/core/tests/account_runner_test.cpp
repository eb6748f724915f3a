#include "quorvane/core/account_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/core/account_connection.hpp"
#include "quorvane/core/scheduler.hpp"
#include "quorvane/core/status_publication.hpp"
#include "quorvane/sync/retry_delay.hpp"
#include "runner_fixture.hpp"

namespace quorvane::core {
namespace {

using namespace std::chrono_literals;
using contracts::ProviderError;
using scheduler::SyncStatus;
using testing::CoreFixture;
using testing::eventually;
using testing::FakeAnswer;
using testing::shown;

class AccountRunners : public CoreFixture {
  protected:
    void SetUp() override {
        core_.emplace(open_core());
        scheduler_ = std::make_shared<scheduler::Scheduler>(factory_, passes_.options(actor_clock_), pauses_);
        statuses_.emplace(testing::BroadcastLog{.receiver = scheduler_->subscribe(), .seen = {}});
    }
    void TearDown() override {
        for (const auto& account : started_)
            run(scheduler_->remove_account(account));
    }

    Core& core() { return *core_; }

    contracts::LocalId add_account(const std::string& email) { return add_imap_account(core(), email); }

    void start(contracts::LocalId account, bool reconnect = false) {
        ensure_runner(*scheduler_, core(), account, reconnect);
        if (std::ranges::find(started_, account) == started_.end()) started_.push_back(account);
    }

    // Every status broadcast so far.
    std::vector<std::string> broadcast() { return statuses_->read(); }

    // Waits until `count` statuses have been broadcast.
    std::vector<std::string> broadcast_until(std::size_t count) {
        EXPECT_TRUE(eventually([&] { return broadcast().size() >= count; }))
            << ::testing::PrintToString(statuses_->seen);
        return broadcast();
    }

    // Waits until the last status broadcast is `status`. How many statuses the actor's pass published
    // on the way (its "syncing" texts) depends on how fast the runner relays them.
    std::vector<std::string> broadcast_settles_at(const std::string& status) {
        EXPECT_TRUE(eventually([&] {
            auto seen = broadcast();
            return !seen.empty() && seen.back() == status;
        })) << ::testing::PrintToString(statuses_->seen);
        return broadcast();
    }

    std::size_t connects() {
        std::size_t n = 0;
        for (const auto& call : factory_->calls())
            if (call.starts_with("connect(")) ++n;
        return n;
    }

    std::string account_status(contracts::LocalId account) {
        return value(core().store, "SELECT status||'|'||coalesce(status_detail,'-') FROM accounts WHERE id=" +
                                       std::to_string(account.value()));
    }

    std::optional<Core> core_;
    // The runners' clock, apart from the core's (whose removal worker sleeps on its own): only the runners'
    // pauses and credential notice timers are on it.
    std::shared_ptr<rt::ManualClock> pauses_ = std::make_shared<rt::ManualClock>();
    // The actors' own clock, which stands still: they move on only when woken.
    std::shared_ptr<rt::ManualClock> actor_clock_ = std::make_shared<rt::ManualClock>();
    testing::ScriptedPasses passes_;
    std::shared_ptr<scheduler::Scheduler> scheduler_;
    std::optional<testing::BroadcastLog> statuses_;
    std::vector<contracts::LocalId> started_;
};

TEST_F(AccountRunners, NetworkFailuresBackOffOnTheClockAndAConnectResetsTheSequence) {
    const auto account = add_account("ann@example.com");
    const std::chrono::seconds pauses[] = {5s, 15s, 60s, 300s, 300s};
    // Each attempt builds a new provider, which takes the answers scripted until then.
    factory_->script_connect("ann@example.com", FakeAnswer{.error = ProviderError::network("down")});
    start(account);

    const std::string unreachable = ProviderError::network("down").message();
    for (std::size_t i = 0; i < std::size(pauses); ++i) {
        SCOPED_TRACE(i);
        auto seen = broadcast_until(2 * (i + 1));
        EXPECT_EQ(seen[2 * i], "connecting");
        EXPECT_EQ(seen[2 * i + 1], "backoff: " + unreachable);
        EXPECT_EQ(account_status(account), "offline|-");
        // The pause ends exactly at its length on the clock, not a moment before.
        if (i + 1 < std::size(pauses))
            factory_->script_connect("ann@example.com", FakeAnswer{.error = ProviderError::network("down")});
        // The attempt's ten-second credential notice timer is pending too; it ends before any pause but
        // the first.
        pauses_->wait_for_sleepers_beyond(pauses[i] - 1ms, i == 0 ? 2 : 1);
        pauses_->advance(pauses[i] - 1ms);
        EXPECT_EQ(connects(), i + 1);
        pauses_->advance(1ms);
        ASSERT_TRUE(eventually([&] { return connects() == i + 2; }))
            << "sleepers " << pauses_->sleepers() << ::testing::PrintToString(broadcast());
    }
    // The sixth attempt connects: the actor's statuses are stored as connected.
    auto seen = broadcast_settles_at("idle");
    EXPECT_EQ(seen[10], "connecting");
    EXPECT_TRUE(seen[11].starts_with("syncing") || seen[11] == "idle") << seen[11];
    EXPECT_EQ(account_status(account), "connected|-");
    EXPECT_EQ(passes_.started(), 1);
    const auto relayed = seen.size();

    // A new failure after a connection starts again at 5 seconds.
    factory_->script_connect("ann@example.com", FakeAnswer{.error = ProviderError::network("down")});
    start(account, true);
    ASSERT_TRUE(eventually([&] {
        auto seen = broadcast();
        return seen.size() > relayed && seen.back() == "backoff: " + unreachable;
    })) << ::testing::PrintToString(broadcast());
    // The relay may repeat the actor's last status before the reconnection; then the runner reconnects.
    const auto tail = broadcast();
    EXPECT_EQ(tail[tail.size() - 2], "connecting");
    // Beside the pause, the notice timers of the last two attempts are pending.
    pauses_->wait_for_sleepers_beyond(5s - 1ms, 3);
    pauses_->advance(5s - 1ms);
    EXPECT_EQ(connects(), 7u);
    pauses_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return connects() == 8; }))
        << connects() << ::testing::PrintToString(broadcast());
}

TEST_F(AccountRunners, FailuresAreClassifiedAsTheStatusShows) {
    const struct {
        const char* name;
        ProviderError error;
        std::string status;
        std::string stored;
    } cases[] = {
        {"sign-in", ProviderError::auth(contracts::AuthKind::SignInRequired),
         "auth_required: Sign in required", "auth_required|-"},
        {"tls", ProviderError::tls("bad certificate"),
         "error: " + ProviderError::tls("bad certificate").message(),
         "error|" + ProviderError::tls("bad certificate").message()},
        {"throttled", ProviderError::Throttled{.retry_after = 30s},
         "backoff: " + ProviderError(ProviderError::Throttled{.retry_after = 30s}).message(), "offline|-"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = "user" + std::to_string(++n) + "@example.com";
        const auto account = add_account(email);
        factory_->script_connect(email, FakeAnswer{.error = c.error});
        statuses_->seen.clear();
        start(account);
        auto seen = broadcast_until(2);
        EXPECT_EQ(seen[0], "connecting");
        EXPECT_EQ(seen[1], c.status);
        EXPECT_TRUE(eventually([&] { return account_status(account) == c.stored; }))
            << account_status(account);
        run(scheduler_->remove_account(account));
    }
}

// A server that throttled the connection is left alone for as long as it asked, even when a reconnection
// is requested meanwhile; a reconnection request ends any other pause at once.
TEST_F(AccountRunners, AThrottlingPauseHoldsThroughAReconnectionRequest) {
    const struct {
        const char* name;
        ProviderError error;
        bool holds;
    } cases[] = {
        {"throttled for 30 s", ProviderError::Throttled{.retry_after = 30s}, true},
        {"unreachable, a 5 s pause", ProviderError::network("down"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = "user" + std::to_string(++n) + "@example.com";
        const auto account = add_account(email);
        factory_->script_connect(email, FakeAnswer{.error = c.error});
        (void)broadcast();  // the earlier case's runner, removed, published everything before
        statuses_->seen.clear();
        const auto before = connects();
        start(account);
        EXPECT_EQ(broadcast_until(2)[1], "backoff: " + c.error.message());
        pauses_->wait_for_sleepers_beyond(c.holds ? 30s - 1ms : 5s - 1ms);

        start(account, true);
        if (!c.holds) {
            EXPECT_TRUE(eventually([&] { return connects() == before + 2; }));
        } else {
            // The runner acts on a request within microseconds; a tenth of a second of real time shows
            // that it let this one wait.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(connects(), before + 1);
            EXPECT_EQ(broadcast().size(), 2u);
            pauses_->advance(30s - 1ms);
            EXPECT_EQ(connects(), before + 1);
            pauses_->advance(1ms);
            EXPECT_TRUE(eventually([&] { return connects() == before + 2; }));
        }
        run(scheduler_->remove_account(account));
    }
}

// While the actor waits out a server's throttling, a reconnection request neither ends its wait nor
// restarts it: the runner only asks the actor for a pass. The request stays and takes effect once the
// actor runs again.
TEST_F(AccountRunners, AReconnectionRequestWaitsWhileTheActorIsThrottled) {
    const auto account = add_account("ann@example.com");
    start(account);
    broadcast_settles_at("idle");
    const sync::SyncError throttled(ProviderError::Throttled{.retry_after = 30s});
    passes_.answer(account, throttled);
    start(account);  // the actor's pass meets the throttling server
    const auto backoff = "backoff: " + throttled.message();
    broadcast_settles_at(backoff);
    const auto relayed = broadcast().size();

    start(account, true);
    // The runner relays the actor's status once more instead of restarting it.
    EXPECT_EQ(broadcast_until(relayed + 1).at(relayed), backoff);
    EXPECT_EQ(passes_.started(), 1);
    EXPECT_EQ(passes_.ended(), 0);

    // The throttling is over: the actor runs again, and the runner reconnects.
    passes_.answer(account, std::nullopt);
    EXPECT_TRUE(eventually([&] {
        actor_clock_->advance(30s);
        return passes_.started() == 2;
    }));
    const auto seen = broadcast_settles_at("idle");
    EXPECT_NE(std::find(seen.begin() + static_cast<std::ptrdiff_t>(relayed), seen.end(), "connecting"),
              seen.end());
    EXPECT_TRUE(eventually([&] { return passes_.ended() == 1; }));
}

TEST_F(AccountRunners, ASignInProblemWaitsForTheNextWakeUpWhateverTheClock) {
    const auto account = add_account("ann@example.com");
    factory_->script_connect("ann@example.com",
                             FakeAnswer{.error = ProviderError::auth(contracts::AuthKind::SignInRequired)});
    start(account);
    EXPECT_EQ(broadcast_until(2)[1], "auth_required: Sign in required");
    pauses_->advance(24h);
    EXPECT_EQ(connects(), 1u);
    // A plain wake-up (no reconnection) ends the wait.
    start(account, false);
    EXPECT_EQ(broadcast_until(3)[2], "connecting");
    EXPECT_TRUE(eventually([&] { return connects() == 2; }));
}

TEST_F(AccountRunners, AtMostFourConnectAtOnce) {
    std::vector<contracts::LocalId> accounts;
    for (int i = 0; i < 5; ++i) {
        const std::string email = "user" + std::to_string(i) + "@example.com";
        factory_->script_connect(email, FakeAnswer{.delay = 10s});
        accounts.push_back(add_account(email));
    }
    for (const auto& account : accounts)
        start(account);
    // The connects sleep on the clock, which stands still: the fifth can only be waiting for a permit.
    EXPECT_TRUE(eventually([&] { return connects() == 4; }));
    EXPECT_EQ(scheduler::background_connections().available(), 0u);
    EXPECT_EQ(connects(), 4u);
    // Once time moves, the four return and the fifth connects.
    EXPECT_TRUE(eventually([&] {
        clock_->advance(10s);
        return passes_.started() == 5;
    }));
    EXPECT_EQ(connects(), 5u);
    EXPECT_TRUE(eventually([&] { return scheduler::background_connections().available() == 4; }));
}

TEST_F(AccountRunners, TheConnectedProviderIsHandedOutOnlyWhileTheActorIsHealthy) {
    const auto account = add_account("ann@example.com");
    auto provider = scheduler_->connected_provider(account);
    ASSERT_TRUE(provider);
    EXPECT_EQ(*provider, nullptr);

    start(account);
    broadcast_settles_at("idle");
    EXPECT_NE(scheduler_->connected_provider(account).value_or(nullptr), nullptr);

    // A wake-up asks the actor for a pass, which fails without a retry of its own: the actor waits.
    const sync::SyncError refused(ProviderError::tls("Server said no"));
    passes_.answer(account, refused);
    start(account);
    broadcast_settles_at("error: " + refused.message());
    EXPECT_EQ(scheduler_->connected_provider(account).value_or(nullptr), nullptr);
    EXPECT_EQ(account_status(account), "error|" + refused.message());
    EXPECT_EQ(passes_.started(), 1);

    // A wake-up after the actor's error restarts the connection: the old actor is aborted, and a new
    // one relayed.
    const auto before = broadcast().size();
    passes_.answer(account, std::nullopt);
    start(account);
    auto seen = broadcast_settles_at("idle");
    ASSERT_GT(seen.size(), before);
    EXPECT_NE(std::find(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(), "connecting"),
              seen.end());
    EXPECT_TRUE(eventually([&] { return passes_.ended() == 1; }));
    EXPECT_EQ(passes_.started(), 2);
}

TEST_F(AccountRunners, ARemovedAccountsRunnerEndsAndNeverConnectsOrPublishesAgain) {
    const auto account = add_account("ann@example.com");
    factory_->script_connect("ann@example.com", FakeAnswer{.error = ProviderError::network("down")});
    start(account);
    EXPECT_EQ(broadcast_until(2).size(), 2u);
    pauses_->wait_for_sleepers(1);

    run(scheduler_->remove_account(account));
    EXPECT_EQ(scheduler_->runner_count(), 0u);
    const auto stored = account_status(account);
    pauses_->advance(1h);
    EXPECT_EQ(connects(), 1u);
    EXPECT_EQ(broadcast().size(), 2u);
    EXPECT_EQ(account_status(account), stored);

    // A connected runner ends too, and its actor is aborted with it.
    const auto other = add_account("bob@example.com");
    start(other);
    broadcast_settles_at("idle");
    EXPECT_EQ(passes_.started(), 1);
    run(scheduler_->remove_account(other));
    EXPECT_TRUE(eventually([&] { return passes_.ended() == 1; }));
    EXPECT_EQ(scheduler_->connected_provider(other).value_or(nullptr), nullptr);
}

// The Local Folders account keeps no settings of its own, so its connection step fails reading them.
TEST_F(AccountRunners, AConnectionStepFailurePausesAMinuteThenFiveMinutes) {
    start(core().local_folders->account_id());
    EXPECT_EQ(broadcast_until(2)[1], "error: Local storage operation failed");
    pauses_->wait_for_sleepers_beyond(60s - 1ms);
    pauses_->advance(60s);
    EXPECT_EQ(broadcast_until(4)[3], "error: Local storage operation failed");
    // The second pause is 300 seconds.
    pauses_->wait_for_sleepers_beyond(300s - 1ms);
}

TEST(StatusPublication, StoredFormAndWhenTheStoreIsWritten) {
    const auto id = testing::id(3);
    using enum scheduler::SyncState;
    auto status = [&](scheduler::SyncState state, std::optional<std::string> detail = {}) {
        return SyncStatus{.state = state, .detail = std::move(detail), .account = id};
    };
    const struct {
        const char* name;
        SyncStatus current;
        SyncStatus next;
        bool write;
    } cases[] = {
        {"idle after syncing", status(syncing), status(idle), false},
        {"syncing after connecting", status(connecting), status(syncing), true},
        {"connecting twice", status(connecting), status(connecting), true},
        {"backoff twice", status(backoff, "a"), status(backoff, "b"), false},
        {"backoff after error", status(error), status(backoff), true},
        {"error with another detail", status(error, "B"), status(error, "A"), true},
        {"error without detail twice", status(error), status(error), false},
        {"error, detail appears", status(error), status(error, ""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scheduler::status_needs_write(c.current, c.next), c.write);
    }

    using contracts::AccountStatus;
    const struct {
        SyncStatus status;
        AccountStatus stored;
    } forms[] = {
        {status(idle), AccountStatus::Connected{}},
        {status(syncing, "Checking contacts…"), AccountStatus::Connected{}},
        {status(error), AccountStatus::Error{""}},
        {status(error, "x"), AccountStatus::Error{"x"}},
        {status(auth_required, "x"), AccountStatus::AuthRequired{}},
        {status(backoff, "x"), AccountStatus::Offline{}},
        {status(connecting), AccountStatus::Offline{}},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(testing::shown(form.status));
        EXPECT_EQ(scheduler::stored_status(form.status), form.stored);
    }
}

class StatusPublish : public AccountRunners {};

TEST_F(StatusPublish, AStatusThatCannotBeStoredGoesOutAsAnError) {
    auto channel =
        rt::watch::channel(SyncStatus{.state = scheduler::SyncState::connecting, .account = testing::id(1)});
    scheduler::Publication publication{
        .store = core().store,
        .watch = std::make_shared<rt::watch::Sender<SyncStatus>>(std::move(channel.sender)),
        .broadcast = rt::broadcast::channel<SyncStatus>(8).sender,
        .clock = clock_};
    auto receiver = publication.broadcast.subscribe();
    // No account has this id, so the store refuses the write.
    run(scheduler::publish(publication,
                           SyncStatus{.state = scheduler::SyncState::idle, .account = testing::id(999)}));
    EXPECT_EQ(shown(channel.receiver.borrow()), "error: Could not persist account status");
    auto sent = receiver.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(shown(*sent), "error: Could not persist account status");
    EXPECT_EQ(sent->account, testing::id(999));

    // A stopped publication (its account was removed) publishes nothing.
    publication.stopped->store(true);
    run(scheduler::publish(publication,
                           SyncStatus{.state = scheduler::SyncState::idle, .account = testing::id(1)}));
    EXPECT_FALSE(receiver.try_recv());
}

// The runner's connection attempts wait by the actor's retry rule.
TEST(RetryDelay, ByErrorAndAttempt) {
    const struct {
        const char* name;
        ProviderError error;
        std::uint64_t attempt;
        std::optional<std::chrono::milliseconds> delay;
    } cases[] = {
        {"network first", ProviderError::network("x"), 0, 5s},
        {"not found second", ProviderError::not_found(), 1, 15s},
        {"conflict third", ProviderError::conflict(), 2, 60s},
        {"network late", ProviderError::network("x"), 1000, 300s},
        {"throttled short", ProviderError::Throttled{.retry_after = 10ms}, 0, 1s},
        {"throttled long", ProviderError::Throttled{.retry_after = 90s}, 5, 90s},
        {"tls", ProviderError::tls("x"), 0, std::nullopt},
        {"auth", ProviderError::auth(contracts::AuthKind::TokenExpired), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sync::actor::retry_delay(sync::SyncError(c.error), c.attempt), c.delay);
    }
}

// A desktop core hands started and resumed accounts to its own scheduler; a migration core never does.
TEST_F(CoreFixture, ADesktopCoreStartsRunnersForStartedAndResumedAccounts) {
    auto desktop = open_with(options(std::nullopt));
    ASSERT_TRUE(desktop) << testing::outcome(desktop);
    std::vector<contracts::LocalId> accounts;
    for (const std::string email : {"ann@example.com", "bob@example.com"}) {
        factory_->script_connect(email, FakeAnswer{.error = ProviderError::network("down")});
        accounts.push_back(add_imap_account(*desktop, email));
    }
    // Each connection attempt of a runner builds a provider.
    const auto connects_of = [this](const std::string& email) {
        return std::ranges::count(factory_->calls(), "create(" + email + ")");
    };

    auto started = run(start_account(*desktop, accounts[0]));
    ASSERT_TRUE(started) << testing::outcome(started);
    EXPECT_TRUE(eventually([&] { return connects_of("ann@example.com") >= 1; }));
    EXPECT_EQ(connects_of("bob@example.com"), 0);

    auto resumed = run(resume_accounts(*desktop, std::nullopt));
    ASSERT_TRUE(resumed) << testing::outcome(resumed);
    EXPECT_TRUE(eventually([&] { return connects_of("bob@example.com") >= 1; }));

    for (const auto& account : accounts)
        run(desktop->scheduler->remove_account(account));

    // The migration core of the same profile starts nothing.
    auto migration = open_core();
    const auto before = factory_->calls().size();
    auto ignored = run(start_account(migration, accounts[0]));
    EXPECT_TRUE(ignored) << testing::outcome(ignored);
    EXPECT_EQ(factory_->calls().size(), before);
}

}  // namespace
}  // namespace quorvane::core
