#include "quorvane/core/account_removal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "quorvane/store/account_removal.hpp"
#include "quorvane/store/accounts.hpp"
#include "runner_fixture.hpp"

namespace quorvane::core::account_removal {
namespace {

using contracts::AccountKind;
using keychain::Operation;
using testing::CoreFixture;
using testing::outcome;

class RemovalWorkerRounds : public CoreFixture {
  protected:
    void SetUp() override {
        core_.emplace(open_core());
        // The first round ran at once and found nothing; the worker now waits.
        clock_->wait_for_sleepers(1);
    }

    Core& core() { return *core_; }

    // Moves the clock by `wait` and, when that ends the worker's wait, lets the next round finish.
    void advance(std::chrono::seconds wait, bool round_expected = true) {
        clock_->advance(wait);
        if (round_expected) clock_->wait_for_sleepers(1);
    }

    // An IMAP account with its password item, then removed from the store (its marker left).
    contracts::Account removed_account(std::string email) {
        auto account = store::accounts::insert_account(core().store, testing::imap_settings(std::move(email)),
                                                       std::nullopt);
        EXPECT_TRUE(account) << account.error().diagnostic();
        auto written = core().accounts.write_credential(
            account->id, contracts::SecretString(testing::record_text("ann", "pw")));
        EXPECT_TRUE(written) << outcome(written);
        auto removed = store::account_removal::remove_account(core().store, account->id, std::nullopt);
        EXPECT_TRUE(removed) << removed.error().diagnostic();
        return *account;
    }

    std::string markers() const {
        return value(core_->store,
                     "SELECT coalesce(group_concat(key),'none') FROM settings WHERE key LIKE "
                     "'internal.account_removal.%'");
    }

    std::size_t items() const { return memory_->items().size(); }

    std::optional<Core> core_;
};

TEST_F(RemovalWorkerRounds, PendingAccountIsCleanedUpInTheNextRound) {
    removed_account("ann@example.com");
    removed_account("bob@example.com");
    EXPECT_EQ(items(), 2u);
    advance(wait_after_clean_round);
    EXPECT_EQ(markers(), "none");
    EXPECT_EQ(items(), 0u);
    EXPECT_TRUE(diagnostics().empty());
}

TEST_F(RemovalWorkerRounds, WakeStartsTheRoundWithoutTheTimer) {
    removed_account("ann@example.com");
    core().removal_worker->wake();
    // The wake-up ends the wait and the round starts; its marker goes before the keychain items do.
    while (markers() != "none")
        clock_->wait_for_sleepers(1);
    // The round is under way, so the next sleep is the one after it: the keychain work is done.
    clock_->wait_for_sleepers(1);
    EXPECT_EQ(items(), 0u);
}

TEST_F(RemovalWorkerRounds, FailedRoundIsReportedAndRetriedFiveSecondsLater) {
    const auto account = removed_account("ann@example.com");
    faulty_->fail_call(Operation::remove, faulty_->calls(Operation::remove) + 1);

    advance(wait_after_clean_round);
    EXPECT_EQ(diagnostics(), std::vector<std::string>{"Background account cleanup will retry (Protocol)\n"});
    EXPECT_EQ(markers(), store::account_removal::marker_key(account.id));

    advance(wait_after_failed_round);
    EXPECT_EQ(markers(), "none");
    EXPECT_EQ(items(), 0u);
    EXPECT_EQ(diagnostics().size(), 1u);

    // After a clean round the worker waits 30 seconds again: 5 seconds start nothing.
    removed_account("bob@example.com");
    advance(wait_after_failed_round, false);
    EXPECT_EQ(items(), 1u);
    advance(wait_after_clean_round - wait_after_failed_round);
    EXPECT_EQ(items(), 0u);
}

TEST_F(RemovalWorkerRounds, LocalFoldersIsNeverRemoved) {
    const auto local = core().local_folders->account_id();
    exec(core().store, "INSERT INTO settings(key,value_json) VALUES('" +
                           store::account_removal::marker_key(local) + "','true')");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        advance(round == 1 ? wait_after_clean_round : wait_after_failed_round);
        EXPECT_EQ(diagnostics().size(), static_cast<std::size_t>(round));
        EXPECT_EQ(diagnostics().back(), "Background account cleanup will retry (Protocol)\n");
    }
    EXPECT_EQ(value(core().store, "SELECT kind FROM accounts WHERE id=" + std::to_string(local.value())),
              "local");
}

// A runner that counts its aborts and has ended once aborted.
class FakeRunner final : public scheduler::Runner {
  public:
    void abort() override { ++aborts; }
    asio::awaitable<void> finished() override { co_return; }
    int aborts = 0;
};

TEST_F(RemovalWorkerRounds, StopsTheRunnerAndPrunesTheAttachmentFilesOfTheAccount) {
    const auto account = removed_account("ann@example.com");
    auto runner = std::make_shared<FakeRunner>();
    ASSERT_TRUE(core().scheduler->insert_runner(account.id, runner));
    const auto file = dir_.path() / "part-of-a-gone-message";
    { std::ofstream(file) << "12345"; }
    {
        std::lock_guard lock(core().part_session->mutex);
        core().part_session->session.emplace(dir_.path(), false);
        core().part_session->session->add(attachments::PartKey{testing::id(77), {}, "1"}, file, 5);
    }

    advance(wait_after_clean_round);
    EXPECT_EQ(runner->aborts, 1);
    EXPECT_EQ(core().scheduler->runner_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    std::lock_guard lock(core().part_session->mutex);
    EXPECT_TRUE(core().part_session->session->parts().empty());
    EXPECT_EQ(core().part_session->session->bytes(), 0u);
}

TEST_F(RemovalWorkerRounds, WaitsForEveryGateBeforeRemovingAnAccount) {
    removed_account("ann@example.com");
    auto held = core().transfer_worker_gate->try_acquire();
    ASSERT_TRUE(held);
    clock_->advance(wait_after_clean_round);
    // The round is stuck at the transfer gate; nothing of the account went.
    while (core().file_worker_gate->available() != 0)
        std::this_thread::yield();
    EXPECT_EQ(items(), 1u);
    held->release();
    clock_->wait_for_sleepers(1);
    EXPECT_EQ(items(), 0u);
    EXPECT_EQ(core().part_session_permit->available(), 1u);
    EXPECT_EQ(core().file_worker_gate->available(), 1u);
}

TEST_F(RemovalWorkerRounds, ClosedGateIsReportedByItsWorkerName) {
    removed_account("ann@example.com");
    core().file_worker_gate->close();
    advance(wait_after_clean_round);
    EXPECT_EQ(diagnostics(), std::vector<std::string>{"Background account cleanup will retry (Protocol)\n"});
    EXPECT_EQ(core().part_session_permit->available(), 1u);
}

TEST_F(RemovalWorkerRounds, SecondStartLeavesOneWorker) {
    const auto local = core().local_folders->account_id();
    core().removal_worker->start(runtime_.executor(), core());
    exec(core().store, "INSERT INTO settings(key,value_json) VALUES('" +
                           store::account_removal::marker_key(local) + "','true')");
    advance(wait_after_clean_round);
    // One worker, one line per failing account and round.
    EXPECT_EQ(diagnostics().size(), 1u);
    EXPECT_EQ(clock_->sleepers(), 1u);
}

// A credential store behind a prompt nobody answers: every read waits until the test answers it (as it
// ends, so that no thread of the blocking pool stays held). Everything else goes to `inner`.
class UnansweredVault final : public CredentialVault {
  public:
    explicit UnansweredVault(std::shared_ptr<CredentialVault> inner) : inner_(std::move(inner)) {}

    std::expected<void, CoreError> put(std::string_view key, const contracts::SecretString& secret) override {
        return inner_->put(key, secret);
    }
    std::expected<std::optional<contracts::SecretString>, CoreError> get(std::string_view key) override {
        std::unique_lock lock(mutex_);
        ++reads_;
        answered_changed_.wait(lock, [&] { return answered_; });
        return inner_->get(key);
    }
    std::expected<void, CoreError> remove(std::string_view key) override { return inner_->remove(key); }
    bool supports_shared() const override { return inner_->supports_shared(); }
    std::expected<std::optional<contracts::SecretString>, CoreError> get_shared(
        std::string_view key) override {
        return inner_->get_shared(key);
    }
    std::expected<void, CoreError> put_shared(std::string_view key,
                                              const contracts::SecretString& secret) override {
        return inner_->put_shared(key, secret);
    }
    std::expected<void, CoreError> remove_shared(std::string_view key) override {
        return inner_->remove_shared(key);
    }

    void answer() {
        std::lock_guard lock(mutex_);
        answered_ = true;
        answered_changed_.notify_all();
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

  private:
    std::shared_ptr<CredentialVault> inner_;
    mutable std::mutex mutex_;
    std::condition_variable answered_changed_;
    bool answered_ = false;  // guarded by mutex_
    int reads_ = 0;          // guarded by mutex_
};

class RemovalWhileTheKeyringDoesNotAnswer : public CoreFixture {
  protected:
    void SetUp() override {
        auto opened = open_with([&] {
            auto with_prompt = options();
            with_prompt.vault = vault_with_prompt_;
            return with_prompt;
        }());
        ASSERT_TRUE(opened) << outcome(opened);
        core_.emplace(std::move(*opened));
        clock_->wait_for_sleepers(1);
    }
    void TearDown() override { vault_with_prompt_->answer(); }

    Core& core() { return *core_; }

    std::shared_ptr<UnansweredVault> vault_with_prompt_ = std::make_shared<UnansweredVault>(vault_);
    std::optional<Core> core_;
};

// The account's runner waits for its saved credentials when the account is removed. The stop reaches it
// there: the removal goes on at once, and the attachment, file job and transfer gates it took are free
// again while the keyring still has not answered. Only the removal's own last step, deleting the saved
// password, needs the keyring, and it finishes once the keyring answers.
TEST_F(RemovalWhileTheKeyringDoesNotAnswer, TheRunnersWaitForCredentialsDoesNotHoldTheRemoval) {
    const auto account = add_imap_account(core(), "ann@example.com");
    ensure_runner(*core().scheduler, core(), account);
    ASSERT_TRUE(testing::eventually([&] { return vault_with_prompt_->reads() == 1; }));
    const auto file = dir_.path() / "part-of-a-removed-account";
    { std::ofstream(file) << "12345"; }
    {
        std::lock_guard lock(core().part_session->mutex);
        core().part_session->session.emplace(dir_.path(), false);
        core().part_session->session->add(attachments::PartKey{account, {}, "1"}, file, 5);
    }
    auto removed = store::account_removal::remove_account(core().store, account, std::nullopt);
    ASSERT_TRUE(removed) << removed.error().diagnostic();

    clock_->advance(wait_after_clean_round);
    // The account's attachment files go after its runner has ended, then the gates are given back.
    EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(file); }));
    EXPECT_EQ(core().scheduler->runner_count(), 0u);
    EXPECT_TRUE(testing::eventually([&] {
        return core().part_session_permit->available() == 1 && core().file_worker_gate->available() == 1 &&
               core().transfer_worker_gate->available() == 1;
    }));
    EXPECT_EQ(memory_->items().size(), 1u);

    vault_with_prompt_->answer();
    EXPECT_TRUE(testing::eventually([&] {
        return value(core().store,
                     "SELECT count(*) FROM settings WHERE key LIKE 'internal.account_removal.%'") == "0";
    }));
    EXPECT_EQ(memory_->items().size(), 0u);
    EXPECT_EQ(vault_with_prompt_->reads(), 1);  // the runner never asked again
}

TEST_F(RemovalWorkerRounds, DroppingTheCoreStopsTheWorker) {
    auto worker = std::weak_ptr<RemovalWorker>(core().removal_worker);
    core_.reset();
    cores_.clear();
    EXPECT_TRUE(worker.expired());
    // The worker's wait ends with its task.
    while (clock_->sleepers() != 0)
        std::this_thread::yield();
}

}  // namespace
}  // namespace quorvane::core::account_removal
