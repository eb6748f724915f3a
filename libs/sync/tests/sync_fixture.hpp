#pragma once
// Helpers of the synchronisation tests: a store in a private profile with one account, the scriptable
// fake provider of the test support on a manual clock, a runtime, and phases that record their calls.

#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/store/store.hpp"
#include "quorvane/sync/context.hpp"
#include "quorvane/sync/pass.hpp"
#include "quorvane/testing/fake_provider.hpp"
#include "quorvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::sync::testing {

// Calls of the scripted phases, in order, with the status detail each found published.
class CallLog {
  public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    [[nodiscard]] std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    [[nodiscard]] std::size_t count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

inline contracts::AccountSettings account_settings(contracts::AccountKind kind) {
    return contracts::AccountSettings{.kind = kind,
                                      .email = "anna@example.test",
                                      .display_name = "Anna",
                                      .colour = "#2f6db5",
                                      .sync_window = contracts::SyncWindow::All{},
                                      .endpoints = {}};
}

class SyncFixture : public ::testing::Test {
  protected:
    explicit SyncFixture(contracts::AccountKind kind = contracts::AccountKind::Vantrel)
        : store_(open_store()), account_(add_account(kind)) {
        testing_options_.kind = kind;
        testing_options_.account = account_;
        testing_options_.clock = clock_;
        testing_options_.connect_info.capabilities.mail = true;
        provider_ = quorvane::testing::FakeProvider::make(testing_options_);
    }

    store::Store open_store() {
        auto store = store::Store::open(dir_.path() / "profile");
        EXPECT_TRUE(store) << store.error().diagnostic();
        return std::move(*store);
    }

    contracts::LocalId add_account(contracts::AccountKind kind) {
        auto account = store::accounts::insert_account(store_, account_settings(kind), std::nullopt);
        EXPECT_TRUE(account) << account.error().diagnostic();
        return account->id;
    }

    // A provider of the fixture's account with other capabilities.
    void remake_provider(contracts::CapabilitySet capabilities) {
        testing_options_.connect_info.capabilities = capabilities;
        provider_ = quorvane::testing::FakeProvider::make(testing_options_);
    }

    [[nodiscard]] SyncContext context() const {
        return SyncContext{.store = store_, .provider = provider_, .account = account_, .clock = clock_};
    }

    quorvane::testing::TempDir dir_;
    std::shared_ptr<rt::ManualClock> clock_ =
        std::make_shared<rt::ManualClock>(*text::Instant::from_unix(1'780'000'000));  // 2026-05-28
    store::Store store_;
    contracts::LocalId account_;
    quorvane::testing::FakeOptions testing_options_;
    std::shared_ptr<quorvane::testing::FakeProvider> provider_;
    std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
    // Last, so that it stops before anything its tasks use goes.
    rt::Runtime runtime_{2, 2};
};

}  // namespace quorvane::sync::testing
