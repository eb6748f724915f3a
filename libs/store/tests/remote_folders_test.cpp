#include <quorvane/store/remote_folders.hpp>

#include <quorvane/store/folders.hpp>

#include "mail_sync_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::show_changes;

class RemoteFolderList : public ::testing::Test, public testing::MailWorld {
  protected:
    // A chain of `depth` folders, each below the one before.
    [[nodiscard]] std::vector<contracts::RemoteFolder> chain(int depth) const {
        std::vector<contracts::RemoteFolder> folders;
        for (int i = 0; i < depth; ++i) {
            auto folder = server_folder("c" + std::to_string(i), std::nullopt);
            if (i > 0) folder.parent = ref("c" + std::to_string(i - 1));
            folders.push_back(folder);
        }
        return folders;
    }

    [[nodiscard]] std::string upsert(const std::vector<contracts::RemoteFolder>& folders) const {
        auto listed = remote::upsert_remote_folders(store_, account_, folders);
        return listed ? "ok" : listed.error().diagnostic();
    }
};

TEST_F(RemoteFolderList, RefusesABadListBeforeWritingAnything) {
    auto named = [&](std::string remote_id, std::string name) {
        auto folder = server_folder(std::move(remote_id), std::nullopt);
        folder.name = std::move(name);
        return folder;
    };
    auto below = [&](std::string remote_id, std::string parent) {
        auto folder = server_folder(std::move(remote_id), std::nullopt);
        folder.parent = ref(std::move(parent));
        return folder;
    };
    auto foreign = server_folder("x", std::nullopt);
    foreign.remote.account_id = id(99);
    auto foreign_parent = below("x", "INBOX");
    foreign_parent.parent->account_id = id(99);
    const std::string bad_ref = "Invalid(\"Remote reference crosses an account boundary or is invalid\")";
    const std::string bad_folder = "Invalid(\"Invalid or duplicate server folder\")";
    const std::string cyclic = "Invalid(\"Cyclic or overly deep server folders\")";
    const struct {
        const char* name;
        std::vector<contracts::RemoteFolder> folders;
        std::string want;
    } cases[] = {
        {"50,001 folders", std::vector<contracts::RemoteFolder>(50001, foreign),
         "Invalid(\"Too many server folders\")"},
        {"another account", {foreign}, bad_ref},
        {"empty remote id", {server_folder("", std::nullopt)}, bad_ref},
        {"4,097-byte remote id", {server_folder(std::string(4097, 'a'), std::nullopt)}, bad_ref},
        {"tab in remote id", {server_folder("a\tb", std::nullopt)}, bad_ref},
        {"U+0085 in remote id", {server_folder("a\xC2\x85", std::nullopt)}, bad_ref},
        {"parent of another account", {server_folder("INBOX", std::nullopt), foreign_parent}, bad_ref},
        {"empty name", {named("x", "")}, bad_folder},
        {"control character in name", {named("x", "a\x7f")}, bad_folder},
        {"same remote id twice",
         {server_folder("x", std::nullopt), server_folder("x", std::nullopt)},
         bad_folder},
        {"own parent", {below("x", "x")}, cyclic},
        {"each other's parent", {below("x", "y"), below("y", "x")}, cyclic},
        {"257 levels", chain(257), cyclic},
        {"parent not listed", {below("x", "nowhere")}, "Invalid(\"Server folder parent is missing\")"},
    };
    auto receiver = store_.subscribe_changes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upsert(c.folders), c.want);
    }
    EXPECT_EQ(query("SELECT group_concat(remote_id) FROM (SELECT remote_id FROM folders ORDER BY id)"),
              "INBOX,Archive,Work,outbox");
    EXPECT_TRUE(drain(receiver).empty());
}

TEST_F(RemoteFolderList, AcceptsTheLimitsThemselves) {
    EXPECT_EQ(upsert(chain(256)), "ok");
    EXPECT_EQ(upsert({server_folder(std::string(4096, 'a'), std::nullopt)}), "ok");
    auto slash = server_folder("s", std::nullopt);
    slash.name = "a/b";
    EXPECT_EQ(upsert({slash}), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM folders WHERE parent_id IS NOT NULL"), "255");
}

TEST_F(RemoteFolderList, ARenameOrMoveKeepsTheFolderItsTokenAndItsMessages) {
    exec("UPDATE folders SET sync_token='w1' WHERE remote_id='Work'");
    remote::FolderDelta delta;
    delta.envelopes = {envelope("m1", "Work", "Hi")};
    ASSERT_EQ(apply({entry(work_, "w1", "w2", delta)}), "ok");
    auto nested = server_folder("Work", std::nullopt);
    nested.parent = ref("Archive");
    nested.full_path = "Archive/Work";
    ASSERT_EQ(upsert({server_folder("INBOX", contracts::FolderRole::Inbox),
                      server_folder("Archive", contracts::FolderRole::Archive), nested}),
              "ok");
    auto receiver = store_.subscribe_changes();
    auto renamed = server_folder("Work", std::nullopt);
    renamed.name = "Projects";
    renamed.full_path = "Projects";
    auto listed =
        remote::upsert_remote_folders(store_, account_,
                                      {server_folder("INBOX", contracts::FolderRole::Inbox),
                                       server_folder("Archive", contracts::FolderRole::Archive), renamed});
    ASSERT_TRUE(listed) << listed.error().diagnostic();
    // Ordered by remote id: Archive, INBOX, Work.
    EXPECT_EQ(show_changes(drain(receiver)), "Folders/Changed[2,1,3]");
    EXPECT_EQ(
        query(
            "SELECT id,name,full_path,parent_id,sync_token,total_count FROM folders WHERE remote_id='Work'"),
        "3|Projects|Projects|NULL|w2|1");
    // The virtual Outbox is left out; roles first, then names.
    std::string names;
    for (const auto& folder : *listed)
        names += folder.name + ",";
    EXPECT_EQ(names, "INBOX,Archive,Projects,");
    EXPECT_EQ(messages(), "m1@Work 0");
}

TEST_F(RemoteFolderList, LocalFoldersAndUnknownAccountsAreRefused) {
    auto local = folders::ensure_local_account(store_, {});
    ASSERT_TRUE(local);
    auto folder = server_folder("x", std::nullopt);
    folder.remote.account_id = *local;
    auto refused = remote::upsert_remote_folders(store_, *local, {folder});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic(), "Invalid(\"Server sync cannot overwrite Local Folders\")");
    folder.remote.account_id = id(99);
    auto missing = remote::upsert_remote_folders(store_, id(99), {folder});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().diagnostic(), "NotFound");
}

}  // namespace
}  // namespace quorvane::store
