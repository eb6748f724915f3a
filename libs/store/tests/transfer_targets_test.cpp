#include <quorvane/store/transfer_targets.hpp>

#include <gtest/gtest.h>

#include "statements_fixture.hpp"

#include <string>

namespace quorvane::store::transfer_projection {
namespace {

using testing::digest;
using testing::digest_literal;
using testing::drain;
using testing::id;
using testing::ProfileStore;

constexpr std::string_view old_index =
    R"({"received_at":null,"index":{"subject":"old","from_text":"","to_text":"","body":"","attachment_names":""}})";

// Account 1 with folders 10 (destination) and 11, job 80, categories 1 and 2, blob 9 (the projected
// content) and blob 8 (other content).
void seed(const ProfileStore& profile) {
    profile.add_account(1, "imap");
    profile.add_blob(9, 1);
    profile.add_blob(8, 1);
    profile.exec(
        "INSERT INTO folders(id,account_id,name,full_path,remote_id) VALUES(10,1,'Inbox','Inbox','in'),"
        "(11,1,'Archive','Archive','ar');"
        "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES"
        " (80,'\"MoveMessages\"','{}','{}','running',0,0),(81,'\"MoveMessages\"','{}','{}','running',0,0);"
        "INSERT INTO categories(id,name,colour) VALUES(1,'Red','#f00'),(2,'Blue','#00f');");
}

// An existing destination row 500 with server id "dest".
void add_destination(const ProfileStore& profile, std::int64_t folder, std::string blob, std::string sidecar,
                     std::string job = "NULL", std::string extra = "") {
    // Foreign keys are off while it is written: a hash of another length than 32 bytes names no blob row.
    profile.exec(
        "PRAGMA foreign_keys=0;"
        "INSERT INTO messages(id,account_id,folder_id,remote_id,blob_hash,received_at,from_json,seen,"
        "sidecar_json,in_flight_job_id,importance,followup_due,followup_done) VALUES(500,1," +
        std::to_string(folder) + ",'dest'," + blob + ",0,'[]',0,'" + sidecar + "'," + job + ",0,NULL,NULL)" +
        extra + ";PRAGMA foreign_keys=1");
    profile.exec(
        "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) VALUES(500,'old','',"
        "'','','');INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(500,500)");
}

ProjectedTarget input() {
    return ProjectedTarget{.target = contracts::RemoteRef{id(1), "dest", "rev-2"},
                           .job_id = id(80),
                           .fingerprint = digest(9),
                           .folder_id = id(10),
                           .folder_account_id = id(1),
                           .search_document = {"new subject", "ann", "bob", "body", ""},
                           .revision = "rev-2",
                           .importance = contracts::Importance::High,
                           .categories = {id(2), id(7), id(1)},
                           .followup_due = 1700000000,
                           .followup_done = false};
}

// The mail-data module's insertion stands in here as a plain row with its search entry.
std::expected<contracts::LocalId, StoreError> insert_new_row(sqlite::Connection& connection) {
    auto done = connection.execute_batch(
        "INSERT INTO messages(id,account_id,folder_id,remote_id,blob_hash,received_at,from_json,body_cached,"
        "sidecar_json) VALUES(600,1,10,'dest'," +
        digest_literal(9) + ",0,'[]',1,'{}')");
    if (!done) return std::unexpected(StoreError(done.error()));
    return id(600);
}

std::expected<contracts::LocalId, StoreError> never_inserts(sqlite::Connection&) {
    ADD_FAILURE() << "an existing row must not be inserted again";
    return std::unexpected(StoreError::not_found());
}

std::string show(const std::expected<Projection, StoreError>& value) {
    if (!value) return "error: " + value.error().diagnostic();
    return std::to_string(value->message_id.value()) + (value->attached_mime ? " attached" : " kept");
}

constexpr std::string_view row_columns =
    "SELECT folder_id,length(blob_hash),length(fingerprint),body_cached,remote_rev,importance,followup_due,"
    "followup_done,os_index_state,(SELECT group_concat(category_id) FROM (SELECT category_id FROM "
    "message_categories WHERE message_id=m.id ORDER BY 1)),"
    "(SELECT group_concat(folder_id) FROM message_folders WHERE message_id=m.id) FROM messages m";

TEST(TransferTargets, ExistingRowsAreRefusedWhenAnotherOperationHoldsThem) {
    const struct {
        const char* name;
        std::string job;
        std::string sidecar;
        std::string blob;
        std::string want;
    } cases[] = {
        {"held by another job", "81", std::string(old_index), "NULL",
         "error: Conflict(\"Destination message has another active operation\")"},
        {"a draft", "NULL", R"({"received_at":null,"index":null,"draft":{"version":1,"revision":1}})", "NULL",
         "error: Conflict(\"Destination message has another active operation\")"},
        {"a pending submission", "NULL", R"({"received_at":null,"index":null,"submission":"4"})", "NULL",
         "error: Conflict(\"Destination message has another active operation\")"},
        {"other canonical MIME", "NULL", std::string(old_index), digest_literal(8),
         "error: Conflict(\"Destination canonical MIME cannot be overwritten\")"},
        {"canonical MIME of another length", "NULL", std::string(old_index), "X'0102'",
         "error: Conflict(\"Destination canonical MIME cannot be overwritten\")"},
        {"no canonical MIME and no stored search index", "NULL", R"({"received_at":null,"index":null})",
         "NULL", "error: Invalid(\"Missing destination search index\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileStore profile;
        seed(profile);
        add_destination(profile, 11, c.blob, c.sidecar, c.job);
        const std::string before = profile.rows(row_columns);
        auto changes = profile.store().subscribe_changes();
        EXPECT_EQ(show(write_projected_target(profile.store(), input(), never_inserts)), c.want);
        EXPECT_EQ(profile.rows(row_columns), before);
        EXPECT_TRUE(drain(changes).empty());
    }
}

TEST(TransferTargets, RowHeldByTheSameJobIsNotBusy) {
    ProfileStore profile;
    seed(profile);
    add_destination(profile, 10, digest_literal(9), std::string(old_index), "80");
    EXPECT_EQ(show(write_projected_target(profile.store(), input(), never_inserts)), "500 kept");
}

TEST(TransferTargets, ExistingRowWithoutMimeTakesTheBlobAndIsReindexed) {
    ProfileStore profile;
    seed(profile);
    add_destination(profile, 11, "NULL", std::string(old_index));
    auto changes = profile.store().subscribe_changes();
    EXPECT_EQ(show(write_projected_target(profile.store(), input(), never_inserts)), "500 attached");
    EXPECT_EQ(profile.rows(row_columns), "11|32|32|1|NULL|1|1700000000|0|stale|1,2|10");
    EXPECT_EQ(profile.rows("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'new'"), "500");
    EXPECT_EQ(profile.rows("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'old'"), "0");
    EXPECT_EQ(profile.rows("SELECT json_extract(sidecar_json,'$.index.subject') FROM messages"),
              "new subject");
    EXPECT_EQ(drain(changes), (std::vector<StoreChange>{StoreChange{.folder_id = id(10),
                                                                    .ids = {id(500)},
                                                                    .account_id = id(1),
                                                                    .action = ChangeAction::Stored,
                                                                    .area = ChangeArea::Messages}}));
    // Twice: the row already holds the content, so only the re-index marks change.
    EXPECT_EQ(show(write_projected_target(profile.store(), input(), never_inserts)), "500 kept");
    EXPECT_EQ(profile.rows(row_columns), "11|32|32|1|NULL|1|1700000000|0|stale|1,2|10");
    EXPECT_EQ(profile.rows("SELECT total_count FROM folders ORDER BY id"), "1\n1");
}

TEST(TransferTargets, DestinationKeepsItsFollowUpAndImportance) {
    ProfileStore profile;
    seed(profile);
    add_destination(profile, 10, digest_literal(9), std::string(old_index), "NULL",
                    ";UPDATE messages SET importance=-1,followup_due=5,followup_done=1");
    auto projected = input();
    projected.followup_due.reset();
    projected.categories.clear();
    EXPECT_EQ(show(write_projected_target(profile.store(), projected, never_inserts)), "500 kept");
    EXPECT_EQ(profile.rows(row_columns), "10|32|NULL|0|NULL|-1|5|1|stale|NULL|NULL");
}

TEST(TransferTargets, NewRowGetsTheEnvelopeRevision) {
    const struct {
        const char* name;
        std::optional<std::string> revision;
        contracts::Importance importance;
        std::string want;
    } cases[] = {
        {"with revision", "rev-2", contracts::Importance::Low,
         "10|32|NULL|1|rev-2|-1|1700000000|0|stale|1,2|NULL"},
        {"without revision", std::nullopt, contracts::Importance::Normal,
         "10|32|NULL|1|NULL|0|1700000000|0|stale|1,2|NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileStore profile;
        seed(profile);
        auto projected = input();
        projected.revision = c.revision;
        projected.importance = c.importance;
        EXPECT_EQ(show(write_projected_target(profile.store(), projected, insert_new_row)), "600 attached");
        EXPECT_EQ(profile.rows(row_columns), c.want);
    }
}

}  // namespace
}  // namespace quorvane::store::transfer_projection
