// Folder-tree deletion: the protection of single folders, and whole deletions against the scripted
// EWS server.
#include <quorvane/ews/folder_deletion.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using testing::EwsFolder;

// One folder element as FindFolder lists it.
xml::Node listed_folder(const std::string& inner) {
    const std::string body = "<m:Wrap xmlns:m=\"" + std::string(xml::MESSAGES_NS) + "\" xmlns:t=\"" +
                             std::string(xml::TYPES_NS) + "\">" + inner + "</m:Wrap>";
    auto envelope = xml::parse(testing::ews_envelope(body));
    EXPECT_TRUE(envelope.has_value());
    return envelope->child("Body")->child("Wrap")->children.front();
}

TEST(EwsFolderProtection, OnlyPlainDeletableMailFoldersAreFree) {
    auto transport = transport::EwsTransport::create("https://localhost/EWS/Exchange.asmx", "u", "p");
    ASSERT_TRUE(transport.has_value());
    const provider::Session session{
        .transport = *transport, .mailbox = "ann@example.com", .colour = "", .folders = {{"inbox", "in-id"}}};
    const std::string id = "<t:FolderId Id=\"f\"/>";
    const struct {
        std::string folder;
        std::string folder_id;
        bool protects;
    } cases[] = {
        {"<t:Folder>" + id + "<t:FolderClass>IPF.Note</t:FolderClass></t:Folder>", "f", false},
        {"<t:Folder>" + id + "</t:Folder>", "f", false},
        {"<t:Folder>" + id + "<t:FolderClass></t:FolderClass></t:Folder>", "f", false},
        {"<t:Folder>" + id + "<t:FolderClass>IPF.Note.Custom</t:FolderClass></t:Folder>", "f", true},
        {"<t:Folder>" + id + "<t:FolderClass>IPF.Appointment</t:FolderClass></t:Folder>", "f", true},
        {"<t:CalendarFolder>" + id + "</t:CalendarFolder>", "f", true},
        {"<t:SearchFolder>" + id + "</t:SearchFolder>", "f", true},
        {"<t:Folder>" + id + "<t:DistinguishedFolderId>inbox</t:DistinguishedFolderId></t:Folder>", "f",
         true},
        {"<t:Folder>" + id + "<t:DistinguishedFolderId></t:DistinguishedFolderId></t:Folder>", "f", false},
        {"<t:Folder>" + id + "<t:EffectiveRights><t:Delete>1</t:Delete></t:EffectiveRights></t:Folder>", "f",
         false},
        {"<t:Folder>" + id + "<t:EffectiveRights><t:Delete>true</t:Delete></t:EffectiveRights></t:Folder>",
         "f", false},
        {"<t:Folder>" + id + "<t:EffectiveRights><t:Delete>false</t:Delete></t:EffectiveRights></t:Folder>",
         "f", true},
        {"<t:Folder>" + id + "<t:EffectiveRights><t:Read>true</t:Read></t:EffectiveRights></t:Folder>", "f",
         false},
        {"<t:Folder>" + id + "</t:Folder>", "in-id", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_deletion::is_protected(session, listed_folder(c.folder), c.folder_id), c.protects)
            << c.folder << " as " << c.folder_id;
    }
}

TEST(EwsFolderProtection, DeleteFolderRequest) {
    auto soft = folders::delete_folder_request("a&b", false);
    ASSERT_TRUE(soft.has_value());
    EXPECT_NE(soft->find("<m:DeleteFolder DeleteType=\"MoveToDeletedItems\"><m:FolderIds><t:FolderId "
                         "Id=\"a&amp;b\"/></m:FolderIds></m:DeleteFolder>"),
              std::string::npos);
    auto hard = folders::delete_folder_request("x", true);
    ASSERT_TRUE(hard.has_value());
    EXPECT_NE(hard->find("DeleteType=\"HardDelete\""), std::string::npos);
    EXPECT_EQ(folders::delete_folder_request("", true).error(),
              ProviderError::invalid("EWS folder id is empty"));
}

class EwsFolderTreeTest : public EwsServerTest {
  protected:
    RemoteRef ref(std::string id) const {
        return RemoteRef{.account_id = account(), .remote_id = std::move(id), .remote_rev = {}};
    }
    void add(EwsFolder folder) {
        server_->script([&](testing::EwsScript& s) { s.folders.push_back(std::move(folder)); });
    }
    std::optional<EwsFolder> folder(std::string_view id) {
        std::optional<EwsFolder> found;
        server_->script([&](testing::EwsScript& s) {
            if (EwsFolder* f = s.folder(id)) found = *f;
        });
        return found;
    }
    std::vector<std::string> deletions() const { return signed_bodies("DeleteFolder"); }
};

TEST_F(EwsFolderTreeTest, FoldersGoToDeletedItemsAndFromThereForGood) {
    add(EwsFolder{.id = "plain", .parent = "root", .name = "Plain"});
    add(EwsFolder{.id = "child", .parent = "plain", .name = "Child"});
    add(EwsFolder{.id = "old", .parent = "AAMk-deleteditems", .name = "Old"});
    add(EwsFolder{.id = "older", .parent = "old", .name = "Older"});
    add(EwsFolder{.id = "oldest", .parent = "older", .name = "Oldest"});
    auto p = connected();

    ASSERT_TRUE(run(p->delete_folder(ref("plain"))).has_value());
    ASSERT_EQ(deletions().size(), 1U);
    EXPECT_NE(deletions()[0].find("DeleteType=\"MoveToDeletedItems\""), std::string::npos);
    EXPECT_EQ(folder("plain")->parent, "AAMk-deleteditems");

    // Already in Deleted Items: nothing to do.
    ASSERT_TRUE(run(p->delete_folder(ref("oldest"))).has_value());
    EXPECT_EQ(deletions().size(), 1U);

    ASSERT_TRUE(run(p->delete_folder_permanently(ref("old"))).has_value());
    ASSERT_EQ(deletions().size(), 2U);
    EXPECT_NE(deletions()[1].find("DeleteType=\"HardDelete\""), std::string::npos);
    EXPECT_FALSE(folder("old").has_value());
    EXPECT_FALSE(folder("oldest").has_value());
}

TEST_F(EwsFolderTreeTest, RefusalsSendNoDeletion) {
    add(EwsFolder{.id = "under-inbox", .parent = "AAMk-inbox", .name = "Projects"});
    add(EwsFolder{.id = "with-calendar", .parent = "root", .name = "Mixed"});
    add(EwsFolder{
        .id = "cal", .parent = "with-calendar", .name = "Dates", .folder_class = "IPF.Appointment"});
    add(EwsFolder{.id = "locked", .parent = "root", .name = "Locked", .delete_right = "false"});
    add(EwsFolder{.id = "custom", .parent = "root", .name = "Custom", .folder_class = "IPF.Note.Custom"});
    add(EwsFolder{.id = "orphan", .parent = "nowhere", .name = "Orphan"});
    auto p = connected();
    RemoteRef foreign = ref("under-inbox");
    foreign.account_id = *contracts::LocalId::from_row_id(3);
    const struct {
        RemoteRef folder;
        bool permanent;
        bool listed;  // whether the refusal comes after the folder listing
    } cases[] = {
        {ref("under-inbox"), true, true},
        {ref("with-calendar"), false, true},
        {ref("locked"), false, true},
        {ref("custom"), false, true},
        {ref("orphan"), false, true},
        {ref("AAMk-inbox"), false, false},
        {ref("AAMk-drafts"), true, false},
        {ref("AAMk-deleteditems"), true, false},
        {ref("AAMk-deleteditems"), false, false},
        {foreign, false, false},
        {ref(""), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.remote_id + (c.permanent ? " permanently" : ""));
        const std::size_t listings = server_->count("FindFolder");
        auto refused = run(c.permanent ? p->delete_folder_permanently(c.folder) : p->delete_folder(c.folder));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), ProviderError::auth(contracts::AuthKind::PermissionDenied));
        EXPECT_EQ(server_->count("FindFolder") > listings, c.listed);
    }
    EXPECT_TRUE(deletions().empty());
}

TEST_F(EwsFolderTreeTest, FolderAlreadyGoneIsSuccess) {
    add(EwsFolder{.id = "plain", .parent = "root", .name = "Plain"});
    auto p = connected();
    ASSERT_TRUE(run(p->delete_folder(ref("never-listed"))).has_value());
    EXPECT_TRUE(deletions().empty());
    server_->queue("DeleteFolder", testing::ews_error("DeleteFolder", "ErrorFolderNotFound"));
    ASSERT_TRUE(run(p->delete_folder(ref("plain"))).has_value());
    EXPECT_EQ(deletions().size(), 1U);
    server_->queue("DeleteFolder", testing::ews_error("DeleteFolder", "ErrorAccessDenied"));
    EXPECT_EQ(run(p->delete_folder(ref("plain"))).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));
}

TEST_F(EwsFolderTreeTest, TheWayUpIsBounded) {
    // A chain of folders below the root: "c1" directly below it, each next one below the last.
    const auto chain = [this](int length) {
        server_ = testing::FakeEwsServer::start();
        for (int i = 1; i <= length; ++i)
            add(EwsFolder{.id = "c" + std::to_string(i),
                          .parent = i == 1 ? std::string("root") : "c" + std::to_string(i - 1),
                          .name = "Level " + std::to_string(i)});
    };
    chain(static_cast<int>(folder_deletion::max_ancestors));
    auto p = connected();
    ASSERT_TRUE(run(p->delete_folder(ref("c256"))).has_value());
    EXPECT_EQ(deletions().size(), 1U);

    chain(static_cast<int>(folder_deletion::max_ancestors) + 1);
    auto q = connected();
    EXPECT_EQ(run(q->delete_folder(ref("c257"))).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));
    EXPECT_TRUE(deletions().empty());
}

}  // namespace
}  // namespace quorvane::ews
