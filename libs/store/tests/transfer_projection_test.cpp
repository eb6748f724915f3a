#include <quorvane/store/transfer_projection.hpp>

#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvane::store::transfer_projection {
namespace {

using testing::drain;
using testing::id;
using testing::outcome;
using testing::ProfileStore;
using S = transfers::TransferItemStep;

constexpr std::int64_t job = 7;

// Source message 1 cached in folder 10 and held by job 7, which moves it into `target` (folder
// `target_folder` of the job's scope) and has brought it to `step`, receipt `receipt_id`.
struct Transfer {
    explicit Transfer(S step, contracts::RemoteRef target = {id(2), "archive", std::nullopt},
                      std::int64_t target_folder = 20, std::string receipt_id = "M-1") {
        testing::seed_transfer_accounts(profile, "imap");
        profile.exec(
            "INSERT INTO categories(id,name,colour) VALUES(1,'Red','#f00'),(2,'Blue','#00f');"
            "INSERT INTO folders(id,account_id,name,full_path,remote_id) "
            "VALUES(11,1,'Later','Later','later')");
        message = testing::cache_source_message(profile.store(), 1, job);
        auto source = testing::plan_source(message, 1);
        source.importance = contracts::Importance::High;
        source.categories = {id(2), id(9), id(1)};
        source.followup_due = 1700000000;
        contracts::TransferPlan plan{.version = 1, .target = std::move(target), .sources = {source}};
        testing::add_transfer_job(profile, job, "MoveMessages", "running", records::to_json(plan),
                                  {message.value()}, target_folder);
        const auto& store = profile.store();
        EXPECT_TRUE(transfers::stage_transfer_item(store, id(job), 0, testing::source_mime(1)));
        const contracts::RemoteRef receipt{plan.target.account_id, std::move(receipt_id), std::nullopt};
        const S path[] = {S::staged, S::imported, S::verified, S::source_deleted, S::done};
        for (std::size_t i = 0; path[i] != step; ++i) {
            EXPECT_TRUE(transfers::checkpoint_transfer_item(store, id(job), 0, path[i], path[i + 1],
                                                            i == 0 ? std::optional(receipt) : std::nullopt));
        }
    }

    const Store& store() const { return profile.store(); }

    ProfileStore profile;
    contracts::LocalId message = id(1);  // the cached source message, set by the constructor
    StagedMessage staged{.meta = {},
                         .mime = testing::source_mime(1),
                         .fingerprint = contracts::Fingerprint::sha256(testing::source_mime(1))};
    contracts::RemoteEnvelope destination{.remote = {id(2), "M-1", "rev-4"},
                                          .folder = {id(2), "archive", std::nullopt},
                                          .size = testing::source_mime(1).size(),
                                          .subject = "message 1"};
    records::SearchDocument search{"message 1", "a@example.test", "", "projected", ""};
};

std::string outcome(const std::expected<contracts::LocalId, StoreError>& value) {
    return value ? "ok" : outcome(value.error());
}

constexpr std::string_view cache_state =
    "SELECT (SELECT group_concat(id) FROM messages),(SELECT group_concat(refcount) FROM blobs),"
    "(SELECT count(*) FROM messages_fts_map)";

TEST(TransferProjection, TargetRefusesWhatTheJournalDidNotImport) {
    const std::string mismatch = "Conflict(\"Destination MIME does not match the staged source\")";
    const struct {
        const char* name;
        S step;
        std::string sql;  // run before the call
        std::function<void(Transfer&)> change;
        std::uint32_t seq;
        std::string want;
    } cases[] = {
        {"staged item", S::staged, "", {}, 0, "Conflict(\"Destination has no active import receipt\")"},
        {"source deleted item",
         S::source_deleted,
         "",
         {},
         0,
         "Conflict(\"Destination has no active import receipt\")"},
        {"done item", S::done, "", {}, 0, "Conflict(\"Destination has no active import receipt\")"},
        {"failed imported item",
         S::imported,
         "UPDATE job_items SET state='failed',reason='imported'",
         {},
         0,
         "Conflict(\"Destination has no active import receipt\")"},
        {"no item", S::imported, "", {}, 1, "NotFound"},
        {"no receipt",
         S::imported,
         "UPDATE job_items SET target_remote_id=NULL",
         {},
         0,
         "Invalid(\"Missing destination receipt\")"},
        {"no staged MIME",
         S::verified,
         "UPDATE job_items SET fingerprint=NULL",
         {},
         0,
         "Invalid(\"Missing staged MIME\")"},
        {"bytes one longer than the envelope", S::imported, "",
         [](Transfer& t) {
             t.staged.mime += "x";
             t.staged.fingerprint = contracts::Fingerprint::sha256(t.staged.mime);
         },
         0, mismatch},
        {"bytes of another digest", S::imported, "", [](Transfer& t) { t.staged.mime.back() = 'X'; }, 0,
         mismatch},
        {"a fingerprint of other bytes", S::imported, "",
         [](Transfer& t) { t.staged.fingerprint = contracts::Fingerprint::sha256("other"); }, 0, mismatch},
        {"another destination message", S::imported, "",
         [](Transfer& t) { t.destination.remote.remote_id = "M-2"; }, 0, mismatch},
        {"another destination account", S::imported, "",
         [](Transfer& t) { t.destination.remote.account_id = id(1); }, 0, mismatch},
        {"the folder's remote id in another account", S::imported, "",
         [](Transfer& t) { t.destination.folder.account_id = id(1); }, 0,
         "Conflict(\"Destination receipt belongs to another folder\")"},
        {"no destination folder",
         S::imported,
         "UPDATE jobs SET target_json=json_set(target_json,'$.folder_ids',json('[]'))",
         {},
         0,
         "Invalid(\"Missing destination folder\")"},
        {"a target scope that does not read", S::imported, "UPDATE jobs SET target_json='{'", {}, 0, "Sql"},
        {"a plan that does not read", S::imported, "UPDATE jobs SET options_json='[1'", {}, 0, "Json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t(c.step);
        if (!c.sql.empty()) t.profile.exec(c.sql);
        if (c.change) c.change(t);
        const std::string before = t.profile.rows(cache_state);
        auto changes = t.store().subscribe_changes();
        EXPECT_EQ(
            outcome(project_transfer_target(t.store(), id(job), c.seq, t.staged, t.destination, t.search)),
            c.want);
        EXPECT_EQ(t.profile.rows(cache_state), before);
        EXPECT_TRUE(drain(changes).empty());
    }
}

TEST(TransferProjection, TargetAddsTheDestinationRowOnceWithTheSourcesMarks) {
    Transfer t(S::verified);
    const std::string blob =
        "SELECT refcount FROM blobs WHERE hex(hash)='" + t.staged.fingerprint.hex() + "' COLLATE NOCASE";
    EXPECT_EQ(t.profile.rows(blob), "2");  // the source row's and the staged item's
    auto changes = t.store().subscribe_changes();
    auto first = project_transfer_target(t.store(), id(job), 0, t.staged, t.destination, t.search);
    ASSERT_TRUE(first) << first.error().diagnostic();
    EXPECT_EQ(t.profile.rows(blob), "3");
    const std::string row =
        "SELECT folder_id,remote_id,remote_rev,body_cached,length(blob_hash),blob_hash=fingerprint,"
        "importance,followup_due,followup_done,os_index_state,(SELECT group_concat(category_id) "
        "FROM (SELECT category_id FROM message_categories WHERE message_id=m.id ORDER BY 1)) "
        "FROM messages m WHERE id=" +
        std::to_string(first->value());
    EXPECT_EQ(t.profile.rows(row), "20|M-1|NULL|1|32|1|1|1700000000|0|stale|1,2");
    EXPECT_EQ(t.profile.rows("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'projected'"),
              std::to_string(first->value()));
    EXPECT_EQ(
        drain(changes),
        (std::vector<StoreChange>{{id(20), {*first}, id(2), ChangeAction::Stored, ChangeArea::Messages}}));

    // Again: the same row, nothing added, the new reference given back.
    auto second = project_transfer_target(t.store(), id(job), 0, t.staged, t.destination, t.search);
    ASSERT_TRUE(second) << second.error().diagnostic();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(t.profile.rows(blob), "3");
    EXPECT_EQ(t.profile.rows("SELECT count(*) FROM messages"), "2");
    EXPECT_EQ(t.profile.rows("SELECT count(*) FROM message_categories"), "2");
    EXPECT_EQ(t.profile.rows("SELECT count(*) FROM message_folders"), "0");
}

TEST(TransferProjection, CleanupRefusesUntilTheSourceIsDeletedAndChecksItsIdentity) {
    const struct {
        const char* name;
        S step;
        std::string sql;
        std::string want;
    } cases[] = {
        {"verified item", S::verified, "", "Conflict(\"Source cleanup has not been confirmed\")"},
        {"done item", S::done, "", "Conflict(\"Source cleanup has not been confirmed\")"},
        {"failed item", S::source_deleted, "UPDATE job_items SET state='failed',reason='source_deleted'",
         "Conflict(\"Source cleanup has not been confirmed\")"},
        {"no receipt", S::source_deleted, "UPDATE job_items SET target_remote_id=NULL",
         "Invalid(\"Missing destination receipt\")"},
        {"no target folder", S::source_deleted,
         "UPDATE jobs SET target_json=json_set(target_json,'$.folder_ids',json('[]'))",
         "Invalid(\"Missing target folder\")"},
        {"source with another remote id", S::source_deleted, "UPDATE messages SET remote_id='src-9'",
         "Conflict(\"Source identity changed before cleanup\")"},
        {"source with other content", S::source_deleted,
         "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(" + testing::digest_literal(8) +
             ",1,1,1,0);UPDATE messages SET blob_hash=" + testing::digest_literal(8),
         "Conflict(\"Source identity changed before cleanup\")"},
        {"source without its search texts", S::source_deleted,
         "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.index',json('null'))",
         "Invalid(\"Missing source search index\")"},
        {"a sidecar that does not read", S::source_deleted,
         "UPDATE messages SET sidecar_json='{\"index\":5}'", "Json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t(c.step);
        if (!c.sql.empty()) t.profile.exec(c.sql);
        const std::string before = t.profile.rows(cache_state);
        auto changes = t.store().subscribe_changes();
        EXPECT_EQ(outcome(project_transfer_cleanup(t.store(), id(job), 0)), c.want);
        EXPECT_EQ(t.profile.rows(cache_state), before);
        EXPECT_TRUE(drain(changes).empty());
    }
}

TEST(TransferProjection, CleanupRemovesTheSourceRowWithItsEntryReferenceAndThread) {
    Transfer t(S::source_deleted);
    auto changes = t.store().subscribe_changes();
    EXPECT_EQ(outcome(project_transfer_cleanup(t.store(), id(job), 0)), "ok");
    EXPECT_EQ(t.profile.rows("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(t.profile.rows("SELECT count(*) FROM threads"), "0");
    EXPECT_EQ(t.profile.rows("SELECT count(*) FROM messages_fts_map"), "0");
    EXPECT_EQ(t.profile.rows("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'body'"), "0");
    EXPECT_EQ(t.profile.rows("SELECT refcount FROM blobs"), "1");  // the staged item's, until done
    EXPECT_EQ(drain(changes),
              (std::vector<StoreChange>{
                  {std::nullopt, {t.message}, id(1), ChangeAction::Removed, ChangeArea::Messages}}));
    // The row is gone: a second cleanup has nothing to do and says nothing.
    EXPECT_EQ(outcome(project_transfer_cleanup(t.store(), id(job), 0)), "ok");
    EXPECT_TRUE(drain(changes).empty());
}

TEST(TransferProjection, CleanupMovesTheRowWhenTheServerKeptItsIdentity) {
    // A move inside account 1 into "later" (folder 11) whose server kept the remote id.
    Transfer t(S::source_deleted, {id(1), "later", std::nullopt}, 11, "src-1");
    t.profile.exec("INSERT INTO message_folders(message_id,folder_id) VALUES(" +
                   std::to_string(t.message.value()) + ",10)");
    auto changes = t.store().subscribe_changes();
    EXPECT_EQ(outcome(project_transfer_cleanup(t.store(), id(job), 0)), "ok");
    EXPECT_EQ(t.profile.rows(
                  "SELECT folder_id,os_index_state,(SELECT count(*) FROM message_folders) FROM messages"),
              "11|stale|0");
    EXPECT_EQ(t.profile.rows("SELECT id,total_count FROM folders WHERE id IN(10,11) ORDER BY id"),
              "10|0\n11|1");
    EXPECT_EQ(drain(changes),
              (std::vector<StoreChange>{
                  {std::nullopt, {t.message}, id(1), ChangeAction::Changed, ChangeArea::Messages}}));
}

}  // namespace
}  // namespace quorvane::store::transfer_projection
