#pragma once
// Helpers of the scheduler and account runner tests: a core's store and account manager with stored
// IMAP accounts and their passwords, scripted passes for the runners' synchronisation actors, and
// readers of what runners published.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "quorvane/core/scheduler.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/sync/context.hpp"
#include "quorvane/sync/error.hpp"
#include "quorvane/sync/pass.hpp"
#include "quorvane/sync/status.hpp"

namespace quorvane::core::testing {

// The runners start the real synchronisation actor; only its passes are scripted. A pass replays the
// answer set for its account (nothing replayed, by default) and notes which actor ran it: every actor
// holds a provider of its own, which the factory keeps as well, so an actor whose provider no one else
// holds any more has ended.
class ScriptedPasses {
  public:
    // The actors' phases, and `clock` for their waits.
    scheduler::ActorOptions options(std::shared_ptr<rt::Clock> clock) {
        sync::actor::Phases phases;
        phases.replay_outbound = [this](sync::SyncContext context, std::uint64_t,
                                        sync::outbound::WarningSink) {
            return pass(this, std::move(context));
        };
        return scheduler::ActorOptions{.phases = std::move(phases), .clock = std::move(clock)};
    }

    // Every later pass of the account's actors fails with `error`; none: succeeds.
    void answer(contracts::LocalId account, std::optional<sync::SyncError> error) {
        std::lock_guard lock(mutex_);
        if (error) {
            failures_.insert_or_assign(account, std::move(*error));
        } else {
            failures_.erase(account);
        }
    }

    // Actors that ran a pass, and of those the ones that have ended.
    [[nodiscard]] int started() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(actors_.size());
    }
    [[nodiscard]] int ended() const {
        std::lock_guard lock(mutex_);
        // The factory keeps one reference; a live actor holds another.
        return static_cast<int>(
            std::ranges::count_if(actors_, [](const auto& provider) { return provider.use_count() < 2; }));
    }
    [[nodiscard]] std::size_t passes() const {
        std::lock_guard lock(mutex_);
        return passes_;
    }

  private:
    static asio::awaitable<std::expected<std::uint64_t, sync::SyncError>> pass(ScriptedPasses* self,
                                                                               sync::SyncContext context) {
        std::lock_guard lock(self->mutex_);
        ++self->passes_;
        const auto seen = std::ranges::any_of(
            self->actors_, [&](const auto& provider) { return provider.lock() == context.provider; });
        if (!seen) self->actors_.push_back(context.provider);
        auto failure = self->failures_.find(context.account);
        if (failure != self->failures_.end()) co_return std::unexpected(failure->second);
        co_return std::uint64_t{0};
    }

    mutable std::mutex mutex_;
    std::map<contracts::LocalId, sync::SyncError> failures_;
    std::vector<std::weak_ptr<contracts::Provider>> actors_;
    std::size_t passes_ = 0;
};

// "state" or "state: detail".
inline std::string shown(const scheduler::SyncStatus& status) {
    const std::string state(sync::actor::to_text(status.state));
    return status.detail ? state + ": " + *status.detail : state;
}

// The statuses a scheduler broadcast since the log subscribed, as shown() writes them.
struct BroadcastLog {
    rt::broadcast::Receiver<scheduler::SyncStatus> receiver;
    std::vector<std::string> seen;

    // Takes what arrived since the last call; answers every status so far.
    std::vector<std::string> read() {
        for (;;) {
            auto next = receiver.try_recv();
            if (!next) break;
            seen.push_back(shown(*next));
        }
        return seen;
    }
};

// Polls `done` on the test's thread while the runtime works, for at most 20 seconds of real time: the
// runners run on the runtime's threads, and the test waits for what they do, never for how fast.
template <class F>
bool eventually(F done) {
    for (int turn = 0; turn < 20'000; ++turn) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace quorvane::core::testing
