#include "quorvane/sync/pass.hpp"

#include "sync_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::sync::actor {
namespace {

using contracts::ProviderError;
using testing::CallLog;

// What a scripted collaboration phase answers.
using PhaseResult = std::expected<void, SyncError>;

class SyncPass : public testing::SyncFixture {
  protected:
    // Phases that log "<name>: <status detail seen>" and answer as scripted.
    Phases scripted(std::uint64_t replayed, PhaseResult contacts = {}, PhaseResult calendars = {},
                    PhaseResult tasks = {}, std::uint64_t downloaded = 0) {
        Phases phases;
        auto log = log_;
        auto sender = sender_;
        phases.replay_outbound = [log, replayed](SyncContext, std::uint64_t budget, outbound::WarningSink)
            -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
            log->add("replay " + std::to_string(budget));
            co_return replayed;
        };
        auto collaboration = [log, sender](std::string name, PhaseResult answer) {
            return [log, sender, name, answer](SyncContext) -> asio::awaitable<PhaseResult> {
                log->add(name + ": " + sender->borrow().detail.value_or(""));
                co_return answer;
            };
        };
        phases.refresh_contacts = collaboration("contacts", contacts);
        phases.refresh_calendars = collaboration("calendars", calendars);
        phases.refresh_tasks = collaboration("tasks", tasks);
        phases.sync_headers_with_progress = [log](SyncContext, std::shared_ptr<StatusSender>)
            -> asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>> {
            log->add("headers");
            co_return std::vector<contracts::RemoteRef>{};
        };
        phases.download_offline =
            [log, downloaded](
                SyncContext, std::shared_ptr<StatusSender>,
                std::uint64_t batch) -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
            log->add("download " + std::to_string(batch));
            co_return downloaded;
        };
        return phases;
    }

    std::expected<PassOutcome, SyncError> pass(Phases phases) {
        auto shared = std::make_shared<const Phases>(std::move(phases));
        return runtime_.block_on(run_pass(context(), state_, sender_, shared));
    }

    std::shared_ptr<PassState> state_ = [] {
        auto state = std::make_shared<PassState>();
        state->mail_enabled = true;
        return state;
    }();
    rt::watch::Channel<SyncStatus> channel_ =
        rt::watch::channel(SyncStatus{.state = SyncState::syncing, .account = account_});
    std::shared_ptr<StatusSender> sender_ = std::make_shared<StatusSender>(std::move(channel_.sender));
};

TEST_F(SyncPass, TwentyReplayedChangesEndThePassBeforeAnyServerStep) {
    const auto outcome = pass(scripted(outbound_budget));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, (PassOutcome{.downloaded = 0, .more_outbound = true}));
    EXPECT_EQ(log_->entries(), std::vector<std::string>{"replay 20"});
    EXPECT_TRUE(state_->outbound_done);
    EXPECT_TRUE(state_->remote_due);
    EXPECT_EQ(sender_->borrow().detail, std::nullopt);
}

TEST_F(SyncPass, ReplayedChangesMakeTheRemoteSynchronisationDue) {
    state_->remote_due = false;
    state_->collaboration_due = false;
    const auto outcome = pass(scripted(3, {}, {}, {}, 7));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, (PassOutcome{.downloaded = 7, .more_outbound = false}));
    EXPECT_EQ(log_->entries(),
              (std::vector<std::string>{"replay 20", "contacts: Checking contacts…",
                                        "calendars: Checking calendars…", "tasks: Checking tasks…", "headers",
                                        "download 20"}));
    EXPECT_FALSE(state_->remote_due);
    EXPECT_FALSE(state_->collaboration_due);
}

TEST_F(SyncPass, WithoutRemoteSynchronisationOnlyTheDownloadFollows) {
    state_->remote_due = false;
    const auto before = state_->last_remote_sync;
    clock_->advance(std::chrono::seconds(5));
    const auto outcome = pass(scripted(0));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(log_->entries(), (std::vector<std::string>{"replay 20", "download 20"}));
    EXPECT_EQ(state_->last_remote_sync, before);
}

TEST_F(SyncPass, AFailedCollaborationPhaseWarnsAndThePassGoesOn) {
    state_->calendar_warning = "Calendar: an old warning";
    const auto outcome = pass(scripted(0, std::unexpected(SyncError(ProviderError::network("down")))));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(state_->contacts_warning, "Contacts: Network unavailable: down");
    EXPECT_EQ(state_->calendar_warning, std::nullopt);  // the calendar phase succeeded this time
    EXPECT_EQ(sender_->borrow().warnings, std::vector<std::string>{"Contacts: Network unavailable: down"});
    EXPECT_EQ(log_->count("headers"), 1u);
    EXPECT_EQ(log_->count("download 20"), 1u);
}

// A row that settled with a warning (a sent message whose server draft may remain) is published as it
// settles, whatever ends the replay after it, and the phases that publish their own warnings after it
// keep it beside theirs.
TEST_F(SyncPass, AReplayWarningIsPublishedAndKeptBesideThePhasesWarnings) {
    const struct {
        const char* name;
        std::expected<std::uint64_t, SyncError> replay;
        std::vector<std::string> warnings;
    } cases[] = {
        {"the replay goes on", 2u, {"Contacts: Network unavailable: down", "left behind"}},
        {"a later row fails the replay", std::unexpected(SyncError::notice("refused")), {"left behind"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state_ = std::make_shared<PassState>();
        state_->mail_enabled = true;
        auto phases = scripted(0, std::unexpected(SyncError(ProviderError::network("down"))));
        phases.replay_outbound = [answer = c.replay](SyncContext, std::uint64_t, outbound::WarningSink warn)
            -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
            warn("left behind");
            co_return answer;
        };
        const auto outcome = pass(std::move(phases));
        EXPECT_EQ(outcome.has_value(), c.replay.has_value());
        EXPECT_EQ(state_->replay_warnings, std::vector<std::string>{"left behind"});
        EXPECT_EQ(sender_->borrow().warnings, c.warnings);
    }
}

TEST_F(SyncPass, ABusyStoreOrThrottlingEndsThePassAtItsPhase) {
    const struct {
        const char* name;
        SyncError error;
    } cases[] = {
        {"busy", store::StoreError(store::StoreError::Busy{})},
        {"throttled", ProviderError(ProviderError::Throttled{.retry_after = std::chrono::seconds(2)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<CallLog>();
        log_ = log;
        state_->remote_due = true;
        state_->collaboration_due = true;
        const auto outcome = pass(scripted(0, {}, std::unexpected(c.error)));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(log->entries(), (std::vector<std::string>{"replay 20", "contacts: Checking contacts…",
                                                            "calendars: Checking calendars…"}));
        EXPECT_TRUE(state_->remote_due);  // the next pass repeats the remote synchronisation
        EXPECT_TRUE(state_->outbound_done);
    }
}

TEST_F(SyncPass, AFailedReplayEndsThePassWithItsError) {
    auto phases = scripted(0);
    phases.replay_outbound =
        [](SyncContext, std::uint64_t,
           outbound::WarningSink) -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
        co_return std::unexpected(
            SyncError::notice("Server rejected permanent deletion. Local messages retained."));
    };
    const auto outcome = pass(std::move(phases));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Server rejected permanent deletion. Local messages retained.");
    EXPECT_FALSE(state_->outbound_done);
    EXPECT_TRUE(log_->entries().empty());
}

TEST_F(SyncPass, WithoutMailNoHeaderPhaseAndNoDownloadButTheRemoteSyncIsRecorded) {
    state_->mail_enabled = false;
    clock_->advance(std::chrono::seconds(9));
    const auto outcome = pass(scripted(0));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PassOutcome{});
    EXPECT_EQ(log_->count("headers"), 0u);
    EXPECT_EQ(log_->count("download 20"), 0u);
    EXPECT_EQ(state_->last_remote_sync, clock_->steady_now());
    EXPECT_FALSE(state_->remote_due);
}

TEST_F(SyncPass, UnsetPhasesAreNotRunAndShowTheirTexts) {
    const auto outcome = pass(Phases{});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PassOutcome{});
    EXPECT_EQ(sender_->borrow().detail, "Checking tasks…");
    EXPECT_EQ(sender_->borrow().warnings, std::nullopt);
}

TEST_F(SyncPass, AFifthPassWaitsForOneOfTheFourRunning) {
    // Four passes hold their permits inside a replay that sleeps on the manual clock.
    auto held = scripted(0);
    held.replay_outbound =
        [clock = clock_](SyncContext, std::uint64_t,
                         outbound::WarningSink) -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
        co_await clock->sleep(std::chrono::seconds(10));
        co_return 0;
    };
    auto shared_held = std::make_shared<const Phases>(std::move(held));
    auto fifth = std::make_shared<const Phases>(scripted(0));
    // One strand for all five, so that a probe queued after the fifth runs once the fifth has reached its
    // first wait.
    auto strand = asio::make_strand(runtime_.executor());
    std::vector<std::future<std::expected<PassOutcome, SyncError>>> passes;
    for (int i = 0; i < 4; ++i)
        passes.push_back(
            asio::co_spawn(strand, run_pass(context(), std::make_shared<PassState>(), sender_, shared_held),
                           asio::use_future));
    clock_->wait_for_sleepers(4);
    passes.push_back(asio::co_spawn(strand, run_pass(context(), state_, sender_, fifth), asio::use_future));
    std::promise<std::vector<std::string>> seen;
    asio::post(strand, [&seen, log = log_] { seen.set_value(log->entries()); });
    EXPECT_EQ(seen.get_future().get(), std::vector<std::string>{});

    clock_->advance(std::chrono::seconds(10));
    for (auto& finished : passes)
        EXPECT_TRUE(finished.get());
    EXPECT_EQ(log_->count("replay 20"), 1u);
    EXPECT_EQ(sync_rounds()->available(), concurrent_passes);
}

// A push stream that never delivers anything.
class QuietStream final : public contracts::PushStream {
  public:
    asio::awaitable<std::optional<std::expected<contracts::PushNotice, ProviderError>>> next() override {
        co_return std::nullopt;
    }
};

TEST_F(SyncPass, PushIsSubscribedOnlyWhileNoSubscriptionIsHeld) {
    contracts::CapabilitySet capabilities;
    capabilities.mail = true;
    capabilities.mail_push = true;
    remake_provider(capabilities);
    const auto subscriptions = [this] {
        const auto calls = provider_->calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const std::string& call) { return call.starts_with("subscribe_push"); });
    };

    auto held = std::make_unique<QuietStream>();
    auto* kept = held.get();
    state_->push_subscription = std::move(held);
    ASSERT_TRUE(pass(scripted(0)));
    EXPECT_EQ(subscriptions(), 0);
    EXPECT_EQ(state_->push_subscription.get(), kept);

    state_->push_subscription.reset();
    state_->remote_due = true;
    ASSERT_TRUE(pass(scripted(0)));
    EXPECT_EQ(subscriptions(), 1);
    EXPECT_NE(state_->push_subscription, nullptr);
}

TEST_F(SyncPass, OnlyAThrottledPushSubscriptionEndsThePass) {
    contracts::CapabilitySet capabilities;
    capabilities.mail = true;
    capabilities.mail_push = true;
    remake_provider(capabilities);
    provider_->script("subscribe_push", quorvane::testing::Scripted::error(ProviderError::network("down")));
    const auto ignored = pass(scripted(0));
    ASSERT_TRUE(ignored) << ignored.error().message();
    EXPECT_EQ(state_->push_subscription, nullptr);
    EXPECT_EQ(log_->count("download 20"), 1u);

    const ProviderError throttled = ProviderError::Throttled{.retry_after = std::chrono::seconds(30)};
    provider_->script("subscribe_push", quorvane::testing::Scripted::error(throttled));
    state_->remote_due = true;
    const auto ended = pass(scripted(0));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), SyncError(throttled));
    EXPECT_EQ(log_->count("download 20"), 1u);
    EXPECT_FALSE(state_->remote_due);  // the header phase had finished
}

}  // namespace
}  // namespace quorvane::sync::actor
