#include <quorvane/store/body_batches.hpp>
#include <quorvane/store/mail_download.hpp>

#include <quorvane/store/records/accounts.hpp>
#include <quorvane/store/records/conventions.hpp>

#include "mail_sync_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvane::store {
namespace {

using testing::id;

std::string show_policy(const std::expected<mail_download::MailDownloadPolicy, StoreError>& policy) {
    if (!policy) return policy.error().diagnostic();
    return (policy->download_on_open ? "open," : "no-open,") + records::to_json(policy->window);
}

class MailDownloadPolicy : public ::testing::Test, public testing::MailWorld {
  protected:
    void set_window(const contracts::SyncWindow& window,
                    contracts::AccountKind kind = contracts::AccountKind::Imap) {
        auto settings = testing::settings_of(kind, "ann@example.org");
        settings.sync_window = window;
        exec("UPDATE accounts SET settings_json='" + records::to_json(settings) + "' WHERE id=1");
    }
};

TEST_F(MailDownloadPolicy, SavedThenDeviceThenAccountWindow) {
    const std::string key = "INSERT INTO settings(key,value_json) VALUES('internal.mail_download.v1.1','";
    const struct {
        const char* name;
        contracts::SyncWindow window;
        contracts::AccountKind kind;
        std::string setup;
        std::string want;
    } cases[] = {
        {"account window", contracts::SyncWindow::All{}, contracts::AccountKind::Imap, "", "open,\"All\""},
        {"account window of 0 days", contracts::SyncWindow::Days{0}, contracts::AccountKind::Imap, "",
         "Invalid(\"Choose a positive download period\")"},
        {"device policy without account row", contracts::SyncWindow::All{}, contracts::AccountKind::Imap,
         "INSERT INTO mobile_device_policy VALUES(1,1000)", "open,{\"Days\":30}"},
        {"device policy of 7 days", contracts::SyncWindow::All{}, contracts::AccountKind::Imap,
         "INSERT INTO mobile_device_policy VALUES(1,1000);INSERT INTO "
         "mobile_account_policy(account_id,mail_days) VALUES(1,7)",
         "open,{\"Days\":7}"},
        {"saved, members reversed", contracts::SyncWindow::Days{3}, contracts::AccountKind::Imap,
         key + "{\"window\":\"All\",\"download_on_open\":false}')", "no-open,\"All\""},
        {"saved array", contracts::SyncWindow::Days{3}, contracts::AccountKind::Imap,
         key + "[true,\"All\"]')", "open,\"All\""},
        {"saved without window", contracts::SyncWindow::All{}, contracts::AccountKind::Imap,
         key + "{\"download_on_open\":true}')", "Invalid(\"Invalid saved download policy\")"},
        {"saved with a third member", contracts::SyncWindow::All{}, contracts::AccountKind::Imap,
         key + "{\"download_on_open\":true,\"window\":\"All\",\"x\":1}')",
         "Invalid(\"Invalid saved download policy\")"},
        {"saved member twice", contracts::SyncWindow::All{}, contracts::AccountKind::Imap,
         key + "{\"download_on_open\":true,\"window\":\"All\",\"window\":\"All\"}')",
         "Invalid(\"Invalid saved download policy\")"},
        {"saved 0 days", contracts::SyncWindow::All{}, contracts::AccountKind::Imap,
         key + "{\"download_on_open\":true,\"window\":{\"Days\":0}}')",
         "Invalid(\"Choose a positive download period\")"},
        {"CalDAV account", contracts::SyncWindow::All{}, contracts::AccountKind::CalDav,
         key + "[true,\"All\"]')", "Invalid(\"This account has no mail download policy\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "DELETE FROM settings WHERE key LIKE 'internal.mail_download.%';DELETE FROM "
            "mobile_account_policy;"
            "DELETE FROM mobile_device_policy");
        set_window(c.window, c.kind);
        if (!c.setup.empty()) exec(c.setup);
        EXPECT_EQ(show_policy(mail_download::mail_download_policy(store_, account_)), c.want);
    }
    EXPECT_EQ(show_policy(mail_download::mail_download_policy(store_, id(99))), "NotFound");
}

TEST_F(MailDownloadPolicy, AllHeadersAreArmedOnce) {
    exec("UPDATE folders SET sync_token='t'");
    ASSERT_TRUE(mail_download::prepare_all_headers(store_, account_));
    EXPECT_EQ(query("SELECT count(sync_token) FROM folders"), "0");
    exec("UPDATE folders SET sync_token='t'");
    ASSERT_TRUE(mail_download::prepare_all_headers(store_, account_));
    EXPECT_EQ(query("SELECT count(sync_token) FROM folders"), "4");
    EXPECT_EQ(query("SELECT value_json FROM settings WHERE key='internal.all_headers.v1.1'"), "true");
    ASSERT_TRUE(mail_download::prepare_all_headers(store_, id(99)));
    EXPECT_EQ(query("SELECT count(*) FROM settings WHERE key='internal.all_headers.v1.99'"), "0");
}

// Bodies to download: messages of an account with a window of 10 days.
class BodyBatches : public MailDownloadPolicy {
  protected:
    BodyBatches() {
        set_window(contracts::SyncWindow::Days{10});
        exec(
            "INSERT INTO threads(id,account_id) VALUES(1,1);INSERT INTO "
            "local_ops(id,account_id,kind,payload_json,"
            "state,created_at) VALUES(1,1,'\"SetFlags\"','{}','done',0)");
    }

    // A message received `days_ago` days ago (plus `second` seconds) with `size` bytes (NULL when negative).
    void add(std::int64_t message, int days_ago, std::int64_t size, int second = 0, std::string extra = "") {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        exec(
            "INSERT INTO "
            "messages(id,account_id,folder_id,thread_id,remote_id,received_at,from_json,to_json,cc_json,"
            "subject,snippet,size" +
            std::string(extra.empty() ? "" : ",") + extra.substr(0, extra.find('=')) + ") VALUES(" +
            std::to_string(message) + ",1,1,1,'m" + std::to_string(message) + "'," +
            std::to_string(now - days_ago * 86400 + second) + ",'[]','[]','[]','s',''," +
            (size < 0 ? "NULL" : std::to_string(size)) +
            (extra.empty() ? "" : "," + extra.substr(extra.find('=') + 1)) + ")");
    }

    [[nodiscard]] std::string batch(std::uint32_t limit, contracts::LocalId account = id(1)) const {
        auto rows = message_rows::uncached_messages(store_, account, limit);
        if (!rows) return rows.error().diagnostic();
        std::string out;
        for (const auto& row : *rows)
            out += (out.empty() ? "" : ",") + row.id.to_string();
        return out;
    }
};

TEST_F(BodyBatches, NewestFirstWithinTheWindowAndTheBudget) {
    add(1, 1, 5, 0);
    add(2, 1, 5, 0);  // the same second: the larger id first
    add(3, 2, 7);
    add(4, 3, -1);                        // no size: never offered
    add(5, 11, 1);                        // outside the window
    add(6, 1, 1, 10, "body_cached=1");    // cached already
    add(7, 1, 1, 20, "pending_purge=1");  // about to be deleted
    add(8, 4, 2);
    EXPECT_EQ(batch(200), "2,1,3,8");
    EXPECT_EQ(batch(2), "2,1");
    // A budget of 10 bytes of which 4 are in use leaves 6: message 3 (7 bytes) no longer fits, and a
    // recorded deferral of 7 bytes holds message 8 back.
    exec(
        "INSERT INTO desktop_content_policy VALUES(1,10);INSERT INTO blobs(hash,size,stored_size,refcount,"
        "created_at) VALUES(x'01',4,4,1,0);INSERT INTO mobile_cache_blobs VALUES(x'01');"
        "INSERT INTO mobile_deferred_bodies VALUES(8,7)");
    EXPECT_EQ(batch(200), "2,1");
    // Usage above the budget leaves room for empty bodies only.
    exec("UPDATE desktop_content_policy SET mail_cache_bytes=3");
    EXPECT_EQ(batch(200), "");
}

TEST_F(BodyBatches, RefusesABatchSizeBeforeLookingAtTheAccount) {
    EXPECT_EQ(batch(0, id(99)), "Invalid(\"Invalid body batch size\")");
    EXPECT_EQ(batch(201, id(99)), "Invalid(\"Invalid body batch size\")");
    EXPECT_EQ(batch(200, id(99)), "NotFound");
}

}  // namespace
}  // namespace quorvane::store
