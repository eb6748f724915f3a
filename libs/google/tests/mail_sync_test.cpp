#include "gmail_fixture.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/testing/fake_google_server.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::google {
namespace {

using quorvane::testing::GmailScript;

class GmailSyncTest : public testing::GmailTest {
  protected:
    void SetUp() override { clock_ = use_manual_clock(); }
    contracts::Async<contracts::MailSyncBatch> sync(
        std::string folder, std::optional<std::string> cursor,
        contracts::SyncWindow window = contracts::SyncWindow::All{}) {
        co_return co_await provider_->sync_folder(ref(std::move(folder)), std::move(cursor),
                                                  std::move(window));
    }
    contracts::Async<contracts::MailSyncBatch> bounded(std::string folder, std::optional<std::string> cursor,
                                                       std::int64_t cutoff, std::uint16_t days) {
        contracts::SyncBound bound{.cutoff = *text::Instant::from_unix(cutoff), .days = days};
        co_return co_await provider_->sync_folder_bounded(ref(std::move(folder)), std::move(cursor), bound);
    }
    // A message received `age` seconds before now.
    std::string add(std::vector<std::string> labels, std::int64_t age = 60) {
        std::string id;
        server_->script([&](GmailScript& s) {
            id = s.add_message("Subject: m\r\n\r\nx", std::move(labels), (testing::fixed_now - age) * 1000);
        });
        return id;
    }
    static std::vector<std::string> ids_of(const contracts::MailSyncBatch& batch) {
        std::vector<std::string> ids;
        for (const auto& envelope : batch.envelopes)
            ids.push_back(envelope.remote.remote_id);
        std::ranges::sort(ids);
        return ids;
    }
    std::vector<std::string> list_targets() const {
        std::vector<std::string> out;
        for (const auto& target : targets())
            if (target.starts_with("GET messages?") || target.starts_with("GET history?"))
                out.push_back(target);
        return out;
    }

    std::shared_ptr<rt::ManualClock> clock_;
};

TEST_F(GmailSyncTest, AnEmptyLabelReportsTheBaselineGoneAndThenNothingNew) {
    server_->script([](GmailScript& s) { ASSERT_EQ(s.add_user_label("Empty"), "Label_1"); });
    state_->records["mail-baseline:Label_1"] =
        json::Value(json::Value::Array{json::Value("old-1"), json::Value("old-2")});
    const auto first = run(sync("Label_1", std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->envelopes.empty());
    EXPECT_EQ(first->removed, (std::vector<std::string>{"old-1", "old-2"}));
    EXPECT_EQ(first->checkpoint.size(), 67U);
    EXPECT_EQ(state_->records["mail-baseline:Label_1"],
              json::Value(json::Value::Array{json::Value("old-1"), json::Value("old-2")}));

    const auto records = state_->records;
    const auto again = run(sync("Label_1", first->checkpoint));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (contracts::MailSyncBatch{.checkpoint = first->checkpoint}));
    EXPECT_EQ(state_->records, records);
    EXPECT_EQ(
        list_targets(),
        (std::vector<std::string>{
            "GET messages?maxResults=50&includeSpamTrash=true&labelIds=Label_1&q=-in%3Atrash+-in%3Aspam"}));
}

TEST_F(GmailSyncTest, AScanTakesOnePageACallAndReportsRemovalsAtItsEnd) {
    std::vector<std::string> inbox;
    for (int i = 0; i < 120; ++i)
        inbox.push_back(add({"INBOX"}));
    state_->records["mail-baseline:INBOX"] = json::Value(json::Value::Array{json::Value("gone")});
    std::vector<std::size_t> sizes;
    std::optional<std::string> cursor;
    std::vector<std::string> removed;
    std::vector<std::string> seen;
    for (int call = 0; call < 3; ++call) {
        const auto batch = run(sync("INBOX", cursor));
        ASSERT_TRUE(batch) << batch.error().message();
        sizes.push_back(batch->envelopes.size());
        if (call < 2) {
            EXPECT_TRUE(batch->removed.empty());
        }
        removed = batch->removed;
        for (const auto& id : ids_of(*batch))
            seen.push_back(id);
        cursor = batch->checkpoint;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_EQ(removed, std::vector<std::string>{"gone"});
    std::ranges::sort(seen);
    std::ranges::sort(inbox);
    EXPECT_EQ(seen, inbox);
}

TEST_F(GmailSyncTest, HistoryPassesFetchOnlyWhatChanged) {
    add({"INBOX"});
    const std::string leaves = add({"INBOX"});
    const std::string trashed = add({"INBOX"});
    const auto scanned = run(sync("INBOX", std::nullopt));
    const auto scanned_trash = run(sync("TRASH", std::nullopt));
    ASSERT_TRUE(scanned && scanned_trash);
    EXPECT_EQ(scanned->envelopes.size(), 3U);

    const std::string arrives = add({"INBOX", "UNREAD"});
    add({"Label_5"});  // another label: neither an envelope nor a removal
    server_->script([&](GmailScript& s) {
        s.relabel(leaves, {}, {"INBOX"});
        s.relabel(trashed, {"TRASH"}, {});
    });
    const auto before = server_->requests().size();
    const auto pass = run(sync("INBOX", scanned->checkpoint));
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_EQ(ids_of(*pass), std::vector<std::string>{arrives});
    EXPECT_EQ(pass->removed,
              (std::vector<std::string>{std::min(leaves, trashed), std::max(leaves, trashed)}));
    // The history, then one metadata request per changed message (four of them) and no listing.
    const auto requests = server_->requests();
    std::size_t metadata = 0;
    for (std::size_t i = before; i < requests.size(); ++i)
        metadata += requests[i].target.find("format=metadata") != std::string::npos;
    EXPECT_EQ(metadata, 4U);
    EXPECT_EQ(list_targets().back(), "GET history?startHistoryId=" + std::to_string(103) + "&maxResults=500");

    const auto trash_pass = run(sync("TRASH", scanned_trash->checkpoint));
    ASSERT_TRUE(trash_pass);
    EXPECT_EQ(ids_of(*trash_pass), std::vector<std::string>{trashed});
    EXPECT_TRUE(trash_pass->removed.empty());
}

TEST_F(GmailSyncTest, AnExpiredHistoryStartsAFullScan) {
    const std::string stays = add({"INBOX"});
    const std::string deleted = add({"INBOX"});
    const auto scanned = run(sync("INBOX", std::nullopt));
    ASSERT_TRUE(scanned);
    server_->script([&](GmailScript& s) {
        std::erase_if(s.messages, [&](const auto& m) { return m.id == deleted; });
        s.add_message("Subject: n\r\n\r\nx", {"SENT"}, testing::fixed_now * 1000);
        s.oldest_history_id = s.history_id;
    });
    const auto rescan = run(sync("INBOX", scanned->checkpoint));
    ASSERT_TRUE(rescan) << rescan.error().message();
    EXPECT_EQ(ids_of(*rescan), std::vector<std::string>{stays});
    EXPECT_EQ(rescan->removed, std::vector<std::string>{deleted});
}

TEST_F(GmailSyncTest, WindowsKeepKnownOldMessagesButTakeUpNoOthers) {
    const std::string known = add({"INBOX"}, 10 * 86400);
    const auto scanned = run(sync("INBOX", std::nullopt, contracts::SyncWindow::Days{30}));
    ASSERT_TRUE(scanned);
    EXPECT_EQ(ids_of(*scanned), std::vector<std::string>{known});
    EXPECT_EQ(
        list_targets().front(),
        "GET messages?maxResults=50&includeSpamTrash=true&labelIds=INBOX&q=-in%3Atrash+-in%3Aspam+after%3A" +
            std::to_string(testing::fixed_now - 30 * 86400));
    // Forty days on, the known message changes and is still reported; an old one never known is not.
    clock_->advance(std::chrono::hours(24 * 40));
    std::string never_known;
    server_->script([&](GmailScript& s) {
        s.relabel(known, {"STARRED"}, {});
        never_known =
            s.add_message("Subject: o\r\n\r\nx", {"INBOX"}, (testing::fixed_now - 60 * 86400) * 1000);
    });
    const auto pass = run(sync("INBOX", scanned->checkpoint, contracts::SyncWindow::Days{30}));
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_EQ(ids_of(*pass), std::vector<std::string>{known});
    EXPECT_TRUE(pass->removed.empty());
}

TEST_F(GmailSyncTest, BoundedPassesKeepTheirCutoff) {
    add({"INBOX"}, 5 * 86400);
    const std::string recent = add({"INBOX"}, 60);
    const std::int64_t cutoff = testing::fixed_now - 86400;
    const auto first = run(bounded("INBOX", std::nullopt, cutoff, 1));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ids_of(*first), std::vector<std::string>{recent});
    EXPECT_EQ(
        list_targets().front(),
        "GET messages?maxResults=50&includeSpamTrash=true&labelIds=INBOX&q=-in%3Atrash+-in%3Aspam+after%3A" +
            std::to_string(cutoff - 1));
    EXPECT_EQ(run(bounded("INBOX", first->checkpoint, cutoff - 1, 1)),
              std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(run(bounded("INBOX", first->checkpoint, cutoff, 2)),
              std::unexpected(ProviderError::conflict()));
    add({"INBOX"}, 30);
    const auto later = run(bounded("INBOX", first->checkpoint, cutoff + 10, 1));
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(later->envelopes.size(), 1U);
}

TEST_F(GmailSyncTest, BoundedPassesReportNothingOlderThanTheirCutoff) {
    const std::string message = add({"INBOX"}, 3600);
    const auto first = run(bounded("INBOX", std::nullopt, testing::fixed_now - 86400, 1));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ids_of(*first), std::vector<std::string>{message});

    // The message changes after the cutoff has moved past its arrival. It is known, so the pass
    // reads it, but a bounded synchronisation hands out nothing older than its cutoff.
    const std::int64_t later_cutoff = testing::fixed_now - 60;
    server_->script([&](GmailScript& s) { s.relabel(message, {"STARRED"}, {}); });
    const auto changed = run(bounded("INBOX", first->checkpoint, later_cutoff, 1));
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(changed->envelopes.empty());
    EXPECT_TRUE(changed->removed.empty());

    // It stays known: leaving the folder, it is reported removed.
    server_->script([&](GmailScript& s) { s.relabel(message, {}, {"INBOX"}); });
    const auto left = run(bounded("INBOX", changed->checkpoint, later_cutoff, 1));
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_TRUE(left->envelopes.empty());
    EXPECT_EQ(left->removed, std::vector<std::string>{message});
}

TEST_F(GmailSyncTest, ScanPagesAreCheckedAndMarkersQueriedAsTheyAre) {
    add({"SPAM"});
    ASSERT_TRUE(run(sync("quorvane:all", std::nullopt)));
    ASSERT_TRUE(run(sync("SPAM", std::nullopt)));
    EXPECT_EQ(list_targets(), (std::vector<std::string>{
                                  "GET messages?maxResults=50&includeSpamTrash=true&q=-in%3Atrash+-in%3Aspam",
                                  "GET messages?maxResults=50&includeSpamTrash=true&labelIds=SPAM"}));

    std::string ids;
    for (int i = 0; i < 201; ++i)
        ids += std::string(i == 0 ? "" : ",") + R"({"id":"m)" + std::to_string(i) + "\"}";
    reply_next(json_reply(R"({"historyId":"1"})"));
    reply_next(json_reply(R"({"messages":[)" + ids + "]}"));
    EXPECT_EQ(run(sync("Label_9", std::nullopt)),
              std::unexpected(ProviderError::invalid("Gmail returned an oversized synchronization page")));

    reply_next(json_reply(R"({"historyId":"1"})"));
    reply_next(json_reply(R"({"nextPageToken":"same"})"));
    const auto first = run(sync("Label_8", std::nullopt));
    ASSERT_TRUE(first);
    reply_next(json_reply(R"({"historyId":"1"})"));
    reply_next(json_reply(R"({"nextPageToken":"same"})"));
    EXPECT_EQ(run(sync("Label_8", first->checkpoint)),
              std::unexpected(ProviderError::invalid("Google pagination did not advance")));

    state_->records["mail-baseline:Label_7"] = json::Value("not a list");
    EXPECT_EQ(run(sync("Label_7", std::nullopt)),
              std::unexpected(ProviderError::invalid("Invalid Gmail baseline")));
    EXPECT_EQ(
        run(sync("INBOX", "g1:" + std::string(64, '0'))),
        std::unexpected(ProviderError::invalid("Google checkpoint is missing; resynchronize this account")));
}

}  // namespace
}  // namespace quorvane::google
