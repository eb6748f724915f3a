// The scheduler's account runner with the real synchronisation actor against Dovecot
// (tests/peers/dovecot.sh), through the real IMAP provider: the scheduler ensures the account, the
// runner signs in and starts the actor, a pass runs ("syncing", then "idle", stored as connected), a
// wake-up makes another pass, and removing the account ends the runner and the actor.

#include "quorvane/core/scheduler.hpp"

#include <quorvane/imap/provider.hpp>
#include <quorvane/sync/actor.hpp>
#include <quorvane/sync/pass.hpp>
#include <quorvane/testing/peer_env.hpp>

#include "core_fixture.hpp"
#include "runner_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::core {
namespace {

using testing::eventually;

// Builds the real IMAP provider, trusting the peer's test CA.
class PeerImapFactory final : public ProviderFactory {
  public:
    explicit PeerImapFactory(std::string ca_pem) : ca_pem_(std::move(ca_pem)) {}

    std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> create(
        contracts::LocalId account_id, const contracts::AccountSettings& settings) override {
        if (settings.kind != contracts::AccountKind::Imap)
            return std::unexpected(
                contracts::ProviderError::unsupported(std::string(provider_not_implemented)));
        return imap::ImapProvider::create(account_id,
                                          tls::Reach{.trust_anchors = tls::TrustAnchors::only(ca_pem_)});
    }

  private:
    std::string ca_pem_;
};

// The component's own pass phases, with the first of every pass (the replay of local changes) held at a
// gate that the test opens once per pass, so that the pass's "syncing" is surely relayed before its
// "idle". Notes the provider the actor holds.
struct PassGate {
    rt::Notify open;
    std::atomic<int> passes{0};
    std::mutex mutex;
    std::weak_ptr<contracts::Provider> provider;  // guarded by mutex
};

asio::awaitable<std::expected<std::uint64_t, sync::SyncError>> gated_replay(
    std::shared_ptr<PassGate> gate, sync::actor::Phases::Replay inner, sync::SyncContext context,
    std::uint64_t budget, sync::outbound::WarningSink warn) {
    {
        std::lock_guard lock(gate->mutex);
        gate->provider = context.provider;
    }
    ++gate->passes;
    auto opened = co_await gate->open.notified();
    if (!opened) co_return std::unexpected(sync::SyncError::worker_stopped());
    co_return co_await inner(std::move(context), budget, std::move(warn));
}

class AccountRunnerPeer : public testing::CoreFixture {
  protected:
    void SetUp() override {
        dovecot_ = quorvane::testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        if (!dovecot_) GTEST_SKIP() << "Dovecot is not running: run this test through ctest";
        core_.emplace(open_core());

        auto phases = sync::actor::standard_phases();
        auto inner = phases.replay_outbound;
        phases.replay_outbound = [gate = gate_, inner](sync::SyncContext context, std::uint64_t budget,
                                                       sync::outbound::WarningSink warn) {
            return gated_replay(gate, inner, std::move(context), budget, std::move(warn));
        };
        scheduler_ =
            std::make_shared<scheduler::Scheduler>(std::make_shared<PeerImapFactory>(dovecot_->ca_pem),
                                                   scheduler::ActorOptions{.phases = std::move(phases)});
        statuses_.emplace(testing::BroadcastLog{.receiver = scheduler_->subscribe(), .seen = {}});
    }
    void TearDown() override {
        if (scheduler_ && account_) run(scheduler_->remove_account(*account_));
    }

    // Dovecot's first user, signed in with a password kept in the vault as the account manager keeps it.
    contracts::LocalId add_account() {
        const auto user = dovecot_->values.at("user");
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                            .email = user + "@localhost",
                                            .display_name = user,
                                            .sync_window = contracts::SyncWindow::All{}};
        // An IMAP account names its SMTP server too; only a send would reach it, and nothing is sent.
        settings.endpoints = {{"imap_url", "imaps://localhost:" + dovecot_->values.at("imaps_port")},
                              {"smtp_url", "smtps://localhost:" + dovecot_->values.at("imaps_port")}};
        account_ = add_account_with_password(*core_, settings, user, dovecot_->values.at("password"));
        return *account_;
    }

    void ensure(contracts::LocalId account) { ensure_runner(*scheduler_, *core_, account); }

    std::vector<std::string> broadcast() { return statuses_->read(); }
    bool broadcast_ends_with(const std::string& status) {
        return eventually([&] {
            auto seen = broadcast();
            return !seen.empty() && seen.back() == status;
        });
    }

    std::string account_status(contracts::LocalId account) {
        return value(core_->store, "SELECT status||'|'||coalesce(status_detail,'-') FROM accounts WHERE id=" +
                                       std::to_string(account.value()));
    }

    std::optional<quorvane::testing::PeerEnv> dovecot_;
    std::optional<Core> core_;
    std::shared_ptr<PassGate> gate_ = std::make_shared<PassGate>();
    std::shared_ptr<scheduler::Scheduler> scheduler_;
    std::optional<testing::BroadcastLog> statuses_;
    std::optional<contracts::LocalId> account_;
};

TEST_F(AccountRunnerPeer, RunnerStartsTheActorWhichPassesAgainWhenWokenAndEndsWithTheAccount) {
    const auto account = add_account();
    ensure(account);

    // Signed in, the actor's first pass waits at the gate: its "syncing" is relayed and stored as
    // connected.
    ASSERT_TRUE(eventually([&] { return gate_->passes.load() == 1; }))
        << ::testing::PrintToString(broadcast());
    ASSERT_TRUE(
        broadcast_ends_with(std::string("syncing: ") + std::string(sync::actor::checking_pending_changes)))
        << ::testing::PrintToString(statuses_->seen);
    EXPECT_EQ(statuses_->seen.front(), "connecting");
    EXPECT_EQ(account_status(account), "connected|-");
    EXPECT_NE(scheduler_->connected_provider(account).value_or(nullptr), nullptr);

    gate_->open.notify_one();
    ASSERT_TRUE(broadcast_ends_with("idle")) << ::testing::PrintToString(statuses_->seen);
    EXPECT_EQ(account_status(account), "connected|-");

    // A wake-up makes the same actor run another pass, on the same connection.
    const auto before = broadcast().size();
    ensure(account);
    ASSERT_TRUE(eventually([&] { return gate_->passes.load() == 2; }))
        << ::testing::PrintToString(broadcast());
    ASSERT_TRUE(
        broadcast_ends_with(std::string("syncing: ") + std::string(sync::actor::checking_pending_changes)));
    gate_->open.notify_one();
    ASSERT_TRUE(broadcast_ends_with("idle")) << ::testing::PrintToString(statuses_->seen);
    for (std::size_t i = before; i < statuses_->seen.size(); ++i)
        EXPECT_NE(statuses_->seen[i], "connecting") << i;

    // Removing the account ends the runner, and the actor with it: nothing holds the provider any more.
    std::weak_ptr<contracts::Provider> provider;
    {
        std::lock_guard lock(gate_->mutex);
        provider = gate_->provider;
    }
    run(scheduler_->remove_account(account));
    account_.reset();
    EXPECT_EQ(scheduler_->runner_count(), 0u);
    EXPECT_EQ(scheduler_->connected_provider(account).value_or(nullptr), nullptr);
    EXPECT_TRUE(eventually([&] { return provider.expired(); }));
}

}  // namespace
}  // namespace quorvane::core
