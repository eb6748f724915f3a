// The mail transfer driver of the core on a core opened on its own profile: a move between two Local
// Folders runs to its end through the core's Local Folders provider; a job whose destination account has
// no connected provider waits, writing nothing, until it is cancelled; two jobs wait for the core's
// transfer gate and then both run to their end; the engine's errors become the core's.

#include <gtest/gtest.h>

#include <future>

#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quorvane/core/transfers.hpp"
#include "quorvane/store/transfers.hpp"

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
    contracts::LocalId add_job(std::string_view kind, int count, contracts::LocalId target, int number = 1) {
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
                 job + ",'\"" + std::string(kind) + "\"','" + scope(local_, "900") + "','" +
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

}  // namespace
}  // namespace quorvane::core
