#include <quorvane/store/sync.hpp>

#include <quorvane/store/folders.hpp>

#include "mail_sync_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::show_changes;

class SyncQueries : public ::testing::Test, public testing::MailWorld {
  protected:
    [[nodiscard]] std::string memberships() const {
        auto listed = sync::sync_memberships(store_, account_);
        if (!listed) return listed.error().diagnostic();
        std::vector<std::string> out;
        for (const auto& m : *listed)
            out.push_back(m.folder_id.to_string() + ":" + m.remote_id + ":" + m.remote_rev.value_or("-") +
                          ":" + text::format_rfc3339(m.received_at));
        std::sort(out.begin(), out.end());
        std::string joined;
        for (const auto& line : out)
            joined += (joined.empty() ? "" : " ") + line;
        return joined;
    }

    void add_op(std::string kind, std::string state, std::string payload = "{}") const {
        exec("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(1,'\"" + kind +
             "\"','" + payload + "','" + state + "',0)");
    }
};

TEST_F(SyncQueries, MembershipsOfServerMessagesInRealFolders) {
    remote::FolderDelta delta;
    auto labelled = envelope("r1", "INBOX", "Hello");
    labelled.remote.remote_rev = "7";
    delta.envelopes = {labelled, envelope("r2", "INBOX", "Plans", 1)};
    ASSERT_EQ(apply({entry(inbox_, std::nullopt, "t1", delta)}), "ok");
    exec("INSERT INTO message_folders VALUES(1,2);INSERT INTO message_folders VALUES(2," +
         outbox_.to_string() +
         ");UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.received_at') WHERE id=2;"
         "INSERT INTO messages(id,account_id,folder_id,remote_id,received_at,from_json) VALUES(3,1," +
         outbox_.to_string() + ",'r3',0,'[]'),(4,1,1,NULL,0,'[]')");
    EXPECT_EQ(memberships(),
              "1:r1:7:2023-11-14T22:13:20.250Z 1:r2:-:2023-11-14T22:14:20Z 2:r1:7:2023-11-14T22:13:20.250Z");
}

TEST_F(SyncQueries, ScheduledSendsAndReadyWork) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto later = [&](std::int64_t seconds) {
        return "{\"not_before\":" + std::to_string(now + seconds) + "}";
    };
    EXPECT_EQ(sync::next_submission_at(store_, account_).value(), std::nullopt);
    add_op("Send", "pending", later(86400));
    EXPECT_EQ(sync::has_ready_outbound_work(store_, account_).value(), false);
    add_op("Send", "pending", later(3600));
    add_op("Send", "pending", later(-86400));
    add_op("Send", "inflight", later(60));
    EXPECT_EQ(sync::next_submission_at(store_, account_).value(), now + 3600);
    EXPECT_EQ(sync::has_ready_outbound_work(store_, account_).value(), true);

    EXPECT_EQ(sync::has_ready_transfer_work(store_, account_).value(), false);
    exec(
        "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
        "VALUES(1,'\"MoveMessages\"',"
        "'{\"account_id\":9}','{\"account_id\":\"1\"}','queued',0,0)");
    EXPECT_EQ(sync::has_ready_transfer_work(store_, account_).value(), true);
    exec("UPDATE jobs SET state='paused'");
    EXPECT_EQ(sync::has_ready_transfer_work(store_, account_).value(), false);
}

TEST_F(SyncQueries, PrunesEmptyUnlistedFoldersChildrenFirst) {
    // Work/A/B and Work/C below Work, Old holding a message, Kept below Old.
    auto below = [&](std::string name, std::string parent) {
        auto folder = server_folder(name, std::nullopt);
        folder.parent = ref(std::move(parent));
        return folder;
    };
    ASSERT_TRUE(remote::upsert_remote_folders(
        store_, account_,
        {server_folder("INBOX", contracts::FolderRole::Inbox), server_folder("Work", std::nullopt),
         server_folder("Old", std::nullopt), below("B", "A"), below("A", "Work"), below("C", "Work"),
         below("Kept", "Old")}));
    exec("UPDATE folders SET sync_token='o1' WHERE remote_id='Old'");
    remote::FolderDelta delta;
    delta.envelopes = {envelope("m1", "Old", "x")};
    ASSERT_EQ(apply({entry(id(std::stoll(query("SELECT id FROM folders WHERE remote_id='Old'"))), "o1", "o2",
                           delta)}),
              "ok");
    auto receiver = store_.subscribe_changes();
    ASSERT_TRUE(sync::prune_remote_folders(store_, account_, {"INBOX"}));
    const auto changes = drain(receiver);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].ids.size(), 6u);
    EXPECT_EQ(query("SELECT group_concat(remote_id) FROM (SELECT remote_id FROM folders ORDER BY remote_id)"),
              "INBOX,Old,outbox");
    ASSERT_TRUE(sync::prune_remote_folders(store_, account_, {"INBOX"}));
    EXPECT_TRUE(drain(receiver).empty());
}

TEST_F(SyncQueries, PruningWaitsForTheAccountsWorkAndRefusesLocalFolders) {
    exec(
        "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
        "VALUES(1,'\"CopyMessages\"',"
        "'{\"account_id\":1}','{\"account_id\":9}','paused',0,0)");
    ASSERT_TRUE(sync::prune_remote_folders(store_, account_, {}));
    EXPECT_EQ(query("SELECT count(*) FROM folders"), "4");
    auto local = folders::ensure_local_account(store_, {});
    ASSERT_TRUE(local);
    auto refused = sync::prune_remote_folders(store_, *local, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic(), "Invalid(\"Server sync cannot prune Local Folders\")");
    auto unknown = sync::prune_remote_folders(store_, id(99), {});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is<StoreError::Sql>());
}

}  // namespace
}  // namespace quorvane::store
