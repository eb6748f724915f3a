#include <quorvane/store/content_cache.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/message_columns.hpp>

#include "blob_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvane::store {
namespace {

using content_cache::ContentCacheStatus;
using contracts::Fingerprint;

class ContentCacheTest : public testing::BlobStoreTest {
  protected:
    // Policy rows and the usage counter as a test case gives them (0: no row).
    void set_policies(std::int64_t mobile, std::int64_t desktop, std::int64_t usage) {
        ASSERT_EQ(write_sql("DELETE FROM mobile_device_policy; DELETE FROM desktop_content_policy;"
                            "UPDATE content_usage SET bytes=" +
                            std::to_string(usage)),
                  "");
        if (mobile > 0) {
            ASSERT_EQ(write_sql("INSERT INTO mobile_device_policy VALUES(1," + std::to_string(mobile) + ")"),
                      "");
        }
        if (desktop > 0) {
            ASSERT_EQ(
                write_sql("INSERT INTO desktop_content_policy VALUES(1," + std::to_string(desktop) + ")"),
                "");
        }
    }

    // A message of account 1 whose cached body is `body`, counted against the budget, last used at
    // `used_at`, with a search document whose body text is the body.
    Fingerprint cached_message(int id, const std::string& body, std::int64_t used_at, bool flagged = false) {
        const auto address = Fingerprint::sha256(body);
        const auto stored = blobs::put_blob(store(), body);  // the message row's reference
        EXPECT_TRUE(stored);
        records::MessageSidecar sidecar;
        sidecar.index = records::SearchDocument{.subject = "subject " + std::to_string(id),
                                                .from_text = "from",
                                                .to_text = "to",
                                                .body = body,
                                                .attachment_names = ""};
        const auto sidecar_json = records::to_json(sidecar);
        const auto n = std::to_string(id);
        EXPECT_EQ(
            write_sql(
                testing::message_rows_sql(1, "imap", id, address.hex()) + "UPDATE messages SET flagged=" +
                (flagged ? "1" : "0") + ",sidecar_json='" + sidecar_json + "' WHERE id=" + n + ";" +
                "INSERT OR IGNORE INTO mobile_cache_blobs VALUES(x'" + address.hex() + "');" +
                "INSERT INTO content_access VALUES(" + n + "," + std::to_string(used_at) + ");" +
                "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) VALUES(" +
                n + ",'subject " + n + "','from','to','" + body + "','');" +
                "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(" + n + "," + n + ")"),
            "");
        return address;
    }
};

TEST_F(ContentCacheTest, StatusFollowsTheBudgetRule) {
    const struct {
        const char* name;
        std::int64_t mobile, desktop, usage;
        std::optional<ContentCacheStatus> want;
    } cases[] = {
        {"no_policy", 0, 0, 5, std::nullopt},
        {"desktop_only", 0, 100, 40, ContentCacheStatus{100, 40, false, true, false}},
        {"mobile_before_desktop", 50, 100, 40, ContentCacheStatus{50, 40, true, false, false}},
        {"usage_equal_to_budget", 0, 100, 100, ContentCacheStatus{100, 100, false, true, false}},
        {"one_byte_over", 0, 100, 101, ContentCacheStatus{100, 101, false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_policies(c.mobile, c.desktop, c.usage);
        auto status = content_cache::content_cache_status(store());
        ASSERT_TRUE(status) << status.error().diagnostic();
        EXPECT_EQ(*status, c.want);
    }
}

TEST_F(ContentCacheTest, RoomIsMadeOnlyWithinTheBudget) {
    const struct {
        const char* name;
        std::int64_t desktop;
        std::uint64_t bytes;
        std::optional<StoreError> want;
    } cases[] = {
        {"no_budget_limits_nothing", 0, 1'000'000, std::nullopt},
        {"fits_without_eviction", 100, 60, std::nullopt},
        {"nothing_to_evict", 100, 61, StoreError::CacheLimit{100}},
        {"larger_than_the_budget", 100, 101, StoreError::CacheLimit{100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_policies(0, c.desktop, 40);
        auto made = content_cache::make_content_room(store(), c.bytes, std::nullopt);
        if (c.want) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), *c.want);
        } else {
            EXPECT_TRUE(made) << made.error().diagnostic();
        }
    }
}

TEST_F(ContentCacheTest, EvictsLeastRecentlyUsedBodiesThatMayGo) {
    const auto oldest = cached_message(3, std::string(100, 'a'), 10);
    const auto same_time = cached_message(4, std::string(100, 'b'), 10);
    const auto flagged = cached_message(2, std::string(100, 'c'), 5, true);
    const auto kept = cached_message(5, std::string(100, 'd'), 20);
    const auto protected_by_caller = cached_message(1, std::string(100, 'e'), 1);
    set_policies(0, 1000, 500);
    EXPECT_EQ(query("SELECT bytes FROM content_usage"), "500");
    auto notices = store().subscribe_changes();
    // Room for 350 of 1000 with 500 used: 150 must go, so messages 3 and 4 (id order at equal times);
    // 2 is flagged and 1 is the caller's.
    auto made = content_cache::make_content_room(store(), 650, contracts::LocalId::from_row_id(1));
    ASSERT_TRUE(made) << made.error().diagnostic();
    EXPECT_EQ(query("SELECT id,body_cached,blob_hash IS NULL,os_index_state FROM messages ORDER BY id"),
              "1|1|0|NULL\n2|1|0|NULL\n3|0|1|stale\n4|0|1|stale\n5|1|0|NULL");
    EXPECT_EQ(query("SELECT bytes FROM content_usage"), "300");
    EXPECT_EQ(blob_row(oldest), "");
    EXPECT_EQ(blob_row(same_time), "");
    for (const auto& left : {flagged, kept, protected_by_caller})
        EXPECT_EQ(blob_row(left), "100|100|0|1");
    // Still found by subject, no longer by body words.
    EXPECT_EQ(query("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'subject' ORDER BY rowid"),
              "1\n2\n3\n4\n5");
    EXPECT_EQ(
        query("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'aaaa" + std::string(96, 'a') + "'"),
        "");
    auto notice = notices.try_recv();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->action, ChangeAction::Evicted);
    EXPECT_EQ(notice->area, ChangeArea::Messages);
    EXPECT_EQ(notice->ids,
              (std::vector{*contracts::LocalId::from_row_id(3), *contracts::LocalId::from_row_id(4)}));
}

TEST_F(ContentCacheTest, EnablingTheDesktopPolicyCountsEarlierContentOnce) {
    cached_message(1, "first body", 50);
    ASSERT_EQ(write_sql("DELETE FROM mobile_cache_blobs; DELETE FROM content_access"), "");
    EXPECT_EQ(query("SELECT bytes FROM content_usage"), "0");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(content_cache::enable_desktop_content_policy(store()));
        EXPECT_EQ(query("SELECT mail_cache_bytes FROM desktop_content_policy"), "26843545600");
        EXPECT_EQ(query("SELECT bytes FROM content_usage"), "10");
        EXPECT_EQ(query("SELECT message_id,used_at FROM content_access"), "1|0");
    }
}

}  // namespace
}  // namespace quorvane::store
