// The mail folder tree and the folder writes against the scripted EWS server.
#include <quorvane/ews/folders.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::ews {
namespace {

using contracts::FolderRole;
using contracts::ProviderError;
using contracts::RemoteFolder;
using testing::EwsFolder;

class EwsFoldersTest : public EwsServerTest {
  protected:
    static const RemoteFolder* named(const std::vector<RemoteFolder>& folders, std::string_view name) {
        const auto found =
            std::find_if(folders.begin(), folders.end(), [name](const auto& f) { return f.name == name; });
        return found == folders.end() ? nullptr : &*found;
    }
};

TEST_F(EwsFoldersTest, ListsMailFoldersWithPathsRolesAndCounts) {
    server_->script([](testing::EwsScript& s) {
        s.folders.push_back(EwsFolder{.id = "p", .parent = "AAMk-inbox", .name = "Projects"});
        s.folders.push_back(EwsFolder{.id = "p2", .parent = "p", .name = "2024", .folder_class = ""});
        s.folders.push_back(
            EwsFolder{.id = "sub", .parent = "p", .name = "Sub", .folder_class = "IPF.Note.Custom"});
        s.folders.push_back(
            EwsFolder{.id = "s", .parent = s.root_id, .name = "Search", .search_folder = true});
        s.folders.push_back(EwsFolder{.id = "under_cal", .parent = "AAMk-calendar", .name = "Odd"});
        s.distinguished("inbox")->items = {testing::EwsItem{.id = "a", .read = true},
                                           testing::EwsItem{.id = "b"}};
    });
    auto p = connected();
    auto folders = run(p->list_folders());
    ASSERT_TRUE(folders.has_value()) << folders.error().message();
    std::vector<std::string> names;
    for (const auto& f : *folders)
        names.push_back(f.name);
    // In the server's order, mail folders only (no class counts as mail; subclasses and search do not).
    EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Drafts", "Sent Items", "Deleted Items", "Junk Email",
                                               "Outbox", "Projects", "2024", "Odd"}));
    const RemoteFolder* inbox = named(*folders, "Inbox");
    EXPECT_EQ(inbox->role, FolderRole::Inbox);
    EXPECT_EQ(inbox->parent, std::nullopt);
    EXPECT_EQ(inbox->full_path, "Inbox");
    EXPECT_EQ(inbox->counts, (contracts::FolderCounts{.total = 2, .unread = 1}));
    EXPECT_EQ(inbox->remote, (contracts::RemoteRef{
                                 .account_id = account(), .remote_id = "AAMk-inbox", .remote_rev = "FCK1"}));
    EXPECT_TRUE(inbox->is_subscribed);
    EXPECT_EQ(named(*folders, "Deleted Items")->role, FolderRole::Trash);
    EXPECT_EQ(named(*folders, "Sent Items")->role, FolderRole::Sent);
    EXPECT_EQ(named(*folders, "Projects")->role, std::nullopt);
    EXPECT_EQ(named(*folders, "2024")->full_path, "Inbox/Projects/2024");
    EXPECT_EQ(named(*folders, "2024")->parent->remote_id, "p");
    // A mail folder below a calendar keeps the calendar as parent and first path segment.
    EXPECT_EQ(named(*folders, "Odd")->full_path, "Calendar/Odd");
    EXPECT_EQ(named(*folders, "Odd")->parent->remote_id, "AAMk-calendar");
}

TEST_F(EwsFoldersTest, CountsAreReadStrictly) {
    const auto answer = [](std::string_view total) {
        return testing::FakeReply{
            .body = testing::ews_envelope(
                "<m:FindFolderResponse "
                "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
                "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
                "<m:FindFolderResponseMessage "
                "ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
                "<m:RootFolder IncludesLastItemInRange=\"true\"><t:Folders><t:Folder><t:FolderId Id=\"f\"/>"
                "<t:DisplayName>F</t:DisplayName><t:TotalCount>" +
                std::string(total) +
                "</t:TotalCount></t:Folder></t:Folders></m:RootFolder></m:FindFolderResponseMessage>"
                "</m:ResponseMessages></m:FindFolderResponse>")};
    };
    const struct {
        const char* total;
        std::uint32_t want;
    } cases[] = {{"+12", 12}, {"-1", 0}, {"1x", 0}, {"4294967296", 0}, {"4294967295", 4294967295u}};
    auto p = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        server_->queue("FindFolder", answer(c.total));
        auto folders = run(p->list_folders());
        ASSERT_TRUE(folders.has_value());
        EXPECT_EQ(folders->front().counts.total, c.want);
        EXPECT_EQ(folders->front().remote.remote_rev, "");  // no ChangeKey: present and empty
    }
}

TEST_F(EwsFoldersTest, CyclesFailOnlyWhenAMailFolderLiesBelowThem) {
    auto p = connected();
    server_->script([](testing::EwsScript& s) {
        s.folders.push_back(EwsFolder{.id = "x", .parent = "y", .name = "X", .folder_class = "IPF.Task"});
        s.folders.push_back(EwsFolder{.id = "y", .parent = "x", .name = "Y", .folder_class = "IPF.Task"});
    });
    EXPECT_TRUE(run(p->list_folders()).has_value());
    server_->script(
        [](testing::EwsScript& s) { s.folders.push_back(EwsFolder{.id = "z", .parent = "y", .name = "Z"}); });
    EXPECT_EQ(run(p->list_folders()),
              std::unexpected(ProviderError::invalid("Cycle in EWS folder hierarchy")));
}

TEST_F(EwsFoldersTest, FolderListingPagesAreBounded) {
    server_->script([](testing::EwsScript& s) {
        for (int i = 0; i < 600; ++i)
            s.folders.push_back(
                EwsFolder{.id = "f" + std::to_string(i), .parent = s.root_id, .name = std::to_string(i)});
    });
    auto p = connected();
    auto folders = run(p->list_folders());
    ASSERT_TRUE(folders.has_value()) << folders.error().message();
    EXPECT_EQ(folders->size(), 606u);
    EXPECT_EQ(server_->count("FindFolder"), 3u);  // 256, 256, 97
}

TEST_F(EwsFoldersTest, CreatesAndRenames) {
    auto p = connected();
    const std::size_t before = server_->requests().size();
    EXPECT_EQ(run(p->create_folder(std::nullopt, "   ")),
              std::unexpected(ProviderError::invalid("Folder name is empty")));
    EXPECT_EQ(run(p->create_folder(contracts::RemoteRef{.account_id = *contracts::LocalId::from_row_id(9),
                                                        .remote_id = "AAMk-inbox"},
                                   "X")),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_EQ(run(p->create_folder(std::nullopt, "bad\x01name")),
              std::unexpected(ProviderError::invalid("Text contains characters Exchange cannot store")));
    EXPECT_EQ(server_->requests().size(), before);

    auto created = run(p->create_folder(std::nullopt, " Archive 2024 "));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(created->name, " Archive 2024 ");  // sent untrimmed
    EXPECT_EQ(created->parent, std::nullopt);
    auto child = run(p->create_folder(created->remote, "Q1"));
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->full_path, " Archive 2024 /Q1");

    // With the change key it was listed with: no listing first.
    const std::size_t finds = server_->count("FindFolder");
    ASSERT_TRUE(run(p->rename_folder(child->remote, "First quarter")).has_value());
    EXPECT_EQ(server_->count("FindFolder"), finds);
    // Without one: listed first, and the rename uses the current key.
    auto bare = child->remote;
    bare.remote_rev.reset();
    ASSERT_TRUE(run(p->rename_folder(bare, "Q1 again")).has_value());
    EXPECT_EQ(server_->count("FindFolder"), finds + 1);
    // The old key no longer matches on the server.
    EXPECT_EQ(run(p->rename_folder(child->remote, "Stale")), std::unexpected(ProviderError::conflict()));
    server_->script(
        [](testing::EwsScript& s) { EXPECT_EQ(s.folder(s.folders.back().id)->name, "Q1 again"); });
}

TEST(EwsFolderRequests, CreatedFolderAnswers) {
    const auto answer = [](std::string_view folders) {
        return testing::ews_envelope(
            "<m:CreateFolderResponse "
            "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
            "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
            "<m:CreateFolderResponseMessage "
            "ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
            "<m:Folders>" +
            std::string(folders) +
            "</m:Folders></m:CreateFolderResponseMessage></m:ResponseMessages></m:CreateFolderResponse>");
    };
    const struct {
        const char* name;
        std::string body;
        std::expected<folders::CreatedFolder, ProviderError> want;
    } cases[] = {
        {"one", answer("<t:Folder><t:FolderId Id=\"n\" ChangeKey=\"k\"/></t:Folder>"),
         folders::CreatedFolder{"n", "k"}},
        {"two",
         answer("<t:Folder><t:FolderId Id=\"a\"/></t:Folder><t:Folder><t:FolderId Id=\"b\"/></t:Folder>"),
         std::unexpected(ProviderError::invalid("Invalid EWS created folder id"))},
        {"none", answer(""), std::unexpected(ProviderError::invalid("EWS did not return the new folder id"))},
        {"failed", "<x/>",
         std::unexpected(ProviderError::invalid("EWS CreateFolderResponseMessage failed: missing response"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folders::parse_created_folder(c.body), c.want);
    }
    EXPECT_EQ(folders::create_folder_request(std::string(), "x"),
              std::unexpected(ProviderError::invalid("EWS parent folder id is empty")));
    EXPECT_EQ(folders::rename_folder_request("f", "", "x"),
              std::unexpected(ProviderError::invalid("EWS folder rename needs an id, revision, and name")));
}

}  // namespace
}  // namespace quorvane::ews
