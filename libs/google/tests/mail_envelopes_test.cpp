#include "gmail_fixture.hpp"

#include "quorvane/google/envelopes.hpp"

#include <quorvane/testing/fake_google_server.hpp>

#include <gtest/gtest.h>

namespace quorvane::google {
namespace {

using quorvane::testing::GmailScript;

class GmailEnvelopesTest : public testing::GmailTest {
  protected:
    void SetUp() override {
        clock_ = use_manual_clock();
        server_->script([&](GmailScript& s) {
            inbox_ = s.add_message("Subject: in\r\nFrom: a@example.com\r\n\r\nx", {"INBOX"},
                                   (testing::fixed_now - 300) * 1000);
            trashed_ = s.add_message("Subject: gone\r\n\r\nx", {"INBOX", "TRASH"},
                                     (testing::fixed_now - 200) * 1000);
            newest_ = s.add_message("Subject: new\r\n\r\nx", {"INBOX", "UNREAD"},
                                    (testing::fixed_now - 100) * 1000);
        });
    }
    contracts::Async<std::vector<contracts::RemoteEnvelope>> fetch(contracts::RemoteRef folder,
                                                                   std::vector<std::string> ids) {
        co_return co_await provider_->fetch_envelopes(std::move(folder), std::move(ids));
    }
    contracts::Async<std::vector<contracts::RemoteEnvelope>> recent(std::uint32_t limit,
                                                                    contracts::SyncWindow window) {
        co_return co_await provider_->recent_envelopes(ref("INBOX"), limit, std::move(window));
    }
    contracts::Async<std::vector<std::string>> ids(std::string folder, std::optional<std::string> search,
                                                   contracts::SyncWindow window) {
        co_return co_await provider_->list_message_ids(ref(std::move(folder)), std::move(search),
                                                       std::move(window));
    }
    std::vector<std::string> subjects(const std::vector<contracts::RemoteEnvelope>& envelopes) {
        std::vector<std::string> out;
        for (const auto& envelope : envelopes)
            out.push_back(envelope.subject);
        return out;
    }

    std::shared_ptr<rt::ManualClock> clock_;
    std::string inbox_, trashed_, newest_;
};

TEST_F(GmailEnvelopesTest, FetchedEnvelopesLeaveOutWhatIsGoneOrElsewhere) {
    const auto fetched = run(fetch(ref("INBOX"), {newest_, "0000000000000000", trashed_, inbox_}));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(subjects(*fetched), (std::vector<std::string>{"new", "in"}));
    EXPECT_EQ(fetched->front().folder, ref("INBOX"));
    EXPECT_FALSE(fetched->front().flags.seen);
    const auto trash = run(fetch(ref("TRASH"), {trashed_}));
    ASSERT_TRUE(trash);
    EXPECT_EQ(subjects(*trash), std::vector<std::string>{"gone"});
    EXPECT_TRUE(trash->front().flags.deleted);

    const auto before = server_->requests().size();
    EXPECT_EQ(run(fetch(foreign("INBOX"), {inbox_})),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_EQ(server_->requests().size(), before);
    server_->http().queue_fault("*", {.reply = quorvane::testing::gmail_throttled(503, "9")});
    const auto failed = run(fetch(ref("INBOX"), {newest_}));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<ProviderError::Throttled>());
}

TEST_F(GmailEnvelopesTest, ThePreviewAsksForTheNewestWithinItsBounds) {
    const auto preview = run(recent(500, contracts::SyncWindow::Days{7}));
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(subjects(*preview), (std::vector<std::string>{"new", "in"}));
    EXPECT_EQ(server_->requests().at(0).target,
              "/gmail/v1/users/me/messages?maxResults=100&labelIds=INBOX&q=after%3A" +
                  std::to_string(testing::fixed_now - 7 * 86400));

    const auto one = run(recent(1, contracts::SyncWindow::All{}));
    ASSERT_TRUE(one);
    EXPECT_EQ(subjects(*one), std::vector<std::string>{"new"});
    const auto none = run(recent(0, contracts::SyncWindow::All{}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(server_->requests().back().target, "/gmail/v1/users/me/messages?maxResults=1&labelIds=INBOX");
}

TEST_F(GmailEnvelopesTest, MessageIdListingsBuildTheirSearch) {
    server_->script([](GmailScript& s) {
        for (int i = 0; i < 600; ++i)
            s.add_message("Subject: bulk\r\n\r\nx", {"Label_9"}, 10000 + i);
    });
    struct Case {
        std::string folder;
        std::optional<std::string> search;
        contracts::SyncWindow window;
        std::string query;
        std::size_t count;
    };
    const std::string after = std::to_string(testing::fixed_now - 30 * 86400);
    const std::vector<Case> cases{
        {"quorvane:all", std::nullopt, contracts::SyncWindow::All{},
         "maxResults=500&includeSpamTrash=true&q=-in%3Atrash+-in%3Aspam", 602},
        {"TRASH", std::nullopt, contracts::SyncWindow::All{},
         "maxResults=500&includeSpamTrash=true&labelIds=TRASH", 1},
        {"quorvane:any", "rfc822msgid:x@y", contracts::SyncWindow::All{},
         "maxResults=500&includeSpamTrash=true&q=rfc822msgid%3Ax%40y", 0},
        {"INBOX", std::nullopt, contracts::SyncWindow::Days{30},
         "maxResults=500&includeSpamTrash=true&labelIds=INBOX&q=-in%3Atrash+-in%3Aspam+after%3A" + after, 2},
    };
    for (const auto& c : cases) {
        const auto listed = run(ids(c.folder, c.search, c.window));
        ASSERT_TRUE(listed) << c.folder << ": " << listed.error().message();
        EXPECT_EQ(listed->size(), c.count) << c.folder;
        const auto requests = server_->requests();
        const auto first = std::ranges::find_if(
            requests, [&](const auto& r) { return r.target == "/gmail/v1/users/me/messages?" + c.query; });
        EXPECT_NE(first, requests.end()) << c.query;
    }
    // 602 messages in All Mail take two pages of 500.
    EXPECT_EQ(server_->requests()[1].target,
              "/gmail/v1/users/me/"
              "messages?maxResults=500&includeSpamTrash=true&q=-in%3Atrash+-in%3Aspam&pageToken=p500");
}

TEST_F(GmailEnvelopesTest, WindowsStartWholeDaysBeforeNow) {
    const auto now = *text::Instant::from_unix(testing::fixed_now, 999000000);
    EXPECT_EQ(window_start(std::nullopt, now), std::nullopt);
    EXPECT_EQ(window_start(0, now), testing::fixed_now);
    EXPECT_EQ(window_start(2, now), testing::fixed_now - 2 * 86400);
}

}  // namespace
}  // namespace quorvane::google
