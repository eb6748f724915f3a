// The mail transfer engine on a real store with fake providers on both sides (tests/support's
// FakeProvider, which stores, lists and exports messages as a server would): copies and moves end with
// every message once at the destination, the journal's refusals and the run's outcome texts, retries,
// pauses and skips. The journal rows come from the store's own transfer fixture.

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/store/jobs.hpp>
#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/store/transfers.hpp>
#include <quorvane/testing/fake_provider.hpp>
#include <quorvane/transfer/item.hpp>
#include <quorvane/transfer/run.hpp>

#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::transfer {
namespace {

using contracts::AccountKind;
using contracts::ProviderError;
using quorvane::testing::FakeOptions;
using quorvane::testing::FakeProvider;
using quorvane::testing::Scripted;
using store::testing::id;

constexpr std::int64_t job_id = 7;

contracts::ConnectInfo capabilities(bool mail, bool mail_import, std::optional<std::uint64_t> maximum = {}) {
    contracts::ConnectInfo info;
    info.capabilities.mail = mail;
    info.capabilities.mail_import = mail_import;
    info.capabilities.max_message_size = maximum;
    return info;
}

std::shared_ptr<FakeProvider> fake(AccountKind kind, std::int64_t account, contracts::ConnectInfo info) {
    return FakeProvider::make(
        FakeOptions{.kind = kind, .account = id(account), .connect_info = std::move(info)});
}

class MailTransfer : public ::testing::Test {
  protected:
    void SetUp() override { fresh(AccountKind::Imap, AccountKind::Vantrel); }

    // A new profile with the two accounts, and new fake providers of the given kinds.
    void fresh(AccountKind source, AccountKind destination,
               contracts::ConnectInfo source_info = capabilities(true, true),
               contracts::ConnectInfo destination_info = capabilities(true, true)) {
        profile_ = std::make_unique<store::testing::ProfileStore>();
        store::testing::seed_transfer_accounts(*profile_, "imap");
        source_ = fake(source, 1, std::move(source_info));
        destination_ = fake(destination, 2, std::move(destination_info));
    }

    // Messages 1..count at the source and cached in the store, planned into "archive" by a job of `kind`.
    void plan(std::string_view kind, int count, std::function<void(contracts::TransferSource&)> adjust = {}) {
        source_->add_folder("in", "Inbox", contracts::FolderRole::Inbox);
        destination_->add_folder("archive", "Archive");
        std::vector<contracts::TransferSource> sources;
        for (int n = 1; n <= count; ++n) {
            source_->add_message("in", "src-" + std::to_string(n), store::testing::source_mime(n));
            const auto message = store::testing::cache_source_message(profile_->store(), n, job_id);
            sources.push_back(store::testing::plan_source(message, n));
            if (adjust) adjust(sources.back());
        }
        store::testing::add_transfer_job(*profile_, job_id, kind, "queued",
                                         store::testing::plan_into("archive", std::move(sources)));
    }

    std::expected<void, TransferError> run() {
        return runtime_.block_on(run_transfer(profile_->store(), source_, destination_, id(job_id), clock_));
    }

    // "state|error" of the job.
    std::string job() const {
        return profile_->rows("SELECT state,ifnull(error,'-') FROM jobs WHERE id=" + std::to_string(job_id));
    }
    // "seq|state|reason|attempts|last error" per item.
    std::string items() const {
        return profile_->rows(
            "SELECT seq,state,ifnull(reason,'-'),attempts,ifnull(last_error,'-') FROM job_items "
            "WHERE job_id=" +
            std::to_string(job_id) + " ORDER BY seq");
    }
    std::size_t calls_of(const FakeProvider& provider, std::string_view operation) const {
        const auto calls = provider.calls();
        return static_cast<std::size_t>(std::ranges::count_if(
            calls, [&](const std::string& call) { return call.starts_with(std::string(operation) + "("); }));
    }

    rt::Runtime runtime_{2, 1};
    std::unique_ptr<store::testing::ProfileStore> profile_;
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<FakeProvider> source_;
    std::shared_ptr<FakeProvider> destination_;
};

std::string expected_rows(std::initializer_list<std::string> rows) {
    std::string out;
    for (const auto& row : rows)
        out += (out.empty() ? "" : "\n") + row;
    return out;
}

TEST_F(MailTransfer, CopyAndMoveLeaveEveryMessageOnceAtTheDestinationAndMovesRemoveOnlyVerifiedSources) {
    for (const std::string kind : {"CopyMessages", "MoveMessages"}) {
        SCOPED_TRACE(kind);
        fresh(AccountKind::Imap, AccountKind::Vantrel);
        plan(kind, 3);
        const bool move = kind == "MoveMessages";

        ASSERT_TRUE(run()) << run().error().diagnostic();
        EXPECT_EQ(job(), expected_rows({"done|-"}));
        const auto at_destination = destination_->ids_in("archive");
        ASSERT_EQ(at_destination.size(), 3u);
        std::vector<std::string> bytes;
        for (const auto& message : at_destination)
            bytes.push_back(destination_->message(message)->mime);
        std::ranges::sort(bytes);
        EXPECT_EQ(bytes,
                  (std::vector<std::string>{store::testing::source_mime(1), store::testing::source_mime(2),
                                            store::testing::source_mime(3)}));
        EXPECT_EQ(source_->ids_in("in").size(), move ? 0u : 3u);
        // The local store shows the copies in the destination folder, and a moved source no longer.
        EXPECT_EQ(profile_->rows("SELECT count(*) FROM messages WHERE folder_id=20"), "3");
        EXPECT_EQ(profile_->rows("SELECT count(*) FROM messages WHERE folder_id=10"), move ? "0" : "3");

        // A second run finds nothing to do.
        destination_->clear_calls();
        ASSERT_TRUE(run());
        EXPECT_EQ(calls_of(*destination_, "import_mime"), 0u);
        EXPECT_EQ(destination_->ids_in("archive").size(), 3u);
    }
}

TEST_F(MailTransfer, RefusesJobsItCannotRunBeforeTouchingAnItem) {
    struct Case {
        std::string name;
        std::string kind;
        AccountKind source;
        contracts::ConnectInfo source_info;
        AccountKind destination;
        contracts::ConnectInfo destination_info;
        std::string error;
    };
    const std::vector<Case> cases{
        {"move from POP3", "MoveMessages", AccountKind::Pop3, capabilities(true, false), AccountKind::Vantrel,
         capabilities(true, true), "Not supported: Read-only sources require Copy"},
        {"destination takes no imports", "CopyMessages", AccountKind::Imap, capabilities(true, true),
         AccountKind::Pop3, capabilities(true, false), "Not supported: Mail import/export"},
        {"source without mail", "CopyMessages", AccountKind::CalDav, capabilities(false, false),
         AccountKind::Vantrel, capabilities(true, true), "Not supported: Mail import/export"},
        {"source without a mail view", "CopyMessages", AccountKind::CalDav, capabilities(true, false),
         AccountKind::Vantrel, capabilities(true, true), "Not supported: Mail transfer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(c.source, c.destination, c.source_info, c.destination_info);
        plan(c.kind, 1);
        auto ran = run();
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().diagnostic(), c.error);
        EXPECT_EQ(job(), expected_rows({"queued|-"}));
        EXPECT_EQ(items(), expected_rows({"0|pending|-|0|-"}));
    }
    // A POP3 source may be copied from.
    fresh(AccountKind::Pop3, AccountKind::Vantrel, capabilities(true, false));
    plan("CopyMessages", 1);
    ASSERT_TRUE(run());
    EXPECT_EQ(job(), expected_rows({"done|-"}));
}

TEST_F(MailTransfer, ItemFailuresBecomeTheirOutcomeTextsAndTheRunGoesOn) {
    // The first message with one byte changed, and a shorter message.
    std::string changed = store::testing::source_mime(1);
    changed[changed.size() - 3] = '9';
    const auto different = Scripted::value(contracts::MimeExport{.mime = changed, .meta = {}});
    const auto shorter = Scripted::value(contracts::MimeExport{.mime = "From: x\r\n\r\nx\r\n", .meta = {}});
    struct Case {
        std::string name;
        std::function<void(FakeProvider& source, FakeProvider& destination)> script;
        std::string first_item;  // "state|reason|attempts|last error" of item 0; item 1 always succeeds
        std::size_t sources_left;
    };
    const std::vector<Case> cases{
        {"the destination copy differs",
         [&]([[maybe_unused]] FakeProvider& source, [[maybe_unused]] FakeProvider& destination) {
             destination.script("export_mime", different);
         },
         "failed|imported|1|" + std::string(outcome_differs), 1},
        {"the destination copy is incomplete",
         [&]([[maybe_unused]] FakeProvider& source, [[maybe_unused]] FakeProvider& destination) {
             destination.script("export_mime", shorter);
         },
         "failed|imported|1|" + std::string(outcome_incomplete), 1},
        {"the destination lists no copy",
         []([[maybe_unused]] FakeProvider& source, [[maybe_unused]] FakeProvider& destination) {
             destination.script("fetch_envelopes", Scripted::value(std::vector<contracts::RemoteEnvelope>{}));
         },
         "failed|imported|1|" + std::string(outcome_not_found), 1},
        {"the source refuses the export",
         []([[maybe_unused]] FakeProvider& source, [[maybe_unused]] FakeProvider& destination) {
             source.script("export_mime", Scripted::error(ProviderError::conflict()));
         },
         "failed|pending|1|" + std::string(outcome_changed), 1},
        {"the source changed after staging",
         [&]([[maybe_unused]] FakeProvider& source, [[maybe_unused]] FakeProvider& destination) {
             source.script("export_mime", Scripted::fall_through());
             source.script("export_mime", different);
         },
         "failed|verified|1|" + std::string(outcome_changed), 1},
        {"the destination refuses the import as invalid",
         []([[maybe_unused]] FakeProvider& source, [[maybe_unused]] FakeProvider& destination) {
             destination.script("import_mime", Scripted::error(ProviderError::invalid("refused")));
         },
         "failed|staged|1|" + std::string(outcome_unverified), 1},
        {"throttled without a wait, then accepted",
         []([[maybe_unused]] FakeProvider& source, [[maybe_unused]] FakeProvider& destination) {
             destination.script("import_mime", Scripted::error(ProviderError::Throttled{}));
         },
         "done|-|2|-", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(AccountKind::Imap, AccountKind::Vantrel);
        plan("MoveMessages", 2);
        c.script(*source_, *destination_);
        ASSERT_TRUE(run()) << run().error().diagnostic();
        const bool clean = c.sources_left == 0;
        EXPECT_EQ(job(), clean
                             ? expected_rows({"done|-"})
                             : expected_rows({"done|" + std::string(store::transfers::incomplete_warning)}));
        EXPECT_EQ(items(), expected_rows({"0|" + c.first_item, "1|done|-|1|-"}));
        // A source is kept whenever its copy was not verified.
        EXPECT_EQ(source_->ids_in("in").size(), c.sources_left);
    }
}

// Message "src-1" as a read by its id reports it: in `folder`.
contracts::RemoteEnvelope listed_in(const FakeProvider& mailbox, std::string folder) {
    return contracts::RemoteEnvelope{.remote = mailbox.ref("src-1"),
                                     .folder = mailbox.ref(std::move(folder)),
                                     .size = store::testing::source_mime(1).size(),
                                     .subject = "message 1"};
}

// A move between two folders of one Microsoft Graph mailbox: the server moves the message and keeps its
// id, so the "source" and the destination copy are one message. The one provider is source and
// destination; its "archive" folder is folder 11 of account 1 here.
class FakeGraphMailboxMove : public MailTransfer {
  protected:
    void SetUp() override {}

    // A new profile and mailbox: message "src-1" in the Inbox, planned into the Archive by a move job.
    void fresh_mailbox() {
        profile_ = std::make_unique<store::testing::ProfileStore>();
        store::testing::seed_transfer_accounts(*profile_, "graph");
        profile_->exec(
            "INSERT INTO folders(id,account_id,name,full_path,remote_id) "
            "VALUES(11,1,'Archive','Archive','archive')");
        // The desktop form: the migration form of the provider writes nothing.
        source_ = FakeProvider::make(FakeOptions{.kind = AccountKind::MicrosoftGraph,
                                                 .account = id(1),
                                                 .graph_desktop = true,
                                                 .connect_info = capabilities(true, true)});
        destination_ = source_;
        source_->add_folder("in", "Inbox", contracts::FolderRole::Inbox);
        source_->add_folder("archive", "Archive");
        source_->add_message("in", "src-1", store::testing::source_mime(1));
        const auto message = store::testing::cache_source_message(profile_->store(), 1, job_id);
        auto plan = store::testing::plan_into("archive", {store::testing::plan_source(message, 1)});
        plan.target.account_id = id(1);
        store::testing::add_transfer_job(*profile_, job_id, "MoveMessages", "queued",
                                         store::records::to_json(plan), {message.value()}, 11);
    }
};

TEST_F(FakeGraphMailboxMove, RemovesTheSourceOnlyWhenTheMovedMessageIsReadBackInTheTargetFolder) {
    struct Case {
        std::string name;
        std::function<void(FakeProvider& mailbox)> script;
        std::string item;  // "seq|state|reason|attempts|last error"
        std::vector<std::string> in_archive;
        std::string local_folder;  // the folder of the local message row
    };
    const std::vector<Case> cases{
        {"moved by the server", [](FakeProvider&) {}, "0|done|-|1|-", {"src-1"}, "11"},
        // The read before the removal cannot find the message. With the same identity that is the
        // destination copy itself, never a source that is already gone: the move is not recorded.
        {"the moved message is not found before the removal",
         [](FakeProvider& mailbox) {
             mailbox.script("export_mime", Scripted::fall_through());  // staging
             mailbox.script("export_mime", Scripted::fall_through());  // verification
             mailbox.script("export_mime", Scripted::error(ProviderError::not_found()));
         },
         "0|failed|verified|1|" + std::string(outcome_not_found),
         {"src-1"},
         "10"},
        // The server answered the move with the message's id but left it in the Inbox, and the envelope
        // read back names the Inbox. (The store's projection refuses such a copy as well; the item's own
        // check stops first.)
        {"the answered move left the message in the Inbox",
         [](FakeProvider& mailbox) {
             mailbox.script("move_messages",
                            Scripted::value(std::vector<contracts::RemoteRef>{mailbox.ref("src-1")}));
             mailbox.script(
                 "fetch_envelopes",
                 Scripted::value(std::vector<contracts::RemoteEnvelope>{listed_in(mailbox, "in")}));
         },
         "0|failed|imported|1|" + std::string(outcome_unverified),
         {},
         "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_mailbox();
        c.script(*source_);
        ASSERT_TRUE(run()) << run().error().diagnostic();
        EXPECT_EQ(items(), c.item);
        EXPECT_EQ(source_->ids_in("archive"), c.in_archive);
        EXPECT_EQ(source_->ids_in("in").size(), 1u - c.in_archive.size());
        EXPECT_EQ(calls_of(*source_, "import_mime"), 0u);
        EXPECT_EQ(calls_of(*source_, "move_messages_from"), c.local_folder == "11" ? 1u : 0u);
        EXPECT_EQ(profile_->rows("SELECT group_concat(folder_id) FROM messages"), c.local_folder);
    }
}

TEST_F(MailTransfer, AccountFailuresPauseTheJobAndKeepTheItemsStep) {
    struct Case {
        std::string name;
        ProviderError error;
        std::uint32_t stored_attempts;  // attempts of earlier runs
        std::string text;
    };
    const std::vector<Case> cases{
        {"a refused sign-in", ProviderError::auth(contracts::AuthKind::SignInRequired), 0,
         std::string(outcome_auth)},
        {"the fifth network failure", ProviderError::network("down"), 4, std::string(outcome_unavailable)},
        {"the fifth throttling", ProviderError::Throttled{.retry_after = std::chrono::hours(1)}, 4,
         std::string(outcome_unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(AccountKind::Imap, AccountKind::Vantrel);
        plan("CopyMessages", 1);
        profile_->exec("UPDATE job_items SET attempts=" + std::to_string(c.stored_attempts));
        destination_->script("import_mime", Scripted::error(c.error));
        ASSERT_TRUE(run());
        EXPECT_EQ(job(), expected_rows({"paused|" + c.text}));
        EXPECT_EQ(items(), expected_rows({"0|staged|-|" + std::to_string(c.stored_attempts + 1) + "|-"}));
    }
}

TEST_F(MailTransfer, MessagesOverTheSizeLimitAreSkippedBeforeTheirContentIsRead) {
    fresh(AccountKind::Imap, AccountKind::Vantrel, capabilities(true, true),
          capabilities(true, true, store::testing::source_mime(1).size()));
    // Message 1 is exactly the destination's maximum; message 2 is planned one byte larger.
    plan("MoveMessages", 2, [](contracts::TransferSource& source) {
        if (source.remote.remote_id == "src-2") source.size = store::testing::source_mime(1).size() + 1;
    });
    ASSERT_TRUE(run());
    EXPECT_EQ(items(),
              expected_rows({"0|done|-|1|-", "1|skipped|pending|0|" + std::string(outcome_too_large)}));
    EXPECT_EQ(calls_of(*source_, "export_mime"), 2u);  // staging and the re-read before removal, of message 1
    EXPECT_EQ(source_->ids_in("in"), std::vector<std::string>{"src-2"});
}

TEST_F(MailTransfer, SizeLimitIsTheDestinationsMaximumBelowOneHundredMebibytes) {
    EXPECT_EQ(size_limit(std::nullopt), mime_limit);
    EXPECT_EQ(size_limit(200'000'000), mime_limit);
    EXPECT_EQ(size_limit(mime_limit), mime_limit);
    EXPECT_EQ(size_limit(1000), 1000u);
    EXPECT_EQ(network_delay(1), std::chrono::seconds(5));
    EXPECT_EQ(network_delay(2), std::chrono::seconds(15));
    EXPECT_EQ(network_delay(3), std::chrono::seconds(60));
    EXPECT_EQ(network_delay(4), std::chrono::seconds(300));
}

TEST_F(MailTransfer, APauseDuringANetworkWaitEndsTheRunWithoutRecordingTheFailure) {
    plan("CopyMessages", 1);
    destination_->script("import_mime", Scripted::error(ProviderError::network("down")));
    auto running = std::async(std::launch::async, [this] { return run(); });
    // The run sleeps in slices of one second through the five-second wait.
    clock_->wait_for_sleepers(1);
    clock_->advance(std::chrono::seconds(1));
    clock_->wait_for_sleepers(1);
    auto paused =
        store::transfers::control_transfer(profile_->store(), id(job_id), store::records::JobState::paused);
    ASSERT_TRUE(paused) << paused.error().diagnostic();
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(running.get());
    EXPECT_EQ(job(), expected_rows({"paused|-"}));
    EXPECT_EQ(items(), expected_rows({"0|staged|-|1|-"}));
}

TEST_F(MailTransfer, WaitsWhileAnAccountsOutboundLeaseIsHeldElsewhere) {
    plan("CopyMessages", 1);
    auto lease = store::outbound::try_outbound_lease(profile_->store(), id(2));
    ASSERT_TRUE(lease);
    auto running = std::async(std::launch::async, [this] { return run(); });
    clock_->wait_for_sleepers(1);
    EXPECT_EQ(items(), expected_rows({"0|pending|-|0|-"}));
    { auto released = std::move(*lease); }
    clock_->advance(lease_retry);
    ASSERT_TRUE(running.get());
    EXPECT_EQ(items(), expected_rows({"0|done|-|1|-"}));
}

TEST_F(MailTransfer, ACancelledJobIsSettledAndLeavesItsSourcesAlone) {
    plan("MoveMessages", 2);
    auto cancelled = store::transfers::control_transfer(profile_->store(), id(job_id),
                                                        store::records::JobState::cancelled);
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(run());
    EXPECT_EQ(items(), expected_rows({"0|skipped|pending|0|Transfer cancelled",
                                      "1|skipped|pending|0|Transfer cancelled"}));
    EXPECT_EQ(source_->ids_in("in").size(), 2u);
    EXPECT_TRUE(destination_->ids_in("archive").empty());
}

TEST(TransferOutcome, EachErrorHasItsFixedText) {
    struct Case {
        TransferError error;
        std::string_view text;
    };
    const std::vector<Case> cases{
        {ProviderError::auth(contracts::AuthKind::PermissionDenied), outcome_auth},
        {ProviderError::network("x"), outcome_unavailable},
        {ProviderError(ProviderError::Throttled{}), outcome_unavailable},
        {ProviderError::not_found(), outcome_not_found},
        {ProviderError::conflict(), outcome_changed},
        {store::StoreError::conflict("anything"), outcome_changed},
        {ProviderError::too_large(5), outcome_too_large},
        {ProviderError::invalid("Destination size mismatch"), outcome_incomplete},
        {ProviderError::invalid("Destination fingerprint mismatch"), outcome_differs},
        {ProviderError::invalid("Destination fingerprint mismatch "), outcome_unverified},
        {ProviderError::tls("x"), outcome_unverified},
        {ProviderError::unsupported("x"), outcome_unverified},
        {store::StoreError::not_found(), outcome_unverified},
        {TransferError::WorkerLost{}, outcome_unverified},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome_text(c.error), c.text) << c.error.diagnostic();
}

}  // namespace
}  // namespace quorvane::transfer
