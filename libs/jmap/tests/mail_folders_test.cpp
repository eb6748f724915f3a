#include "mail_fixture.hpp"

namespace quorvane::jmap {
namespace {

using contracts::FolderRole;
using contracts::ProviderError;
using testing::JmapScript;

using MailFoldersFakeServer = MailFakeServer;

TEST_F(MailFoldersFakeServer, ListsMailboxesWithRolesPathsAndCounts) {
    server_->script([](JmapScript& s) {
        s.mailboxes.push_back(testing::mailbox_record("sub", "2024", std::nullopt, "work"));
        s.mailboxes.push_back(testing::mailbox_record("out", "Outbox", "outbox"));
    });
    add(message("a"), {"work"});
    add(message("b"), {"work", "inbox"}, "2024-01-02T00:00:00Z", {"$seen"});
    auto folders = run(provider_->list_folders());
    ASSERT_TRUE(folders) << detail(folders.error());
    ASSERT_EQ(folders->size(), 7u);
    EXPECT_EQ((*folders)[0].role, FolderRole::Inbox);
    EXPECT_EQ((*folders)[0].counts, (contracts::FolderCounts{1, 0}));
    EXPECT_EQ((*folders)[4].name, "Work");
    EXPECT_EQ((*folders)[4].counts, (contracts::FolderCounts{2, 1}));
    EXPECT_EQ((*folders)[5].full_path, "Work/2024");
    EXPECT_EQ((*folders)[5].parent, ref("work"));
    EXPECT_FALSE((*folders)[6].role) << "outbox has no role";
    EXPECT_EQ(calls()[calls().size() - 1].second, parse_json(R"({"accountId":"A1"})"));
}

TEST_F(MailFoldersFakeServer, ListingRefusesDuplicatesAndMalformedRecords) {
    struct Case {
        const char* name;
        std::function<void(JmapScript&)> change;
        std::string text;
    };
    const Case cases[] = {
        {"duplicate ids", [](JmapScript& s) { s.mailboxes.push_back(s.mailboxes[0]); },
         "Duplicate remote folders"},
        {"missing isSubscribed",
         [](JmapScript& s) {
             s.mailboxes[3] = parse_json(R"({"id":"x","name":"X","totalEmails":0,"unreadEmails":0})");
         },
         "JMAP returned malformed records at [3].isSubscribed"},
        {"missing parent",
         [](JmapScript& s) {
             s.mailboxes.push_back(testing::mailbox_record("c", "C", std::nullopt, "nowhere"));
         },
         "Remote folder parent is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value::Array saved;
        server_->script([&](JmapScript& s) {
            saved.assign(s.mailboxes.begin(), s.mailboxes.end());
            c.change(s);
        });
        auto folders = run(provider_->list_folders());
        ASSERT_FALSE(folders);
        EXPECT_EQ(detail(folders.error()), c.text);
        server_->script([&](JmapScript& s) { s.mailboxes.assign(saved.begin(), saved.end()); });
    }
}

TEST_F(MailFoldersFakeServer, RoleFolderIsTheFirstOfItsRole) {
    server_->script([](JmapScript& s) {
        s.mailboxes.insert(s.mailboxes.begin(), testing::mailbox_record("trash0", "Bin", "trash"));
    });
    auto connection = run(provider_->session());
    ASSERT_TRUE(connection);
    auto trash = run(provider_->role_folder(*connection, FolderRole::Trash));
    ASSERT_TRUE(trash) << detail(trash.error());
    EXPECT_EQ(trash->remote.remote_id, "trash0");
    server_->script([](JmapScript& s) { s.mailboxes.clear(); });
    auto missing = run(provider_->role_folder(*connection, FolderRole::Trash));
    ASSERT_FALSE(missing);
    EXPECT_EQ(detail(missing.error()), "The account is missing a required role folder");
    auto none = run(provider_->list_folders());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(MailFoldersFakeServer, CreatesRenamesAndDeletesFolders) {
    clear();
    auto top = run(provider_->create_folder(std::nullopt, "Projects"));
    ASSERT_TRUE(top) << detail(top.error());
    EXPECT_EQ(top->full_path, "Projects");
    EXPECT_TRUE(top->is_subscribed);
    auto sent = calls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second["create"],
              parse_json(R"({"qv":{"isSubscribed":true,"name":"Projects","parentId":null}})"));

    auto child = run(provider_->create_folder(top->remote, "2025"));
    ASSERT_TRUE(child) << detail(child.error());
    EXPECT_EQ(child->full_path, "Projects/2025");

    // The server refuses a second folder of the same name under one parent.
    auto twin = run(provider_->create_folder(top->remote, "2025"));
    ASSERT_FALSE(twin);
    EXPECT_EQ(detail(twin.error()), "Server refused the folder: invalidProperties");

    ASSERT_TRUE(run(provider_->rename_folder(child->remote, "2026")));
    auto renamed = run(provider_->list_folders());
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->back().full_path, "Projects/2026");
    // A role folder may be renamed; only deletion refuses it.
    ASSERT_TRUE(run(provider_->rename_folder(ref("inbox"), "In")));

    auto with_child = run(provider_->delete_folder(top->remote));
    ASSERT_FALSE(with_child);
    EXPECT_EQ(detail(with_child.error()), "Server refused the folder: mailboxHasChild");
    add(message("kept"), {child->remote.remote_id});
    clear();
    auto with_mail = run(provider_->delete_folder(child->remote));
    ASSERT_FALSE(with_mail);
    EXPECT_EQ(detail(with_mail.error()), "Server refused the folder: mailboxHasEmail");
    EXPECT_EQ(calls()[1].second["onDestroyRemoveEmails"], json::Value(false));

    auto role = run(provider_->delete_folder(ref("trash")));
    ASSERT_FALSE(role);
    EXPECT_EQ(detail(role.error()), "Role folders cannot be deleted");
    ASSERT_TRUE(run(provider_->delete_folder(ref("work"))));
    auto gone = run(provider_->delete_folder(ref("work")));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().get_if<ProviderError::NotFound>());
    auto renamed_gone = run(provider_->rename_folder(ref("work"), "W"));
    ASSERT_FALSE(renamed_gone);
    EXPECT_TRUE(renamed_gone.error().get_if<ProviderError::NotFound>());
}

TEST_F(MailFoldersFakeServer, FolderArgumentsAreCheckedBeforeAnyRequest) {
    clear();
    const contracts::RemoteRef foreign{*contracts::LocalId::from_row_id(99), "work", std::nullopt};
    auto blank = run(provider_->create_folder(std::nullopt, "   "));
    ASSERT_FALSE(blank);
    EXPECT_EQ(detail(blank.error()), "Enter a valid folder name of at most 255 bytes");
    auto other = run(provider_->create_folder(foreign, "X"));
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().get_if<ProviderError::Auth>());
    auto bad_id = run(provider_->rename_folder(ref(""), "X"));
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(detail(bad_id.error()), "Invalid remote item ID");
    EXPECT_TRUE(calls().empty());

    server_->script([](JmapScript& s) { s.read_only = true; });
    connect();
    clear();
    auto read_only = run(provider_->create_folder(std::nullopt, "X"));
    ASSERT_FALSE(read_only);
    EXPECT_EQ(detail(read_only.error()),
              ProviderError::auth(contracts::AuthKind::PermissionDenied).message());
    EXPECT_TRUE(calls().empty());
}

TEST_F(MailFoldersFakeServer, DeletingAFolderSomeoneElseDeletedCountsAsDone) {
    server_->script([](JmapScript& s) {
        s.method_faults["Mailbox/set"].push_back(
            {.method_responses = parse_json(
                 R"([["Mailbox/set",{"accountId":"A1","notDestroyed":{"work":{"type":"notFound"}}},"qv0"]])")});
    });
    EXPECT_TRUE(run(provider_->delete_folder(ref("work"))));
}

}  // namespace
}  // namespace quorvane::jmap
