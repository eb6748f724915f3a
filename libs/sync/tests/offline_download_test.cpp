// The offline download phase against a real store and the fake provider of the test support: the policy
// that turns it off, newest-first caching with its progress texts, a message deleted locally while its
// batch runs, the bound on one body and the deferral of a body the cache budget has no room for.

#include <quorvane/sync/offline_download.hpp>

#include <quorvane/store/messages.hpp>
#include <quorvane/testing/fake_provider.hpp>

#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

using mail::DownloadStatus;
using testing::local;
using testing::ReplayProfile;

std::string body_of(std::int64_t id) {
    return "From: a@peer.test\r\nSubject: Offline " + std::to_string(id) + "\r\n\r\nword" +
           std::to_string(id) + "\r\n";
}

class OfflineDownloadTest : public ::testing::Test {
  protected:
    // Server message "m<id>" in INBOX, stored here as a header received `age` seconds ago.
    void add(std::int64_t id, std::int64_t age) {
        const auto remote = "m" + std::to_string(id);
        fake_->add_message("INBOX", remote, body_of(id));
        profile_.add_message(id, ReplayProfile::inbox, remote);
        profile_.exec("UPDATE messages SET size=" + std::to_string(body_of(id).size()) +
                      ",received_at=unixepoch()-" + std::to_string(age) + " WHERE id=" + std::to_string(id) +
                      ";");
    }

    void download_everything() {
        profile_.exec(
            "INSERT INTO settings(key,value_json) VALUES('internal.mail_download.v1.1',"
            "'{\"download_on_open\":false,\"window\":\"All\"}');");
    }

    std::expected<std::uint32_t, SyncError> run(mail::DownloadReporter report) {
        return runtime_.block_on(mail::download_offline(profile_.store(), fake_, local(1), std::move(report),
                                                        mail::download_batch_size));
    }

    // The reporter that keeps what it is told.
    mail::DownloadReporter keep() {
        return [this](DownloadStatus status) { told_.push_back(std::move(status)); };
    }

    rt::Runtime runtime_{2, 1};
    ReplayProfile profile_;
    std::shared_ptr<quorvane::testing::FakeProvider> fake_ = testing::fake_mail_server();
    std::vector<DownloadStatus> told_;
};

TEST_F(OfflineDownloadTest, ADownloadOnOpenPolicyDoesNothing) {
    add(301, 100);
    auto downloaded = run(keep());
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(*downloaded, 0u);
    EXPECT_TRUE(told_.empty());
    EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(OfflineDownloadTest, BodiesAreCachedNewestFirstWithTheirProgress) {
    add(301, 300);
    add(302, 200);
    add(303, 100);
    download_everything();
    auto downloaded = run(keep());
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(*downloaded, 3u);
    EXPECT_EQ(fake_->calls(),
              (std::vector<std::string>{"fetch_mime(1:m303)", "fetch_mime(1:m302)", "fetch_mime(1:m301)"}));
    const auto progress = [](std::int64_t available) {
        return mail::download_progress("Inbox", available, 3);
    };
    EXPECT_EQ(told_, (std::vector<DownloadStatus>{{"Downloading mail for offline use\u2026", std::nullopt},
                                                  progress(0),
                                                  progress(1),
                                                  progress(1),
                                                  progress(2),
                                                  progress(2),
                                                  progress(3)}));
    EXPECT_EQ(profile_.query("SELECT group_concat(body_cached) FROM messages"), "1,1,1");
    // The body text is searchable.
    EXPECT_EQ(profile_.query("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'word302'"), "302");
    // Nothing is left for the next pass.
    told_.clear();
    EXPECT_EQ(*run(keep()), 0u);
}

// A message deleted here while its batch runs ends the batch quietly: the messages after it wait for the
// next pass, and the pass itself goes on.
TEST_F(OfflineDownloadTest, AMessageDeletedDuringTheBatchEndsItQuietly) {
    add(301, 300);
    add(302, 200);
    add(303, 100);
    download_everything();
    bool deleted = false;
    auto downloaded = run([&](DownloadStatus status) {
        // The progress of the second message, told before it is checked again and fetched.
        if (!deleted && status.message.starts_with("Downloading Inbox: 1 of")) {
            deleted = true;
            auto connection = profile_.store().write_connection();
            ASSERT_TRUE(connection);
            ASSERT_TRUE(store::messages::remove_indexed_message(**connection, local(302), "no search terms"));
            ASSERT_TRUE((*connection)->execute_batch("DELETE FROM messages WHERE id=302;"));
        }
    });
    ASSERT_TRUE(downloaded) << testing::describe(std::unexpected(downloaded.error()));
    EXPECT_EQ(*downloaded, 0u);
    EXPECT_EQ(fake_->calls(), std::vector<std::string>{"fetch_mime(1:m303)"});
    EXPECT_EQ(profile_.query("SELECT id,body_cached FROM messages ORDER BY id"), "301|0\n303|1");
}

// The largest body the phase accepts is 100 MiB, counted on the bytes the server sent: one byte more
// fails the pass with the too-large error before anything is written, and the message stays uncached
// for later passes.
TEST_F(OfflineDownloadTest, ABodyOverOneHundredMebibytesFailsThePassAndStaysUncached) {
    const struct {
        const char* name;
        std::uint64_t size;
        const char* result;
        const char* cached;
    } cases[] = {
        {"at the bound", mail::max_offline_body, "ok 1", "1"},
        {"one byte over", mail::max_offline_body + 1,
         "provider: Message exceeds the limit of 104857600 bytes", "0"},
    };
    download_everything();
    std::int64_t message = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(++message, 100);
        profile_.exec("UPDATE messages SET size=" + std::to_string(c.size) +
                      " WHERE id=" + std::to_string(message) + ";");
        // Bytes a MIME reader takes for one long header line: cached without search text.
        fake_->script("fetch_mime", quorvane::testing::Scripted::value(contracts::Bytes(c.size, 'x')));
        EXPECT_EQ(testing::describe(run(keep())), c.result);
        EXPECT_EQ(profile_.query("SELECT body_cached FROM messages WHERE id=" + std::to_string(message)),
                  c.cached);
        EXPECT_EQ(profile_.query("SELECT count(*) FROM mobile_deferred_bodies"), "0");
    }
    EXPECT_EQ(
        profile_.query("SELECT count(*) FROM blobs WHERE size>" + std::to_string(mail::max_offline_body)),
        "0");
}

// A body larger than what is left of the content-cache budget is no failure of the pass: the message is
// recorded as needing its downloaded length, the batch ends, and the message is downloaded again only
// once that much of the budget is free.
TEST_F(OfflineDownloadTest, ABodyThatNoLongerFitsTheCacheBudgetIsDeferredUntilThereIsRoom) {
    add(301, 200);
    add(302, 100);
    download_everything();
    const auto length = body_of(301).size();
    ASSERT_EQ(body_of(302).size(), length);
    // Room for both when the batch is listed, for one once the first is cached.
    profile_.exec("INSERT INTO desktop_content_policy VALUES(1," + std::to_string(2 * length - 1) + ");");

    EXPECT_EQ(testing::describe(run(keep())), "ok 0");
    EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"fetch_mime(1:m302)", "fetch_mime(1:m301)"}));
    EXPECT_EQ(profile_.query("SELECT id,body_cached FROM messages ORDER BY id"), "301|0\n302|1");
    EXPECT_EQ(profile_.query("SELECT message_id,required_bytes FROM mobile_deferred_bodies"),
              "301|" + std::to_string(length));

    // Nothing is fetched while the budget has no room for it.
    fake_->clear_calls();
    EXPECT_EQ(testing::describe(run(keep())), "ok 0");
    EXPECT_TRUE(fake_->calls().empty());

    profile_.exec("UPDATE desktop_content_policy SET mail_cache_bytes=" + std::to_string(2 * length) + ";");
    EXPECT_EQ(testing::describe(run(keep())), "ok 1");
    EXPECT_EQ(fake_->calls(), std::vector<std::string>{"fetch_mime(1:m301)"});
    EXPECT_EQ(profile_.query("SELECT group_concat(body_cached) FROM messages"), "1,1");
}

TEST(OfflineDownloadProgress, TextAndFraction) {
    const struct {
        std::int64_t available;
        std::int64_t known;
        DownloadStatus want;
    } cases[] = {
        {4, 10, {"Downloading INBOX: 4 of 10 known messages available offline", 0.4}},
        {5, 10, {"Downloading INBOX: 5 of 10 known messages available offline", 0.5}},
        {0, 0, {"Downloading INBOX: 0 of 0 known messages available offline", std::nullopt}},
        {12, 10, {"Downloading INBOX: 12 of 10 known messages available offline", 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want.message);
        EXPECT_EQ(mail::download_progress("INBOX", c.available, c.known), c.want);
    }
}

}  // namespace
}  // namespace quorvane::sync
