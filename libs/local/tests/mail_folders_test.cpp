#include "local_fixture.hpp"

#include <quorvane/local/delta.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::local {
namespace {

using contracts::FolderRole;
using testing::LocalFolders;
using testing::outcome;

std::vector<std::string> remote_ids(const std::vector<contracts::RemoteEnvelope>& envelopes) {
    std::vector<std::string> out;
    for (const auto& e : envelopes)
        out.push_back(e.remote.remote_id);
    return out;
}

TEST_F(LocalFolders, ANewAccountListsItsSixFoldersInRoleOrder) {
    auto folders = run(provider_->list_folders());
    ASSERT_TRUE(folders) << folders.error().message();
    const std::vector<std::tuple<std::string, std::string, FolderRole>> expected{
        {"Inbox", "inbox", FolderRole::Inbox},       {"Drafts", "drafts", FolderRole::Drafts},
        {"Sent", "sent", FolderRole::Sent},          {"Trash", "trash", FolderRole::Trash},
        {"Archive", "archive", FolderRole::Archive}, {"Outbox", "outbox", FolderRole::Outbox}};
    ASSERT_EQ(folders->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, remote_id, role] = expected[i];
        EXPECT_EQ((*folders)[i].name, name);
        EXPECT_EQ((*folders)[i].full_path, name);
        EXPECT_EQ((*folders)[i].remote, ref(remote_id));
        EXPECT_EQ((*folders)[i].role, role);
        EXPECT_EQ((*folders)[i].parent, std::nullopt);
    }
}

TEST_F(LocalFolders, AFolderMadeUnderAParentNamesTheParentsStoredReference) {
    auto parent_given = ref("archive");
    parent_given.remote_rev = "ignored";
    auto created = run(provider_->create_folder(parent_given, "2024"));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->parent, ref("archive"));
    EXPECT_EQ(created->full_path, "Archive/2024");
    EXPECT_EQ(created->remote.remote_id, rows("SELECT id FROM folders WHERE full_path='Archive/2024'"));

    EXPECT_TRUE(run(provider_->rename_folder(created->remote, "2025")));
    EXPECT_EQ(rows("SELECT full_path FROM folders WHERE id=" + created->remote.remote_id), "Archive/2025");
    EXPECT_TRUE(run(provider_->delete_folder(created->remote)));
    EXPECT_EQ(rows("SELECT count(*) FROM folders"), "6");
}

TEST_F(LocalFolders, FolderEditsAreRefusedAsTheStoreRefusesThem) {
    const auto before = rows("SELECT id,name,full_path FROM folders ORDER BY id");
    const struct {
        const char* name;
        std::string result;
        std::string expected;
    } cases[] = {
        {"parent of another account", outcome(run(provider_->create_folder(foreign("inbox"), "x"))),
         "Permission denied"},
        {"unknown parent", outcome(run(provider_->create_folder(ref("nowhere"), "x"))), "Item not found"},
        {"name with a separator", outcome(run(provider_->create_folder(std::nullopt, "a/b"))),
         "Invalid data or provider response: Folder name is empty or contains a separator"},
        {"taken path", outcome(run(provider_->create_folder(std::nullopt, "Inbox"))),
         "Item changed or conflicts with existing data"},
        {"role folder renamed", outcome(run(provider_->rename_folder(ref("inbox"), "In"))),
         "Item changed or conflicts with existing data"},
        {"role folder deleted", outcome(run(provider_->delete_folder(ref("trash")))),
         "Item changed or conflicts with existing data"},
        {"rename of another account", outcome(run(provider_->rename_folder(foreign("x"), "y"))),
         "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    EXPECT_EQ(rows("SELECT id,name,full_path FROM folders ORDER BY id"), before);
}

TEST_F(LocalFolders, SynchronisationReportsAddedChangedAndRemovedMessagesByToken) {
    const auto first = import("inbox", 1, 1'700'000'100);
    const auto second = import("inbox", 2, 1'700'000'300);
    const auto third = import("inbox", 3, 1'700'000'200);

    auto initial = run(provider_->sync_folder(ref("inbox"), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(initial) << initial.error().message();
    EXPECT_EQ(remote_ids(initial->envelopes),
              (std::vector{second.remote_id, third.remote_id, first.remote_id}));  // newest first
    EXPECT_TRUE(initial->flag_updates.empty());
    EXPECT_TRUE(initial->removed.empty());
    EXPECT_EQ(initial->checkpoint.size(), 64U);
    EXPECT_EQ(initial->envelopes[0].folder, ref("inbox"));
    EXPECT_EQ(initial->envelopes[0].subject, "Note 2");

    // Nothing changed: empty lists, the same token, and a window that changes nothing.
    auto same =
        run(provider_->sync_folder(ref("inbox"), initial->checkpoint, contracts::SyncWindow::Days{3}));
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(*same, (contracts::MailSyncBatch{.checkpoint = initial->checkpoint}));

    ASSERT_TRUE(run(provider_->set_flags({third}, contracts::FlagsPatch{.seen = true})));
    ASSERT_TRUE(run(provider_->move_messages({first}, ref("archive"))));
    auto later = run(provider_->sync_folder(ref("inbox"), initial->checkpoint, contracts::SyncWindow::All{}));
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_TRUE(later->envelopes.empty());
    ASSERT_EQ(later->flag_updates.size(), 1U);
    EXPECT_EQ(later->flag_updates[0].remote, third);
    EXPECT_TRUE(later->flag_updates[0].flags.seen);
    EXPECT_EQ(later->removed, std::vector{first.remote_id});
    EXPECT_NE(later->checkpoint, initial->checkpoint);

    // The moved message appears in its new folder's synchronisation.
    auto archive = run(provider_->sync_folder(ref("archive"), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(archive) << archive.error().message();
    EXPECT_EQ(remote_ids(archive->envelopes), std::vector{first.remote_id});
}

TEST_F(LocalFolders, OnlyTheTwoNewestTokensOfAFolderStayUsable) {
    const auto message = import("inbox", 1);
    std::vector<std::string> tokens;
    for (bool seen : {false, true, false}) {
        ASSERT_TRUE(run(provider_->set_flags({message}, contracts::FlagsPatch{.seen = seen})));
        auto synced = run(provider_->sync_folder(ref("inbox"), std::nullopt, contracts::SyncWindow::All{}));
        ASSERT_TRUE(synced) << synced.error().message();
        tokens.push_back(synced->checkpoint);
    }
    // The first and third snapshots are equal, so they share a token: two distinct tokens remain.
    EXPECT_EQ(tokens[0], tokens[2]);
    ASSERT_TRUE(run(provider_->set_flags({message}, contracts::FlagsPatch{.flagged = true})));
    auto fourth = run(provider_->sync_folder(ref("inbox"), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(fourth);

    const auto settings = rows("SELECT count(*) FROM settings WHERE key LIKE 'local-mail-%'");
    EXPECT_EQ(outcome(run(provider_->sync_folder(ref("inbox"), tokens[1], contracts::SyncWindow::All{}))),
              "Item changed or conflicts with existing data");
    EXPECT_EQ(rows("SELECT count(*) FROM settings WHERE key LIKE 'local-mail-%'"), settings);
    EXPECT_EQ(settings, "3");
    EXPECT_TRUE(run(provider_->sync_folder(ref("inbox"), tokens[2], contracts::SyncWindow::All{})));

    // A token of another folder is unknown here; empty folders share a token under their own prefix.
    auto drafts = run(provider_->sync_folder(ref("drafts"), std::nullopt, contracts::SyncWindow::All{}));
    auto sent = run(provider_->sync_folder(ref("sent"), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(drafts && sent);
    EXPECT_EQ(drafts->checkpoint, sent->checkpoint);
    EXPECT_EQ(
        outcome(run(provider_->sync_folder(ref("inbox"), drafts->checkpoint, contracts::SyncWindow::All{}))),
        "Item changed or conflicts with existing data");
}

TEST_F(LocalFolders, ForeignOrUnknownFoldersTouchNoToken) {
    EXPECT_EQ(
        outcome(run(provider_->sync_folder(foreign("inbox"), std::nullopt, contracts::SyncWindow::All{}))),
        "Permission denied");
    EXPECT_EQ(outcome(run(provider_->sync_folder(ref("gone"), std::nullopt, contracts::SyncWindow::All{}))),
              "Item not found");
    EXPECT_EQ(rows("SELECT count(*) FROM settings WHERE key LIKE 'local-%'"), "0");
}

TEST_F(LocalFolders, EnvelopesAreFetchedFromTheFolderNamedOnly) {
    const auto inbox = import("inbox", 1);
    const auto archived = import("archive", 2);
    auto given = ref("inbox");
    given.remote_rev = "r1";
    auto fetched =
        run(provider_->fetch_envelopes(given, {inbox.remote_id, archived.remote_id, "999", inbox.remote_id}));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(remote_ids(*fetched), (std::vector{inbox.remote_id, inbox.remote_id}));
    EXPECT_EQ((*fetched)[0].folder, given);  // the caller's reference, revision included
    EXPECT_EQ((*fetched)[0].thread_id, rows("SELECT thread_id FROM messages WHERE id=" + inbox.remote_id));

    EXPECT_EQ(outcome(run(provider_->fetch_envelopes(ref("gone"), {}))), "Item not found");
}

TEST_F(LocalFolders, TheMigrationInventoryPagesByIdAndGoesOnAfterChanges) {
    std::vector<std::string> imported;
    for (int n = 0; n < 405; ++n)
        imported.push_back(import("inbox", n).remote_id);

    std::vector<std::string> listed;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        auto page = run(provider_->migration_page(ref("inbox"), cursor));
        ASSERT_TRUE(page) << page.error().message();
        for (const auto& entry : page->entries)
            listed.push_back(entry.remote_id);
        if (pages == 0) {
            // A message removed from the part not listed yet, and one added: neither makes the
            // listing repeat or skip the others.
            ASSERT_TRUE(run(provider_->delete_messages({ref(imported[300])}, true)));
            imported.erase(imported.begin() + 300);
            imported.push_back(import("inbox", 1000).remote_id);
        }
        cursor = page->next;
        ++pages;
    } while (cursor);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(listed, imported);
    EXPECT_EQ(outcome(run(provider_->migration_page(ref("inbox"), std::string("x")))),
              "Invalid data or provider response: Invalid Local Folders migration cursor");
}

}  // namespace
}  // namespace quorvane::local
