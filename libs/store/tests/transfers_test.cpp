#include <quorvane/store/transfers.hpp>

#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store::transfers {
namespace {

using records::JobState;
using S = TransferItemStep;
using testing::add_transfer_job;
using testing::drain;
using testing::id;
using testing::journal_rows;
using testing::outcome;
using testing::ProfileStore;

std::string outcome(const std::expected<std::vector<TransferItem>, StoreError>& value) {
    return value ? std::to_string(value->size()) + " items" : outcome(value.error());
}
std::string outcome(const std::expected<std::uint32_t, StoreError>& value) {
    return value ? std::to_string(*value) : outcome(value.error());
}

// A plan of `count` sources of messages 1000, 1001, ... that the journal never opens.
contracts::TransferPlan plan_of(std::size_t count, std::string_view folder = "archive") {
    std::vector<contracts::TransferSource> sources;
    for (std::size_t i = 0; i < count; ++i)
        sources.push_back(testing::plan_source(id(1000 + static_cast<std::int64_t>(i)), static_cast<int>(i)));
    return testing::plan_into(folder, std::move(sources));
}

class TransferJournal : public ::testing::Test {
  protected:
    void SetUp() override { testing::seed_transfer_accounts(profile_, "imap"); }
    const Store& store() const { return profile_.store(); }
    ProfileStore profile_;
};

TEST_F(TransferJournal, RefusesPlansAndJournalsItCannotRead) {
    const auto one = records::to_json(plan_of(1));
    auto version_two = plan_of(1);
    version_two.version = 2;
    const struct {
        const char* name;
        std::string kind;
        std::string options;
        std::vector<std::int64_t> rows;
        std::string damage;  // SQL run after the job is written
        std::string want;
    } cases[] = {
        {"256 sources", "MoveMessages", records::to_json(plan_of(256)), std::vector<std::int64_t>(256, 1000),
         "", "256 items"},
        {"257 sources", "MoveMessages", records::to_json(plan_of(257)), std::vector<std::int64_t>(257, 1000),
         "", "Invalid(\"Unsupported transfer plan\")"},
        {"no source",
         "CopyMessages",
         records::to_json(plan_of(0)),
         {},
         "",
         "Invalid(\"Unsupported transfer plan\")"},
        {"version 2",
         "CopyMessages",
         records::to_json(version_two),
         {1000},
         "",
         "Invalid(\"Unsupported transfer plan\")"},
        {"calendar transfer", "CopyEvents", one, {1000}, "", "Invalid(\"This is not a message transfer\")"},
        {"kind that is not JSON", "", one, {1000}, "UPDATE jobs SET kind='MoveMessages'", "Json"},
        {"plan that does not read", "MoveMessages", R"({"version":1,"target":)", {1000}, "", "Json"},
        {"plan with an unknown member", "MoveMessages", R"({"version":1,"other":1})", {1000}, "", "Json"},
        {"no job", "MoveMessages", one, {1000}, "DELETE FROM jobs", "NotFound"},
        {"an item row missing",
         "MoveMessages",
         records::to_json(plan_of(2)),
         {1000},
         "",
         "Invalid(\"Incomplete transfer journal\")"},
        {"a row beyond the plan", "MoveMessages", one, {1000, 1001}, "", "Sql"},
        {"a failed row without its step",
         "MoveMessages",
         one,
         {1000},
         "UPDATE job_items SET state='failed'",
         "Sql"},
        {"a step that is no step",
         "MoveMessages",
         one,
         {1000},
         "UPDATE job_items SET state='skipped',reason='failed'",
         "Sql"},
        {"a fingerprint of 31 bytes",
         "MoveMessages",
         one,
         {1000},
         "UPDATE job_items SET fingerprint=zeroblob(31)",
         "Sql"},
        {"attempts beyond 32 bits",
         "MoveMessages",
         one,
         {1000},
         "UPDATE job_items SET attempts=4294967296",
         "Sql"},
    };
    std::int64_t job = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        add_transfer_job(profile_, job, c.kind, "running", c.options, c.rows);
        if (!c.damage.empty())
            profile_.exec(c.damage + " WHERE " + (c.damage.starts_with("UPDATE job_items") ? "job_" : "") +
                          "id=" + std::to_string(job));
        EXPECT_EQ(outcome(transfer_items(store(), id(job))), c.want);
    }
}

TEST_F(TransferJournal, EveryWriteButStartRefusesAJobThatIsNoMessageTransfer) {
    add_transfer_job(profile_, 5, "CopyEvents", "running", records::to_json(plan_of(1)), {1000});
    const std::string refused = "Invalid(\"This is not a message transfer\")";
    EXPECT_EQ(outcome(stage_transfer_item(store(), id(5), 0, "x")), refused);
    EXPECT_EQ(outcome(begin_transfer_attempt(store(), id(5), 0)), refused);
    EXPECT_EQ(outcome(checkpoint_transfer_item(store(), id(5), 0, S::imported, S::verified, std::nullopt)),
              refused);
    EXPECT_EQ(outcome(fail_transfer_item(store(), id(5), 0, S::pending, "x", false)), refused);
    EXPECT_EQ(outcome(control_transfer(store(), id(5), JobState::paused)), refused);
    EXPECT_EQ(outcome(settle_cancelled_transfer(store(), id(5))), refused);
    EXPECT_EQ(outcome(pause_transfer_run(store(), id(5), "x")), refused);
    EXPECT_EQ(outcome(finish_transfer_run(store(), id(5))), refused);
    // The control's own check comes before the plan; start does not read the plan.
    EXPECT_EQ(outcome(control_transfer(store(), id(5), JobState::running)),
              "Invalid(\"Invalid transfer control\")");
    EXPECT_EQ(outcome(start_transfer_run(store(), id(5))), "ok");
    EXPECT_EQ(profile_.rows("SELECT blobs.refcount FROM blobs"), "0");  // the staged "x" went back
}

TEST_F(TransferJournal, CheckpointsFollowTheTransitionTable) {
    const contracts::RemoteRef receipt{id(2), "dest-1", std::nullopt};
    auto with_id = [](std::string remote_id) {
        return std::optional<contracts::RemoteRef>(contracts::RemoteRef{id(2), std::move(remote_id), "rev"});
    };
    const struct {
        const char* name;
        const char* kind;
        const char* state;  // the item's stored state
        S from;
        S to;
        std::optional<contracts::RemoteRef> receipt;
        std::string want;
        std::string row;  // state|target_remote_id afterwards
    } cases[] = {
        {"import with receipt", "CopyMessages", "staged", S::staged, S::imported, receipt, "ok",
         "imported|dest-1"},
        {"import without receipt", "CopyMessages", "staged", S::staged, S::imported, std::nullopt,
         "Invalid(\"Invalid destination receipt\")", "staged|NULL"},
        {"receipt of another account", "CopyMessages", "staged", S::staged, S::imported,
         contracts::RemoteRef{id(1), "dest-1", std::nullopt}, "Invalid(\"Invalid destination receipt\")",
         "staged|NULL"},
        {"receipt of 4096 bytes", "CopyMessages", "staged", S::staged, S::imported,
         with_id(std::string(4096, 'r')), "ok", "imported|" + std::string(4096, 'r')},
        {"receipt of 4097 bytes", "CopyMessages", "staged", S::staged, S::imported,
         with_id(std::string(4097, 'r')), "Invalid(\"Invalid destination receipt\")", "staged|NULL"},
        {"empty receipt", "CopyMessages", "staged", S::staged, S::imported, with_id(""),
         "Invalid(\"Invalid destination receipt\")", "staged|NULL"},
        {"receipt with a tab", "CopyMessages", "staged", S::staged, S::imported, with_id("a\tb"),
         "Invalid(\"Invalid destination receipt\")", "staged|NULL"},
        {"receipt with DEL", "CopyMessages", "staged", S::staged, S::imported, with_id("a\x7f"),
         "Invalid(\"Invalid destination receipt\")", "staged|NULL"},
        {"receipt with U+0085", "CopyMessages", "staged", S::staged, S::imported, with_id("a\u0085"),
         "Invalid(\"Invalid destination receipt\")", "staged|NULL"},
        {"verify", "CopyMessages", "imported", S::imported, S::verified, std::nullopt, "ok", "verified|NULL"},
        {"verify with a receipt", "CopyMessages", "imported", S::imported, S::verified, receipt,
         "Invalid(\"Destination receipt is immutable\")", "imported|NULL"},
        {"copy verified to done", "CopyMessages", "verified", S::verified, S::done, std::nullopt, "ok",
         "done|NULL"},
        {"copy verified to source_deleted", "CopyMessages", "verified", S::verified, S::source_deleted,
         std::nullopt, "Invalid(\"Invalid transfer checkpoint transition\")", "verified|NULL"},
        {"move verified to done", "MoveMessages", "verified", S::verified, S::done, std::nullopt,
         "Invalid(\"Invalid transfer checkpoint transition\")", "verified|NULL"},
        {"move verified to source_deleted", "MoveMessages", "verified", S::verified, S::source_deleted,
         std::nullopt, "ok", "source_deleted|NULL"},
        {"source_deleted to done", "MoveMessages", "source_deleted", S::source_deleted, S::done, std::nullopt,
         "ok", "done|NULL"},
        {"source_deleted to done with a receipt", "MoveMessages", "source_deleted", S::source_deleted,
         S::done, receipt, "Invalid(\"Destination receipt is immutable\")", "source_deleted|NULL"},
        {"pending has no checkpoint", "CopyMessages", "pending", S::pending, S::staged, std::nullopt,
         "Invalid(\"Invalid transfer checkpoint transition\")", "pending|NULL"},
        {"done has no checkpoint", "CopyMessages", "done", S::done, S::done, std::nullopt,
         "Invalid(\"Invalid transfer checkpoint transition\")", "done|NULL"},
        {"no step backwards", "CopyMessages", "verified", S::verified, S::imported, receipt,
         "Invalid(\"Invalid transfer checkpoint transition\")", "verified|NULL"},
        {"no step skipped", "CopyMessages", "staged", S::staged, S::verified, std::nullopt,
         "Invalid(\"Invalid transfer checkpoint transition\")", "staged|NULL"},
        {"stale from: already imported", "CopyMessages", "imported", S::staged, S::imported, receipt,
         "Conflict(\"Transfer checkpoint changed\")", "imported|NULL"},
        {"a failed item takes no step", "CopyMessages", "failed", S::imported, S::verified, std::nullopt,
         "Conflict(\"Transfer checkpoint changed\")", "failed|NULL"},
    };
    std::int64_t job = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        add_transfer_job(profile_, job, c.kind, "cancelled", records::to_json(plan_of(1)), {1000});
        profile_.exec("UPDATE job_items SET state='" + std::string(c.state) +
                      "',reason='imported',last_error='old' WHERE job_id=" + std::to_string(job));
        EXPECT_EQ(outcome(checkpoint_transfer_item(store(), id(job), 0, c.from, c.to, c.receipt)), c.want);
        EXPECT_EQ(
            profile_.rows("SELECT state,target_remote_id FROM job_items WHERE job_id=" + std::to_string(job)),
            c.row);
        // Every forward step clears the last error; a refused one writes nothing.
        EXPECT_EQ(
            profile_.rows("SELECT last_error IS NULL FROM job_items WHERE job_id=" + std::to_string(job)),
            c.want == "ok" ? "1" : "0");
    }
}

// One move of a cached message, step by step, as a run records it.
TEST_F(TransferJournal, AMoveRecordsEachStepAndGivesBackWhatTheItemHeldAtDone) {
    const auto message = testing::cache_source_message(store(), 1, 7);
    add_transfer_job(profile_, 7, "MoveMessages", "queued",
                     testing::plan_into("archive", {testing::plan_source(message, 1)}));
    const std::string blob = "SELECT refcount FROM blobs";
    auto changes = store().subscribe_changes();

    EXPECT_EQ(outcome(start_transfer_run(store(), id(7))), "ok");
    EXPECT_EQ(profile_.rows("SELECT state FROM jobs"), "running");
    EXPECT_EQ(outcome(begin_transfer_attempt(store(), id(7), 0)), "1");
    EXPECT_EQ(outcome(begin_transfer_attempt(store(), id(7), 0)), "2");
    EXPECT_EQ(outcome(begin_transfer_attempt(store(), id(7), 0)), "3");
    EXPECT_TRUE(drain(changes).empty());  // neither start nor an attempt is a notice

    EXPECT_EQ(outcome(stage_transfer_item(store(), id(7), 0, testing::source_mime(1))), "ok");
    EXPECT_EQ(profile_.rows(blob), "2");  // the message row's and the staged item's
    auto items = transfer_items(store(), id(7));
    ASSERT_TRUE(items);
    EXPECT_EQ(items->at(0).step, S::staged);
    EXPECT_EQ(items->at(0).fingerprint, contracts::Fingerprint::sha256(testing::source_mime(1)));
    EXPECT_EQ(items->at(0).attempts, 3u);
    const auto notices = drain(changes);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0],
              (StoreChange{std::nullopt, {id(7)}, id(2), ChangeAction::Changed, ChangeArea::Jobs}));
    EXPECT_EQ(notices[1],
              (StoreChange{std::nullopt, {message}, id(1), ChangeAction::Changed, ChangeArea::Messages}));

    // A second staging is refused and gives its reference back.
    EXPECT_EQ(outcome(stage_transfer_item(store(), id(7), 0, testing::source_mime(1))),
              "Conflict(\"Transfer checkpoint changed\")");
    EXPECT_EQ(profile_.rows(blob), "2");

    const contracts::RemoteRef receipt{id(2), "M-1", "state-9"};
    ASSERT_EQ(outcome(checkpoint_transfer_item(store(), id(7), 0, S::staged, S::imported, receipt)), "ok");
    items = transfer_items(store(), id(7));
    ASSERT_TRUE(items);
    // The receipt is recorded without its revision, for the plan's destination account.
    EXPECT_EQ(items->at(0).target, (contracts::RemoteRef{id(2), "M-1", std::nullopt}));
    ASSERT_EQ(outcome(checkpoint_transfer_item(store(), id(7), 0, S::imported, S::verified, std::nullopt)),
              "ok");
    ASSERT_EQ(
        outcome(checkpoint_transfer_item(store(), id(7), 0, S::verified, S::source_deleted, std::nullopt)),
        "ok");
    EXPECT_EQ(profile_.rows("SELECT done,in_flight_job_id FROM jobs,messages"), "0|7");
    ASSERT_EQ(outcome(checkpoint_transfer_item(store(), id(7), 0, S::source_deleted, S::done, std::nullopt)),
              "ok");
    EXPECT_EQ(journal_rows(profile_, 7), "0|done|NULL|NULL|M-1|3|NULL");
    EXPECT_EQ(profile_.rows("SELECT done,in_flight_job_id FROM jobs,messages"), "1|NULL");
    EXPECT_EQ(profile_.rows(blob), "1");
    EXPECT_EQ(outcome(begin_transfer_attempt(store(), id(7), 0)),
              "Conflict(\"Transfer item already settled\")");
    EXPECT_EQ(outcome(fail_transfer_item(store(), id(7), 0, S::done, "late", false)),
              "Invalid(\"Completed transfer cannot fail\")");
    EXPECT_EQ(outcome(finish_transfer_run(store(), id(7))), "ok");
    EXPECT_EQ(profile_.rows("SELECT state,error FROM jobs"), "done|NULL");
}

TEST_F(TransferJournal, StagingAcceptsOnlyThePlannedBytes) {
    const std::string mime = testing::source_mime(1);
    const auto own = contracts::Fingerprint::sha256(mime);
    const auto other = contracts::Fingerprint::sha256("other");
    const struct {
        const char* name;
        const char* source_kind;
        std::int64_t size_delta;  // planned size minus the staged length
        std::optional<contracts::Fingerprint> cached;
        std::uint32_t seq;
        std::string want;
    } cases[] = {
        {"planned size", "imap", 0, std::nullopt, 0, "ok"},
        {"planned size and fingerprint", "imap", 0, own, 0, "ok"},
        {"another fingerprint of the same size", "imap", 0, other, 0,
         "Conflict(\"Source MIME changed before transfer staging\")"},
        {"another size from IMAP", "imap", 1, std::nullopt, 0,
         "Conflict(\"Source MIME changed before transfer staging\")"},
        {"another size from Gmail", "gmail", 1, std::nullopt, 0, "ok"},
        {"another size from Exchange", "ews", -1, std::nullopt, 0, "ok"},
        {"another size from Gmail with a fingerprint", "gmail", 1, own, 0,
         "Conflict(\"Source MIME changed before transfer staging\")"},
        {"an item outside the plan", "imap", 0, std::nullopt, 1, "Invalid(\"Invalid transfer item\")"},
    };
    std::int64_t job = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        profile_.exec(std::string("UPDATE accounts SET kind='") + c.source_kind + "' WHERE id=1");
        auto source = testing::plan_source(id(1000), 1);
        source.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(mime.size()) + c.size_delta);
        source.cached = c.cached;
        add_transfer_job(profile_, job, "CopyMessages", "running", testing::plan_into("archive", {source}));
        const std::string before = profile_.rows("SELECT coalesce(sum(refcount),0) FROM blobs");
        EXPECT_EQ(outcome(stage_transfer_item(store(), id(job), c.seq, mime)), c.want);
        EXPECT_EQ(journal_rows(profile_, job),
                  c.want == "ok" ? "0|staged|NULL|32|NULL|0|NULL" : "0|pending|NULL|NULL|NULL|0|NULL");
        if (c.want == "ok") {
            profile_.exec("UPDATE job_items SET fingerprint=NULL; UPDATE blobs SET refcount=refcount-1");
        }
        EXPECT_EQ(profile_.rows("SELECT coalesce(sum(refcount),0) FROM blobs"), before);
    }
}

TEST_F(TransferJournal, FailingKeepsTheStagingAndSkippingGivesItBack) {
    const auto first = testing::cache_source_message(store(), 1, 7);
    const auto second = testing::cache_source_message(store(), 2, 7);
    add_transfer_job(
        profile_, 7, "MoveMessages", "running",
        testing::plan_into("archive", {testing::plan_source(first, 1), testing::plan_source(second, 2)}));
    ASSERT_TRUE(stage_transfer_item(store(), id(7), 0, testing::source_mime(1)));
    ASSERT_TRUE(stage_transfer_item(store(), id(7), 1, testing::source_mime(2)));
    EXPECT_EQ(outcome(fail_transfer_item(store(), id(7), 0, S::imported, "late", false)),
              "Conflict(\"Transfer checkpoint changed\")");
    EXPECT_EQ(
        outcome(fail_transfer_item(store(), id(7), 0, S::staged, "Destination refused the message", false)),
        "ok");
    EXPECT_EQ(outcome(fail_transfer_item(store(), id(7), 1, S::staged, "Too large", true)), "ok");
    EXPECT_EQ(
        journal_rows(profile_, 7),
        "0|failed|staged|32|NULL|0|Destination refused the message\n1|skipped|staged|NULL|NULL|0|Too large");
    EXPECT_EQ(profile_.rows("SELECT id,in_flight_job_id FROM messages ORDER BY id"),
              std::to_string(first.value()) + "|7\n" + std::to_string(second.value()) + "|NULL");
    EXPECT_EQ(profile_.rows("SELECT refcount FROM blobs ORDER BY refcount"), "1\n2");
    EXPECT_EQ(profile_.rows("SELECT done,failed,skipped FROM jobs"), "0|1|1");
    auto items = transfer_items(store(), id(7));
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->at(0).failed);
    EXPECT_EQ(items->at(0).step, S::staged);
    EXPECT_EQ(items->at(0).last_error, "Destination refused the message");
    EXPECT_TRUE(items->at(1).skipped);
    EXPECT_FALSE(items->at(1).fingerprint);
    EXPECT_EQ(outcome(finish_transfer_run(store(), id(7))), "ok");
    EXPECT_EQ(profile_.rows("SELECT state,error FROM jobs"),
              "done|Some messages were not transferred. Review failed or skipped items.");
}

TEST_F(TransferJournal, ControlsByJobState) {
    const struct {
        const char* name;
        const char* state;
        JobState control;
        std::string want;
        std::string after;
    } cases[] = {
        {"pause a running job", "running", JobState::paused, "ok", "paused|NULL"},
        {"resume a paused job", "paused", JobState::queued, "ok", "queued|NULL"},
        {"resume a failed job", "failed", JobState::queued, "ok", "queued|NULL"},
        {"cancel a queued job", "queued", JobState::cancelled, "ok", "cancelled|NULL"},
        {"cancel a done job", "done", JobState::cancelled, "ok", "cancelled|NULL"},
        {"pause a done job", "done", JobState::paused, "Conflict(\"Transfer already finished\")", "done|why"},
        {"resume a done job", "done", JobState::queued, "Conflict(\"Transfer already finished\")",
         "done|why"},
        {"resume a cancelled job", "cancelled", JobState::queued, "Conflict(\"Transfer already finished\")",
         "cancelled|why"},
        {"cancel a cancelled job", "cancelled", JobState::cancelled,
         "Conflict(\"Transfer already finished\")", "cancelled|why"},
        {"run is no control", "paused", JobState::running, "Invalid(\"Invalid transfer control\")",
         "paused|why"},
        {"done is no control", "running", JobState::done, "Invalid(\"Invalid transfer control\")",
         "running|why"},
        {"failed is no control", "running", JobState::failed, "Invalid(\"Invalid transfer control\")",
         "running|why"},
    };
    std::int64_t job = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        add_transfer_job(profile_, job, "CopyMessages", c.state, records::to_json(plan_of(1)), {1000});
        profile_.exec("UPDATE jobs SET error='why' WHERE id=" + std::to_string(job));
        EXPECT_EQ(outcome(control_transfer(store(), id(job), c.control)), c.want);
        EXPECT_EQ(profile_.rows("SELECT state,error FROM jobs WHERE id=" + std::to_string(job)), c.after);
    }
}

TEST_F(TransferJournal, ResumingStartsTheAttemptsOfUnsettledItemsAfresh) {
    add_transfer_job(profile_, 7, "CopyMessages", "running", records::to_json(plan_of(2)), {1000, 1001});
    ASSERT_TRUE(begin_transfer_attempt(store(), id(7), 0));
    ASSERT_TRUE(begin_transfer_attempt(store(), id(7), 1));
    ASSERT_TRUE(fail_transfer_item(store(), id(7), 1, S::pending, "refused", false));
    ASSERT_TRUE(control_transfer(store(), id(7), JobState::paused));
    ASSERT_TRUE(control_transfer(store(), id(7), JobState::queued));
    EXPECT_EQ(profile_.rows("SELECT seq,attempts FROM job_items ORDER BY seq"), "0|0\n1|1");
    EXPECT_EQ(outcome(begin_transfer_attempt(store(), id(7), 0)), "1");
}

TEST_F(TransferJournal, SettlingACancelledMoveWaitsForADeletedSourceThenSkipsTheRest) {
    std::vector<contracts::TransferSource> sources;
    for (int n = 1; n <= 4; ++n)
        sources.push_back(testing::plan_source(testing::cache_source_message(store(), n, 7), n));
    add_transfer_job(profile_, 7, "MoveMessages", "running", testing::plan_into("archive", sources));
    for (std::uint32_t seq = 0; seq < 3; ++seq)
        ASSERT_TRUE(
            stage_transfer_item(store(), id(7), seq, testing::source_mime(static_cast<int>(seq) + 1)));
    const contracts::RemoteRef receipt{id(2), "M-1", std::nullopt};
    ASSERT_TRUE(checkpoint_transfer_item(store(), id(7), 0, S::staged, S::imported, receipt));
    ASSERT_TRUE(checkpoint_transfer_item(store(), id(7), 0, S::imported, S::verified, std::nullopt));
    ASSERT_TRUE(checkpoint_transfer_item(store(), id(7), 0, S::verified, S::source_deleted, std::nullopt));
    ASSERT_TRUE(fail_transfer_item(store(), id(7), 1, S::staged, "refused", false));

    EXPECT_EQ(outcome(settle_cancelled_transfer(store(), id(7))), "Conflict(\"Transfer is not cancelled\")");
    ASSERT_EQ(outcome(control_transfer(store(), id(7), JobState::cancelled)), "ok");
    const std::string before = journal_rows(profile_, 7);
    EXPECT_EQ(outcome(settle_cancelled_transfer(store(), id(7))),
              "Conflict(\"Finish confirmed source cleanup before settling cancellation\")");
    EXPECT_EQ(journal_rows(profile_, 7), before);
    // A cancelled job still records the step its run already took.
    ASSERT_EQ(outcome(checkpoint_transfer_item(store(), id(7), 0, S::source_deleted, S::done, std::nullopt)),
              "ok");
    ASSERT_EQ(outcome(settle_cancelled_transfer(store(), id(7))), "ok");
    // The failed item keeps its reason and error; what it held is given back all the same.
    EXPECT_EQ(journal_rows(profile_, 7),
              "0|done|NULL|NULL|M-1|0|NULL\n"
              "1|failed|staged|NULL|NULL|0|refused\n"
              "2|skipped|staged|NULL|NULL|0|Transfer cancelled\n"
              "3|skipped|pending|NULL|NULL|0|Transfer cancelled");
    EXPECT_EQ(profile_.rows("SELECT count(*) FROM messages WHERE in_flight_job_id IS NOT NULL"), "0");
    EXPECT_EQ(profile_.rows("SELECT group_concat(refcount) FROM blobs"), "1,1,1,1");
    EXPECT_EQ(profile_.rows("SELECT state,done,failed,skipped FROM jobs"), "cancelled|1|1|2");
}

TEST_F(TransferJournal, CancellingADoneJobGivesBackWhatItsFailedItemsHeld) {
    const auto message = testing::cache_source_message(store(), 1, 7);
    add_transfer_job(profile_, 7, "CopyMessages", "running",
                     testing::plan_into("archive", {testing::plan_source(message, 1)}));
    ASSERT_TRUE(stage_transfer_item(store(), id(7), 0, testing::source_mime(1)));
    ASSERT_TRUE(fail_transfer_item(store(), id(7), 0, S::staged, "refused", false));
    ASSERT_TRUE(finish_transfer_run(store(), id(7)));
    EXPECT_EQ(profile_.rows("SELECT refcount FROM blobs"), "2");
    ASSERT_EQ(outcome(control_transfer(store(), id(7), JobState::cancelled)), "ok");
    ASSERT_EQ(outcome(settle_cancelled_transfer(store(), id(7))), "ok");
    EXPECT_EQ(profile_.rows("SELECT refcount FROM blobs"), "1");
    EXPECT_EQ(profile_.rows("SELECT in_flight_job_id FROM messages"), "NULL");
}

TEST_F(TransferJournal, RunsChangeOnlyQueuedOrRunningJobs) {
    add_transfer_job(profile_, 7, "CopyMessages", "paused", records::to_json(plan_of(2)), {1000, 1001});
    profile_.exec("UPDATE jobs SET error='Server unreachable'");
    EXPECT_EQ(outcome(start_transfer_run(store(), id(7))), "ok");
    EXPECT_EQ(outcome(pause_transfer_run(store(), id(7), "again")), "ok");
    EXPECT_EQ(profile_.rows("SELECT state,error FROM jobs"), "paused|Server unreachable");
    EXPECT_EQ(outcome(finish_transfer_run(store(), id(7))),
              "Conflict(\"Transfer still has unfinished items\")");
    ASSERT_TRUE(control_transfer(store(), id(7), JobState::queued));
    EXPECT_EQ(outcome(pause_transfer_run(store(), id(7), "Waiting for the network")), "ok");
    EXPECT_EQ(profile_.rows("SELECT state,error FROM jobs"), "paused|Waiting for the network");
    ASSERT_TRUE(fail_transfer_item(store(), id(7), 0, S::pending, "refused", true));
    ASSERT_TRUE(fail_transfer_item(store(), id(7), 1, S::pending, "refused", true));
    // All settled, but paused: finishing leaves it to the control that resumes it.
    EXPECT_EQ(outcome(finish_transfer_run(store(), id(7))), "ok");
    EXPECT_EQ(profile_.rows("SELECT state FROM jobs"), "paused");
}

}  // namespace
}  // namespace quorvane::store::transfers
