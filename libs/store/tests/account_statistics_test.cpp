/*
 * Checks the figures computed for one account from its folder and message rows: which rows count,
 * how sizes add up, and when an oldest sync time is reported. The fixture seeds two accounts,
 * small helpers insert rows, and read returns the statistics for comparison as a whole.
 */
#include <quorvane/store/account_statistics.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

using account_statistics::AccountStatistics;
using testing::id;

class AccountStatisticsTest : public testing::StoreFixture {
  protected:
    // Account 1 also gets a pending operation, which must not show in the figures: the first check
    // in the counting test expects default values in spite of it.
    AccountStatisticsTest() {
        exec(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
            "(1,'imap','a','a','a','{}',0),(2,'imap','b','b','b','{}',0);"
            "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) "
            "VALUES(1,1,'\"Delete\"','{}',0)");
    }
    // The token, last and purge arguments are pasted as SQL expressions, so a text brings its own
    // quotes and NULL means no value. The same holds for sidecar and purge in message.
    void folder(int folder_id, int account, std::string token, std::string last, int is_virtual = 0,
                std::string purge = "NULL") {
        exec(
            "INSERT INTO "
            "folders(id,account_id,name,full_path,sync_token,last_sync_at,is_virtual,pending_purge) "
            "VALUES(" +
            std::to_string(folder_id) + "," + std::to_string(account) + ",'f','f'," + token + "," + last +
            "," + std::to_string(is_virtual) + "," + purge + ")");
    }
    void message(int account, int folder_id, int seen, int cached, int size, std::string sidecar = "NULL",
                 std::string purge = "NULL") {
        exec(
            "INSERT INTO "
            "messages(account_id,folder_id,received_at,from_json,seen,body_cached,size,sidecar_json,"
            "pending_purge) VALUES(" +
            std::to_string(account) + "," + std::to_string(folder_id) + ",0,'[]'," + std::to_string(seen) +
            "," + std::to_string(cached) + "," + std::to_string(size) + "," + sidecar + "," + purge + ")");
    }
    // A failure is recorded but does not stop the test; the caller then compares against default
    // statistics.
    AccountStatistics read(int account) {
        auto stats = account_statistics::account_statistics(store_, id(account));
        EXPECT_TRUE(stats) << stats.error().diagnostic();
        return stats.value_or(AccountStatistics{});
    }
};

TEST_F(AccountStatisticsTest, CountsLiveMessagesAndRealFolders) {
    EXPECT_EQ(read(1), AccountStatistics{});
    folder(10, 1, "'t1'", "500");
    folder(11, 1, "NULL", "NULL");
    folder(12, 1, "NULL", "NULL", 1);       // virtual
    folder(13, 1, "NULL", "NULL", 0, "1");  // pending purge
    folder(20, 2, "'t'", "100");
    message(1, 10, 0, 1, 100);
    message(1, 10, 1, 0, 50);
    message(1, 11, 0, 1, 7, "'{\"discarded\":false}'");
    message(1, 11, 0, 1, 1000, "'{\"discarded\":true}'");  // discarded
    message(1, 11, 0, 1, 1000, "NULL", "1");               // pending purge
    message(2, 20, 0, 1, 1000);
    // Three messages count: 100 + 50 + 7 = 157 in size, and the cached ones give 100 + 7 = 107.
    // Folders 10 and 11 count, and only 10 is synced. There is no oldest time because folder 11
    // has none.
    EXPECT_EQ(read(1), (AccountStatistics{.message_count = 3,
                                          .unread_messages = 2,
                                          .cached_messages = 2,
                                          .total_size = 157,
                                          .cached_size = 107,
                                          .folder_count = 2,
                                          .synced_folder_count = 1,
                                          .oldest_sync_at = std::nullopt}));
    exec("UPDATE folders SET sync_token='t2',last_sync_at=300 WHERE id=11");
    // The lower of 500 and 300. The virtual folder and the one awaiting purge have no sync time
    // either, but they do not hold the result back.
    EXPECT_EQ(read(1).oldest_sync_at, 300);
    // One counted folder without a time is enough to leave the oldest time empty again.
    exec("UPDATE folders SET last_sync_at=NULL WHERE id=10");
    EXPECT_EQ(read(1).oldest_sync_at, std::nullopt);
}

TEST_F(AccountStatisticsTest, UnknownAccountIsNotFound) {
    // An account without a row is an error, whereas an existing account with no content gives
    // zeros.
    auto stats = account_statistics::account_statistics(store_, id(9));
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), StoreError::not_found());
}

}  // namespace
}  // namespace quorvane::store
