#include <quorvane/store/mobile_cache.hpp>

#include "statements_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::store {
namespace {

using testing::digest_literal;

std::string show(const std::expected<std::optional<mobile_cache::MobileCacheUsage>, StoreError>& usage) {
    if (!usage) return "error: " + usage.error().diagnostic();
    if (!*usage) return "none";
    return std::to_string((*usage)->limit_bytes) + "|" + std::to_string((*usage)->used_bytes);
}

// A server account (1) and the Local Folders account (2), each with a folder that has a sync token, and
// cached bodies: two server messages sharing blob 0xaa, one with blob 0xbb that was already used, one
// uncached, a derived image 0xcc, and a local body 0xdd that never counts.
class MobileCache : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string aa = digest_literal(0xaa);
        const std::string bb = digest_literal(0xbb);
        const std::string cc = digest_literal(0xcc);
        const std::string dd = digest_literal(0xdd);
        profile_.exec(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
            "(1,'imap','A','a@example.test','#000000','{}',0),(2,'local','L','','#185b94','{}',0);"
            "INSERT INTO folders(id,account_id,name,full_path,sync_token) VALUES(1,1,'Inbox','Inbox','tok'),"
            "(2,2,'Inbox','Inbox','ltok')");
        profile_.exec("INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(" + aa +
                      ",200,100,2,0),(" + bb + ",40,40,1,0),(" + cc + ",9,7,1,0),(" + dd + ",1000,1000,1,0)");
        const std::string message =
            "INSERT INTO "
            "messages(id,account_id,folder_id,remote_id,blob_hash,received_at,from_json,body_cached) "
            "VALUES";
        profile_.exec(message + "(10,1,1,'r10'," + aa + ",0,'[]',1)");
        profile_.exec(message + "(11,1,1,'r11'," + aa + ",0,'[]',1)");
        profile_.exec(message + "(12,1,1,'r12'," + bb + ",0,'[]',1)");
        profile_.exec(message + "(13,1,1,'r13',NULL,0,'[]',0)");
        profile_.exec(message + "(20,2,2,'20'," + dd + ",0,'[]',1)");
        profile_.exec("INSERT INTO content_access(message_id,used_at) VALUES(12,500)");
        profile_.exec(
            "INSERT INTO message_images(message_id,source_hash,message_blob_hash,image_blob_hash,media_type,"
            "created_at) VALUES(10," +
            digest_literal(0x01) + "," + aa + "," + cc + ",'image/png',0)");
    }

    [[nodiscard]] std::string state() const {
        return profile_.rows("SELECT mail_cache_bytes FROM mobile_device_policy") + "; " +
               profile_.rows("SELECT bytes FROM content_usage") + "; " +
               profile_.rows(
                   "SELECT group_concat(message_id||':'||used_at,',') FROM "
                   "(SELECT * FROM content_access ORDER BY message_id)") +
               "; " +
               profile_.rows(
                   "SELECT group_concat(coalesce(sync_token,'NULL'),',') FROM "
                   "(SELECT * FROM folders ORDER BY id)");
    }

    testing::ProfileStore profile_;
};

TEST_F(MobileCache, OffUntilEnabledAndTheDesktopBudgetDoesNotCount) {
    EXPECT_EQ(show(mobile_cache::mobile_cache_usage(profile_.store())), "none");
    profile_.exec("INSERT INTO desktop_content_policy VALUES(1,4096)");
    EXPECT_EQ(show(mobile_cache::mobile_cache_usage(profile_.store())), "none");
}

TEST_F(MobileCache, FirstEnablementCountsServerContentOnceAndDropsServerSyncTokens) {
    auto receiver = profile_.store().subscribe_changes();
    ASSERT_EQ(testing::show(mobile_cache::enable_mobile_mail_policy(profile_.store())), "ok");
    // 0xaa (100, two messages) + 0xbb (40) + 0xcc (7); the local body stays out.
    EXPECT_EQ(state(), "1073741824; 147; 10:0,11:0,12:500; NULL,ltok");
    EXPECT_EQ(show(mobile_cache::mobile_cache_usage(profile_.store())), "1073741824|147");
    EXPECT_TRUE(testing::drain(receiver).empty());
}

TEST_F(MobileCache, LaterEnablementsOnlyGiveNewBodiesAnAccessTime) {
    ASSERT_EQ(testing::show(mobile_cache::enable_mobile_mail_policy(profile_.store())), "ok");
    profile_.exec(
        "UPDATE mobile_device_policy SET mail_cache_bytes=5000; UPDATE folders SET sync_token='tok2' WHERE "
        "id=1;"
        "INSERT INTO messages(id,account_id,folder_id,remote_id,blob_hash,received_at,from_json,body_cached) "
        "VALUES(14,1,1,'r14'," +
        digest_literal(0xbb) + ",0,'[]',1); UPDATE blobs SET refcount=2 WHERE hash=" + digest_literal(0xbb));
    ASSERT_EQ(testing::show(mobile_cache::enable_mobile_mail_policy(profile_.store())), "ok");
    EXPECT_EQ(state(), "5000; 147; 10:0,11:0,12:500,14:0; tok2,ltok");
    EXPECT_EQ(show(mobile_cache::mobile_cache_usage(profile_.store())), "5000|147");
}

TEST_F(MobileCache, UsageWithoutItsCounterRowFails) {
    ASSERT_EQ(testing::show(mobile_cache::enable_mobile_mail_policy(profile_.store())), "ok");
    profile_.exec("DELETE FROM content_usage");
    EXPECT_EQ(show(mobile_cache::mobile_cache_usage(profile_.store())), "error: Sql(Query returned no rows)");
}

}  // namespace
}  // namespace quorvane::store
