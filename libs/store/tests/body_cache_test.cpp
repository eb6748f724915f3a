#include <quorvane/store/body_cache.hpp>

#include <quorvane/store/message_rows.hpp>

#include "mail_sync_fixture.hpp"
#include "statements_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::show_changes;

// Messages r1 (id 1) and r2 (id 2) arrived in the Inbox as headers of 100 bytes each.
class BodyCacheForPlan : public ::testing::Test, public testing::MailWorld {
  protected:
    BodyCacheForPlan() {
        remote::FolderDelta delta;
        delta.envelopes = {envelope("r1", "INBOX", "Hello", 1), envelope("r2", "INBOX", "Plans", 2)};
        EXPECT_EQ(apply({entry(inbox_, std::nullopt, "t1", delta)}), "ok");
        exec("UPDATE messages SET size=100");
    }

    [[nodiscard]] message_rows::MessageRow planned(std::int64_t message) const {
        auto row = message_rows::message_row(store_, id(message));
        EXPECT_TRUE(row) << row.error().diagnostic();
        return *row;
    }

    [[nodiscard]] std::string cache(
        std::int64_t message, const std::string& body,
        std::optional<std::vector<contracts::AttachmentMeta>> attachments = std::nullopt,
        std::optional<mobile_cache::MobileMailPeriod> period = std::nullopt) const {
        return cache_as(message, planned(message), body, std::move(attachments), period);
    }

    [[nodiscard]] std::string cache_as(
        std::int64_t message, const message_rows::MessageRow& plan, const std::string& body,
        std::optional<std::vector<contracts::AttachmentMeta>> attachments = std::nullopt,
        std::optional<mobile_cache::MobileMailPeriod> period = std::nullopt) const {
        const records::SearchDocument document{.subject = plan.subject,
                                               .from_text = "Bo Berg bo@example.net",
                                               .to_text = " ann@example.org",
                                               .body = "body words " + body.substr(0, 8),
                                               .attachment_names = {}};
        auto cached = remote::cache_message_body_for_plan(store_, id(message), plan, body, document,
                                                          attachments, period);
        if (!cached) return cached.error().diagnostic();
        return *cached ? "attached" : "already";
    }

    // "refcount|staging rows|counted blobs|usage" of the store.
    [[nodiscard]] std::string reservations() const {
        return query(
            "SELECT (SELECT coalesce(group_concat(refcount),'-') FROM blobs),(SELECT count(*) FROM "
            "cache_staging),"
            "(SELECT count(*) FROM mobile_cache_blobs),(SELECT bytes FROM content_usage)");
    }
};

TEST_F(BodyCacheForPlan, AttachesTheBodyReplacesTheIndexEntryAndRecordsTheUse) {
    auto receiver = store_.subscribe_changes();
    const std::string body(100, 'm');
    EXPECT_EQ(cache(1, body, std::vector<contracts::AttachmentMeta>{}), "attached");
    EXPECT_EQ(show_changes(drain(receiver)), "Messages/Stored[1]");
    EXPECT_EQ(
        query(
            "SELECT body_cached,size,length(blob_hash),blob_hash=fingerprint,os_index_state,has_attachments,"
            "(SELECT count(*) FROM content_access WHERE message_id=1) FROM messages WHERE id=1"),
        "1|100|32|1|stale|0|1");
    EXPECT_EQ(query("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'words'"), "1");
    // No budget: nothing is counted.
    EXPECT_EQ(reservations(), "1|0|0|0");
    // The same body again: nothing more is kept.
    EXPECT_EQ(cache(1, body), "already");
    EXPECT_EQ(reservations(), "1|0|0|0");
    // Another message with the same content shares the blob.
    EXPECT_EQ(cache(2, body), "attached");
    EXPECT_EQ(reservations(), "2|0|0|0");
}

TEST_F(BodyCacheForPlan, KeepsBodiesWithinTheBudget) {
    // A budget of 1,000 bytes of which a counted blob uses 900.
    exec(
        "INSERT INTO desktop_content_policy VALUES(1,1000);"
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(" +
        testing::digest_literal(0xee) + ",900,900,1,0);INSERT INTO mobile_cache_blobs VALUES(" +
        testing::digest_literal(0xee) + ")");
    exec("UPDATE messages SET size=101 WHERE id=2");
    EXPECT_EQ(cache(2, std::string(101, 'x')), "CacheLimit { limit: 1000 }");
    EXPECT_EQ(reservations(), "1|0|1|900");
    EXPECT_EQ(cache(1, std::string(100, 'y')), "attached");
    EXPECT_EQ(reservations(), "1,1|0|2|1000");
    // A blob already counted needs no room.
    exec("UPDATE messages SET size=100 WHERE id=2");
    EXPECT_EQ(cache(2, std::string(100, 'y')), "attached");
}

TEST_F(BodyCacheForPlan, RefusesABodyWhoseMessageChangedSincePlanning) {
    const auto before_rev = planned(1);
    auto other_account = before_rev;
    other_account.account_id = id(7);
    mobile_cache::MobileMailPeriod period{
        .cutoff = {}, .mail_days = 30, .account_id = account_, .generation = 0};
    auto foreign_period = period;
    foreign_period.account_id = id(7);
    exec("INSERT INTO mobile_device_policy(id,mail_cache_bytes) VALUES(1,1000000)");
    const struct {
        const char* name;
        std::string setup;
        std::int64_t message;
        std::string body;
        std::optional<mobile_cache::MobileMailPeriod> period;
        std::string want;
    } cases[] = {
        {"size differs on IMAP", "", 1, std::string(101, 'a'), std::nullopt,
         "Conflict(\"Message changed before body caching completed\")"},
        {"revision changed", "UPDATE messages SET remote_rev='2' WHERE id=1", 1, std::string(100, 'a'),
         std::nullopt, "Conflict(\"Message changed before body caching completed\")"},
        {"plan of another account", "", 1, std::string(100, 'a'), foreign_period,
         "Invalid(\"Mobile plan account mismatch\")"},
        {"period changed",
         "UPDATE messages SET remote_rev=NULL WHERE id=1;INSERT INTO "
         "mobile_account_policy(account_id,mail_days) VALUES(1,7)",
         1, std::string(100, 'a'), period, "Conflict(\"Device mail period changed during synchronization\")"},
        {"another body cached", "", 2, std::string(100, 'c'), std::nullopt,
         "Conflict(\"Canonical MIME cannot be overwritten\")"},
        {"search terms missing",
         "UPDATE messages SET remote_rev=NULL,sidecar_json=json_remove(sidecar_json,'$.index') WHERE id=1", 1,
         std::string(100, 'a'), std::nullopt,
         "Conflict(\"Cached search terms need reconciliation before deletion\")"},
        {"message deleted", "DELETE FROM messages WHERE id=1", 1, std::string(100, 'a'), std::nullopt,
         "NotFound"},
    };
    ASSERT_EQ(cache(2, std::string(100, 'b')), "attached");
    const auto plan_of_2 = planned(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setup.empty()) exec(c.setup);
        const auto before = query("SELECT id,body_cached,remote_rev,size FROM messages ORDER BY id");
        EXPECT_EQ(
            cache_as(c.message, c.message == 1 ? before_rev : plan_of_2, c.body, std::nullopt, c.period),
            c.want);
        EXPECT_EQ(query("SELECT id,body_cached,remote_rev,size FROM messages ORDER BY id"), before);
        // Every reservation was undone: only the body of message 2 is referenced.
        EXPECT_EQ(query("SELECT group_concat(refcount) FROM blobs WHERE refcount>0"), "1");
        EXPECT_EQ(query("SELECT count(*) FROM cache_staging"), "0");
    }
}

TEST_F(BodyCacheForPlan, ListedSizesOfExchangeGmailAndGraphAreNotTheMimeSize) {
    exec("UPDATE accounts SET kind='gmail' WHERE id=1");
    EXPECT_EQ(cache(1, std::string(101, 'g')), "attached");
    EXPECT_EQ(query("SELECT size FROM messages WHERE id=1"), "101");
}

}  // namespace
}  // namespace quorvane::store
