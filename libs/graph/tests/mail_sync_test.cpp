// A desktop account's mail synchronisation over the delta query, the envelopes of given messages
// and where messages are now; and the envelope read from one message object.

#include "graph_fixture.hpp"

#include "quorvane/graph/cursor.hpp"
#include "quorvane/graph/mail.hpp"

namespace quorvane::graph {
namespace {

using contracts::RemoteEnvelope;
using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;

using GraphMailSync = GraphFakeServerTest;

std::vector<std::string> ids_of(const std::vector<RemoteEnvelope>& envelopes) {
    std::vector<std::string> out;
    for (const auto& e : envelopes)
        out.push_back(e.remote.remote_id);
    return out;
}

void three_messages(GraphScript& s) {
    s.add_folder("inbox-id", "Inbox", {}, "inbox");
    s.add_folder("other-id", "Other");
    for (const char* id : {"m3", "m1", "m2"})
        s.add_message("inbox-id", id, "x", GraphScript::message_properties(id));
}

TEST_F(GraphMailSync, FullListingThenChangesSinceTheCheckpoint) {
    server_->script([](GraphScript& s) {
        three_messages(s);
        s.page_size = 2;  // the round takes two pages, the second by a key-syntax link
    });
    auto first = run(desktop_->sync_folder(ref("inbox-id"), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ids_of(first->envelopes), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_TRUE(first->removed.empty());
    EXPECT_TRUE(first->flag_updates.empty());
    EXPECT_EQ(first->envelopes[0].folder, ref("inbox-id"));
    EXPECT_TRUE(first->envelopes[0].remote.remote_rev);
    auto checkpoint = read_cursor(first->checkpoint);
    ASSERT_TRUE(checkpoint);
    EXPECT_NE(checkpoint->url.find("mailfolders('inbox-id')/messages/delta?$deltatoken="), std::string::npos);
    const auto opening = requests_to("/v1.0/me/mailFolders/inbox-id/messages/delta");
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_EQ(opening[0].target.substr(0, opening[0].target.find("%2CconversationId")),
              "/v1.0/me/mailFolders/inbox-id/messages/delta?%24select=id%2CchangeKey%2CparentFolderId%"
              "2CinternetMessageId");
    EXPECT_NE(opening[0].target.find("hasAttachments&%24top=200"), std::string::npos);

    server_->script([](GraphScript& s) {
        s.change_message("m1", [](GraphScript::Message& m) { m.properties["isRead"] = json::Value(true); });
        s.delete_message("m2");
        s.add_message("inbox-id", "m4", "x", GraphScript::message_properties("m4"));
        s.move_message("m3", "other-id");
    });
    auto second =
        run(desktop_->sync_folder(ref("inbox-id"), first->checkpoint, contracts::SyncWindow::All{}));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(ids_of(second->envelopes), (std::vector<std::string>{"m1", "m4"}));
    EXPECT_TRUE(second->envelopes[0].flags.seen);
    EXPECT_EQ(second->removed, (std::vector<std::string>{"m2", "m3"}));

    // Nothing changed: nothing to report, and a checkpoint again.
    auto third =
        run(desktop_->sync_folder(ref("inbox-id"), second->checkpoint, contracts::SyncWindow::All{}));
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_TRUE(third->envelopes.empty());
    EXPECT_TRUE(third->removed.empty());

    // Graph forgot the round: the call fails and the caller starts afresh without a checkpoint.
    server_->script([](GraphScript& s) { s.delta_expired_before = s.clock + 1; });
    EXPECT_EQ(run(desktop_->sync_folder(ref("inbox-id"), third->checkpoint, contracts::SyncWindow::All{})),
              std::unexpected(ProviderError::conflict()));
    auto again = run(desktop_->sync_folder(ref("inbox-id"), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(again);
    EXPECT_EQ(ids_of(again->envelopes), (std::vector<std::string>{"m1", "m4"}));
}

TEST_F(GraphMailSync, EmptyFolderGivesACheckpoint) {
    server_->script([](GraphScript& s) { s.add_folder("inbox-id", "Inbox", {}, "inbox"); });
    auto first = run(desktop_->sync_folder(ref("inbox-id"), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->envelopes.empty());
    EXPECT_TRUE(first->removed.empty());
    EXPECT_TRUE(read_cursor(first->checkpoint));
}

TEST_F(GraphMailSync, TheLastReportOfAnIdWins) {
    server_->script([](GraphScript& s) { three_messages(s); });
    const std::string path = "/v1.0/me/mailFolders/inbox-id/messages/delta";
    const std::string link = server_->origin() + "/v1.0/me/mailfolders('inbox-id')/messages/delta";
    const auto message = [](std::string_view id) {
        return R"({"id":")" + std::string(id) +
               R"(","changeKey":"k","parentFolderId":"inbox-id","receivedDateTime":"2024-03-01T10:00:00Z",)"
               R"("isRead":false,"isDraft":false,"categories":[],"hasAttachments":false})";
    };
    const auto removed = [](std::string_view id) {
        return R"({"id":")" + std::string(id) + R"(","@removed":{"reason":"deleted"}})";
    };
    server_->http().queue_fault(
        path,
        FakeFault{.reply = FakeReply{.body = R"({"value":[)" + message("a") + "," + removed("b") +
                                             R"(],"@odata.nextLink":")" + link + R"(?$skiptoken=2"})"}});
    server_->http().queue_fault(
        "/v1.0/me/mailfolders('inbox-id')/messages/delta",
        FakeFault{.reply = FakeReply{.body = R"({"value":[)" + removed("a") + "," + message("b") +
                                             R"(],"@odata.deltaLink":")" + link + R"(?$deltatoken=9"})"}});
    auto batch = run(desktop_->sync_folder(ref("inbox-id"), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_EQ(ids_of(batch->envelopes), (std::vector<std::string>{"b"}));
    EXPECT_EQ(batch->removed, (std::vector<std::string>{"a"}));
}

TEST_F(GraphMailSync, MalformedRoundsAndForeignCheckpointsAreRefused) {
    server_->script([](GraphScript& s) { three_messages(s); });
    const std::string path = "/v1.0/me/mailFolders/inbox-id/messages/delta";
    const std::string link = server_->origin() + "/v1.0/me/mailfolders('inbox-id')/messages/delta";
    const struct {
        const char* name;
        std::string body;
        ProviderError error;
    } cases[] = {
        {"both links",
         R"({"value":[],"@odata.nextLink":")" + link + R"(?a=1","@odata.deltaLink":")" + link + R"(?b=1"})",
         invalid()},
        {"no link", R"({"value":[]})", invalid()},
        {"empty delta link", R"({"value":[],"@odata.deltaLink":""})", invalid()},
        {"next link repeats", R"({"value":[],"@odata.nextLink":")" + server_->origin() + path + R"(?x=1"})",
         invalid()},
        {"entry without id", R"({"value":[{"changeKey":"k"}],"@odata.deltaLink":")" + link + R"(?b=1"})",
         invalid()},
        {"message of another folder",
         R"({"value":[{"id":"a","parentFolderId":"other-id"}],"@odata.deltaLink":")" + link + R"(?b=1"})",
         ProviderError::conflict()},
        {"delta link elsewhere",
         R"({"value":[],"@odata.deltaLink":"https://graph.microsoft.com/v1.0/me/mailfolders('inbox-id')/messages/delta"})",
         invalid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->http().queue_fault(path, FakeFault{.reply = FakeReply{.body = c.body}});
        // A link that repeats comes back to the same path with the same page.
        server_->http().queue_fault(path, FakeFault{.reply = FakeReply{.body = c.body}});
        EXPECT_EQ(run(desktop_->sync_folder(ref("inbox-id"), std::nullopt, contracts::SyncWindow::All{})),
                  std::unexpected(c.error));
        server_->http().clear_faults();
    }

    const auto before = server_->requests().size();
    const std::string foreign = write_cursor(Cursor{.account = account(),
                                                    .user = desktop_->user(),
                                                    .folder = "other-id",
                                                    .url = link + "?$deltatoken=1"});
    EXPECT_EQ(run(desktop_->sync_folder(ref("inbox-id"), foreign, contracts::SyncWindow::All{})),
              std::unexpected(invalid()));
    EXPECT_EQ(run(desktop_->sync_folder(ref("inbox-id"), std::string(max_cursor_bytes + 1, ' '),
                                        contracts::SyncWindow::All{})),
              std::unexpected(invalid()));
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(GraphMailSync, EnvelopesOfGivenMessages) {
    server_->script([](GraphScript& s) { three_messages(s); });
    std::vector<std::string> too_many(201, "m1");
    EXPECT_EQ(run(desktop_->fetch_envelopes(ref("inbox-id"), too_many)), std::unexpected(invalid()));
    EXPECT_TRUE(server_->requests().empty());
    server_->script([](GraphScript& s) {
        s.delete_message("m2");
        s.move_message("m3", "other-id");
    });
    auto envelopes = run(desktop_->fetch_envelopes(ref("inbox-id"), {"m3", "m2", "m1"}));
    ASSERT_TRUE(envelopes) << envelopes.error().message();
    EXPECT_EQ(ids_of(*envelopes), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(run(desktop_->fetch_envelopes(ref("inbox-id"), {"m1", ""})), std::unexpected(invalid()));
}

TEST_F(GraphMailSync, ReconcileTellsWhereEachMessageIs) {
    server_->script([](GraphScript& s) {
        three_messages(s);
        s.move_message("m3", "other-id");
        s.delete_message("m2");
    });
    auto found = run(desktop_->reconcile_messages({ref("other-id"), ref("inbox-id")}, {"m3", "m2", "m1"}));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(*found);
    const auto& entries = **found;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].remote_id, "m3");
    ASSERT_EQ(entries[0].envelopes.size(), 1u);
    EXPECT_EQ(entries[0].envelopes[0].folder, ref("other-id"));
    EXPECT_TRUE(entries[1].envelopes.empty());
    EXPECT_EQ(entries[2].envelopes[0].folder, ref("inbox-id"));

    EXPECT_EQ(run(desktop_->reconcile_messages({ref("inbox-id")}, {"m1", "m1"})), std::unexpected(invalid()));
    EXPECT_EQ(run(desktop_->reconcile_messages({ref("inbox-id")}, {"m3"})),
              std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(run(desktop_->reconcile_messages({}, {"m1"})), std::unexpected(ProviderError::conflict()));
}

// The envelope of one message object, field by field.
TEST(GraphEnvelope, ReadFromAMessage) {
    const auto account = *contracts::LocalId::from_row_id(7);
    const contracts::RemoteRef folder{.account_id = account, .remote_id = "F", .remote_rev = "folder-rev"};
    const std::string base =
        R"("id":"m","changeKey":"k","parentFolderId":"F","receivedDateTime":"2024-03-01T10:00:00Z",)"
        R"("isRead":true,"isDraft":false,"categories":["A"],"hasAttachments":true)";
    const auto read = [&](std::string extra) {
        return desktop::envelope(account, folder, *json::from_text<json::Value>("{" + base + extra + "}"));
    };

    auto plain = read("");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->remote,
              (contracts::RemoteRef{.account_id = account, .remote_id = "m", .remote_rev = "k"}));
    EXPECT_EQ(plain->folder, folder);
    EXPECT_EQ(plain->message_id, std::nullopt);
    EXPECT_EQ(plain->thread_id, std::nullopt);
    EXPECT_EQ(plain->sent_at, std::nullopt);
    EXPECT_TRUE(plain->from.empty());
    EXPECT_EQ(plain->subject, "");
    EXPECT_EQ(plain->importance, contracts::Importance::Normal);
    EXPECT_TRUE(plain->has_attachments);
    EXPECT_EQ(plain->flags, (contracts::Flags{.seen = true}));
    EXPECT_EQ(plain->keywords, (std::vector<std::string>{"A"}));

    EXPECT_EQ(read(R"(,"internetMessageId":"<a@b>")")->message_id, "a@b");
    EXPECT_EQ(read(R"(,"internetMessageId":"<>")")->message_id, "");
    EXPECT_EQ(read(R"(,"conversationId":"")")->thread_id, "");
    EXPECT_EQ(read(R"(,"importance":"high")")->importance, contracts::Importance::High);
    EXPECT_EQ(read(R"(,"importance":"low")")->importance, contracts::Importance::Low);
    EXPECT_EQ(read(R"(,"importance":"High")")->importance, contracts::Importance::Normal);
    EXPECT_EQ(read(R"(,"sentDateTime":null)")->sent_at, std::nullopt);
    EXPECT_EQ(read(R"(,"flag":{"flagStatus":"flagged"})")->flags.flagged, true);
    const auto single = read(R"(,"from":{"emailAddress":{"address":"bob@x.example","name":""}})");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->from, (std::vector<contracts::Address>{{.name = "", .email = "bob@x.example"}}));
    const auto lists = read(R"(,"toRecipients":null,"ccRecipients":[{"emailAddress":{"address":"c@x"}}])");
    ASSERT_TRUE(lists);
    EXPECT_TRUE(lists->to.empty());
    EXPECT_EQ(lists->cc, (std::vector<contracts::Address>{{.name = std::nullopt, .email = "c@x"}}));

    for (const char* bad : {
             R"(,"sentDateTime":"yesterday")",
             R"(,"toRecipients":[{"emailAddress":{"name":"No address"}}])",
             R"(,"from":{"address":"bob@x.example"})",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(read(bad), std::unexpected(invalid()));
    }
    const auto without = [&](std::string_view member, std::string_view replacement) {
        std::string text = "{" + base + "}";
        const auto at = text.find(member);
        const auto end = text.find_first_of(",}", text.find(':', at));
        text.replace(at, end - at, replacement);
        return desktop::envelope(account, folder, *json::from_text<json::Value>(text));
    };
    EXPECT_EQ(without(R"("categories")", R"("categories":[1])"), std::unexpected(invalid()));
    EXPECT_EQ(without(R"("isRead")", R"("isRead":null)"), std::unexpected(invalid()));
    EXPECT_EQ(without(R"("changeKey")", R"("changeKey":"")"), std::unexpected(invalid()));
    EXPECT_EQ(without(R"("hasAttachments")", R"("hasAttachments":"yes")"), std::unexpected(invalid()));
    EXPECT_EQ(without(R"("parentFolderId")", R"("parentFolderId":"G")"),
              std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(without(R"("parentFolderId")", R"("parentFolderId":5)"), std::unexpected(invalid()));
    EXPECT_EQ(desktop::envelope(account, folder, json::Value("m")), std::unexpected(invalid()));
}

}  // namespace
}  // namespace quorvane::graph
