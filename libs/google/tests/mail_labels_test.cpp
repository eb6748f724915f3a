#include "gmail_fixture.hpp"

#include "quorvane/google/labels.hpp"

#include <gtest/gtest.h>

namespace quorvane::google {
namespace {

using contracts::FolderRole;
using json::Value;
using quorvane::testing::GmailScript;

Value label(std::string id, std::string name, std::string type) {
    return Value(
        Value::Object{{"id", Value(std::move(id))}, {"name", Value(std::move(name))}, {"type", Value(type)}});
}

class GmailLabelsTest : public testing::GmailTest {
  protected:
    contracts::Async<std::vector<contracts::RemoteFolder>> folders() {
        co_return co_await provider_->list_folders();
    }
    contracts::Async<contracts::RemoteFolder> create(std::optional<contracts::RemoteRef> parent,
                                                     std::string name) {
        co_return co_await provider_->create_folder(std::move(parent), std::move(name));
    }
    contracts::Async<void> rename(contracts::RemoteRef folder, std::string name) {
        co_return co_await provider_->rename_folder(std::move(folder), std::move(name));
    }
    contracts::Async<void> remove(contracts::RemoteRef folder) {
        co_return co_await provider_->delete_folder(std::move(folder));
    }
    contracts::Async<std::vector<std::string>> ids(std::vector<std::string> names, bool create) {
        co_return co_await provider_->label_ids(std::move(names), create);
    }
    contracts::Async<LabelNames> names() { co_return co_await provider_->label_names(); }
};

TEST_F(GmailLabelsTest, VisibleLabelsBecomeFoldersAndAllMailComesLast) {
    server_->script([](GmailScript& s) {
        s.labels = {label("UNREAD", "UNREAD", "system"),
                    label("CATEGORY_SOCIAL", "CATEGORY_SOCIAL", "system"),
                    label("INBOX", "INBOX", "system"),
                    label("Label_1", "Work", "user"),
                    label("SPAM", "SPAM", "system"),
                    label("STARRED", "STARRED", "system"),
                    label("Label_2", "Réunions/Équipe", "user")};
        s.labels[3].as_object()->insert_or_assign("messagesTotal", Value(5000000000ULL));
        s.labels[3].as_object()->insert_or_assign("messagesUnread", Value(-3));
        s.labels[2].as_object()->insert_or_assign("messagesTotal", Value(12));
        s.labels[2].as_object()->insert_or_assign("messagesUnread", Value(2));
    });
    const auto listed = run(folders());
    ASSERT_TRUE(listed) << listed.error().message();
    struct Expected {
        std::string id;
        std::string name;
        std::optional<FolderRole> role;
        contracts::FolderCounts counts;
    };
    const std::vector<Expected> expected{
        {"INBOX", "Inbox", FolderRole::Inbox, {12, 2}},
        {"Label_1", "Work", std::nullopt, {4294967295U, 0}},
        {"SPAM", "Junk", FolderRole::Junk, {0, 0}},
        {"STARRED", "Starred", FolderRole::Flagged, {0, 0}},
        {"Label_2", "Réunions/Équipe", std::nullopt, {0, 0}},
        {"quorvane:all", "All Mail", FolderRole::All, {0, 0}},
    };
    ASSERT_EQ(listed->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& folder = (*listed)[i];
        EXPECT_EQ(folder.remote, ref(expected[i].id)) << i;
        EXPECT_EQ(folder.name, expected[i].name) << i;
        EXPECT_EQ(folder.full_path, expected[i].name) << i;
        EXPECT_EQ(folder.role, expected[i].role) << i;
        EXPECT_EQ(folder.counts, expected[i].counts) << i;
        EXPECT_EQ(folder.parent, std::nullopt) << i;
        EXPECT_TRUE(folder.is_subscribed) << i;
    }
    const auto map = run(names());
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at("Label_1"), "Work");
    EXPECT_EQ(map->at("CATEGORY_SOCIAL"), "CATEGORY_SOCIAL");
    EXPECT_EQ(map->size(), 7U);

    // A label without an id fails the listing and leaves the map as it was; an account without
    // labels still has All Mail.
    server_->script([](GmailScript& s) {
        s.labels = {label("Label_1", "Work", "user"), Value(Value::Object{})};
    });
    EXPECT_EQ(run(folders()), std::unexpected(ProviderError::invalid("Incomplete Google response")));
    EXPECT_EQ(run(names())->size(), 7U);
    server_->script([](GmailScript& s) { s.labels.clear(); });
    const auto bare = run(folders());
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->size(), 1U);
    EXPECT_EQ(bare->front().role, FolderRole::All);
    server_->script([](GmailScript& s) { s.labels = {label("Label_1", "", "user")}; });
    EXPECT_EQ(run(folders()), std::unexpected(ProviderError::invalid("Incomplete Google response")));
}

TEST_F(GmailLabelsTest, LabelNamesFollowTheRule) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases{
        {std::string(225, 'a'), true},
        {std::string(226, 'a'), false},
        {"   ", false},
        {"", false},
        {"a\tb", false},
        {"a\u0085b", false},
        {"a\x7f", false},
        {"\xff", false},
        {"Work/Reports", true},
        {" Reizen 2024 ", true},
        {"Ünïcödé", true},
    };
    for (const auto& c : cases) {
        const auto checked = valid_name(c.name);
        EXPECT_EQ(checked.has_value(), c.valid) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error(), ProviderError::invalid("Enter a Gmail label name of 1 to 225 bytes"));
        }
    }
    EXPECT_EQ(run(create(std::nullopt, "a\tb")),
              std::unexpected(ProviderError::invalid("Enter a Gmail label name of 1 to 225 bytes")));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(GmailLabelsTest, CreateNestsUnderAUserLabelOnce) {
    std::string work;
    server_->script([&](GmailScript& s) { work = s.add_user_label("Work"); });
    const auto created = run(create(ref(work), "Reports"));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->name, "Work/Reports");
    EXPECT_EQ(created->role, std::nullopt);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"GET labels/" + work + "?", "GET labels?", "POST labels?"}));
    EXPECT_EQ(requests[2].body, R"({"name":"Work/Reports"})");

    // The same name again: the existing label, and nothing created.
    const auto again = run(create(ref(work), "Reports"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->remote, created->remote);
    EXPECT_EQ(server_->requests().size(), 5U);

    // The whole path is bounded too.
    EXPECT_EQ(run(create(ref(work), std::string(221, 'x'))),
              std::unexpected(ProviderError::invalid("Enter a Gmail label name of 1 to 225 bytes")));
}

TEST_F(GmailLabelsTest, AllMailAndSystemLabelsCannotChange) {
    EXPECT_EQ(run(create(ref("quorvane:all"), "x")),
              std::unexpected(ProviderError::unsupported("Changing the All Mail folder")));
    EXPECT_EQ(run(rename(ref("quorvane:all"), "x")),
              std::unexpected(ProviderError::unsupported("Changing the All Mail folder")));
    EXPECT_EQ(run(remove(ref("quorvane:all"))),
              std::unexpected(ProviderError::unsupported("Changing the All Mail folder")));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(run(create(ref("INBOX"), "x")),
              std::unexpected(ProviderError::unsupported("Changing a Gmail system folder")));
    EXPECT_EQ(targets(), std::vector<std::string>{"GET labels/INBOX?"});
    EXPECT_EQ(run(remove(foreign("Label_1"))),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_EQ(run(remove(ref(std::string(4097, 'L')))),
              std::unexpected(ProviderError::invalid("Invalid Google resource reference")));
    EXPECT_EQ(server_->requests().size(), 1U);
}

TEST_F(GmailLabelsTest, RenameAndDeleteChangeUserLabels) {
    std::string nested;
    server_->script([&](GmailScript& s) { nested = s.add_user_label("Work/Reports"); });
    ASSERT_TRUE(run(rename(ref(nested), "Archive 2024")));
    EXPECT_EQ(server_->requests().back().method, "PATCH");
    EXPECT_EQ(server_->requests().back().body, R"({"name":"Archive 2024"})");

    ASSERT_TRUE(run(remove(ref(nested))));
    EXPECT_EQ(server_->requests().back().method, "DELETE");
    const auto before = server_->requests().size();
    // Gone already: deleted without a DELETE; a rename fails.
    EXPECT_TRUE(run(remove(ref(nested))));
    EXPECT_EQ(server_->requests().size(), before + 1);
    EXPECT_EQ(run(rename(ref(nested), "x")), std::unexpected(ProviderError::not_found()));
}

TEST_F(GmailLabelsTest, LabelIdsResolveUserLabelsOnly) {
    std::string work;
    std::string project;
    server_->script([&](GmailScript& s) {
        work = s.add_user_label("Work");
        project = s.add_user_label("Project");
    });
    EXPECT_EQ(run(ids(std::vector<std::string>(101, "Work"), false)),
              std::unexpected(ProviderError::invalid("Too many Gmail labels")));
    EXPECT_TRUE(server_->requests().empty());

    EXPECT_EQ(run(ids({"Work", "Missing", project, "INBOX"}, false)),
              (std::vector<std::string>{work, project}));
    EXPECT_EQ(server_->requests().size(), 1U);

    const auto created = run(ids({"Work", "Nieuw"}, true));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->size(), 2U);
    EXPECT_EQ((*created)[0], work);
    EXPECT_EQ(server_->requests().back().body,
              R"({"labelListVisibility":"labelShow","messageListVisibility":"show","name":"Nieuw"})");
    EXPECT_EQ(run(ids({"\t"}, true)),
              std::unexpected(ProviderError::invalid("Enter a Gmail label name of 1 to 225 bytes")));
}

}  // namespace
}  // namespace quorvane::google
