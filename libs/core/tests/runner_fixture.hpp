#pragma once
// Helpers of the scheduler and account runner tests: a core's store and account manager with stored
// IMAP accounts and their passwords, a fake synchronisation actor whose statuses the test sets, and
// readers of what runners published.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "quorvane/core/scheduler.hpp"
#include "quorvane/core/sync_actor.hpp"
#include "quorvane/runtime/watch.hpp"
#include "quorvane/store/accounts.hpp"

namespace quorvane::core::testing {

// Stands in for the synchronisation actor: it starts in "syncing" and publishes what the test sets.
// Not the actor: only the handle the runner talks to.
class FakeSyncActors {
  public:
    scheduler::SyncActorStarter starter() {
        return [this](store::Store, std::shared_ptr<contracts::Provider> provider,
                      contracts::LocalId account) {
            auto channel = rt::watch::channel(
                scheduler::SyncStatus{.state = "syncing", .detail = {}, .account_id = account});
            auto sender =
                std::make_shared<rt::watch::Sender<scheduler::SyncStatus>>(std::move(channel.sender));
            std::lock_guard lock(mutex_);
            actors_.push_back(Actor{.account = account, .status = sender, .provider = std::move(provider)});
            ++started_;
            return scheduler::SyncHandle(
                std::make_shared<rt::Notify>(), throttled_, std::move(channel.receiver), [this, sender] {
                    std::lock_guard lock(mutex_);
                    ++aborted_;
                    // The actor's task ends: its status channel closes.
                    std::erase_if(actors_, [&](const Actor& a) { return a.status == sender; });
                });
        };
    }

    // Sets the state the newest actor of `account` publishes.
    void publish(contracts::LocalId account, std::string state, std::optional<std::string> detail = {}) {
        std::shared_ptr<rt::watch::Sender<scheduler::SyncStatus>> sender;
        {
            std::lock_guard lock(mutex_);
            for (const auto& actor : actors_)
                if (actor.account == account) sender = actor.status;
        }
        ASSERT_TRUE(sender) << "no actor runs for the account";
        sender->send_modify([&](scheduler::SyncStatus& status) {
            status.state = std::move(state);
            status.detail = std::move(detail);
        });
    }

    [[nodiscard]] int started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    [[nodiscard]] int aborted() const {
        std::lock_guard lock(mutex_);
        return aborted_;
    }

  private:
    struct Actor {
        contracts::LocalId account;
        std::shared_ptr<rt::watch::Sender<scheduler::SyncStatus>> status;
        std::shared_ptr<contracts::Provider> provider;  // the actor owns the connected provider
    };
    mutable std::mutex mutex_;
    std::vector<Actor> actors_;
    std::shared_ptr<std::atomic<bool>> throttled_ = std::make_shared<std::atomic<bool>>(false);
    int started_ = 0;
    int aborted_ = 0;
};

// "state" or "state: detail".
inline std::string shown(const scheduler::SyncStatus& status) {
    return status.detail ? status.state + ": " + *status.detail : status.state;
}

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
