// A folder's inventory in pages with its cursors, and a message exported with the state it had
// while its bytes were read.

#include "graph_fixture.hpp"

#include "quorvane/graph/cursor.hpp"
#include "quorvane/graph/mail.hpp"

namespace quorvane::graph {
namespace {

using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;

using GraphMailExport = GraphFakeServerTest;

void folder_of(GraphScript& s, std::size_t count) {
    s.add_folder("inbox-id", "Inbox", {}, "inbox");
    s.add_folder("other-id", "Other");
    for (std::size_t i = 0; i < count; ++i)
        s.add_message("inbox-id", "m" + std::to_string(i),
                      "Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n",
                      GraphScript::message_properties("s"));
    s.add_message("other-id", "elsewhere", "x", GraphScript::message_properties("s"));
}

TEST_F(GraphMailExport, InventoryInPagesUntilTheFolderIsExhausted) {
    server_->script([](GraphScript& s) { folder_of(s, 450); });
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    std::vector<std::size_t> sizes;
    do {
        auto page = run(provider_->migration_page(ref("inbox-id"), cursor));
        ASSERT_TRUE(page) << page.error().message();
        sizes.push_back(page->entries.size());
        for (const auto& entry : page->entries) {
            EXPECT_EQ(entry.account_id, account());
            EXPECT_EQ(entry.remote_rev, std::nullopt);
            ids.push_back(entry.remote_id);
        }
        cursor = page->next;
        if (cursor) {
            auto read = read_cursor(*cursor);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->folder, "inbox-id");
            EXPECT_EQ(read->user, provider_->user());
            EXPECT_EQ(read->account, account());
        }
    } while (cursor);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    ASSERT_EQ(ids.size(), 450u);
    EXPECT_EQ(ids.front(), "m0");
    EXPECT_EQ(ids.back(), "m449");
    const auto pages = requests_to("/v1.0/me/mailFolders/inbox-id/messages");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].target, "/v1.0/me/mailFolders/inbox-id/messages?%24top=200&%24select=id");

    auto empty = run(provider_->migration_page(ref("other-id"), std::nullopt));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->entries.size(), 1u);
    EXPECT_EQ(empty->next, std::nullopt);
}

TEST_F(GraphMailExport, CursorsOfAnotherFolderUserOrAccountAreRefusedBeforeAnyRequest) {
    server_->script([](GraphScript& s) { folder_of(s, 3); });
    const std::string link = server_->base_url() + "me/mailFolders/inbox-id/messages?%24skip=1";
    const auto cursor = [&](std::int64_t account_id, std::string user, std::string folder, std::string url) {
        return write_cursor(Cursor{.account = *contracts::LocalId::from_row_id(account_id),
                                   .user = std::move(user),
                                   .folder = std::move(folder),
                                   .url = std::move(url)});
    };
    const std::string user = provider_->user();
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"another folder", cursor(account_number, user, "other-id", link)},
        {"another user", cursor(account_number, "someone-else", "inbox-id", link)},
        {"another account", cursor(account_number + 1, user, "inbox-id", link)},
        {"outside the base",
         cursor(account_number, user, "inbox-id",
                "https://graph.microsoft.com/v1.0/me/mailFolders/inbox-id/messages?%24skip=1")},
        {"another path",
         cursor(account_number, user, "inbox-id", server_->base_url() + "me/messages?%24skip=1")},
        {"not a cursor", "{}"},
        {"too long", cursor(account_number, user, "inbox-id", link + std::string(max_cursor_bytes, 'x'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(provider_->migration_page(ref("inbox-id"), c.text)), std::unexpected(invalid()));
    }
    EXPECT_TRUE(server_->requests().empty());
    // The same cursor for its own folder is followed.
    auto own =
        run(provider_->migration_page(ref("inbox-id"), cursor(account_number, user, "inbox-id", link)));
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(own->entries.size(), 2u);
}

TEST_F(GraphMailExport, MalformedPagesAreRefused) {
    server_->script([](GraphScript& s) { folder_of(s, 1); });
    const std::string first = "/v1.0/me/mailFolders/inbox-id/messages";
    const auto ids = [](std::size_t n) {
        std::string body = R"({"value":[)";
        for (std::size_t i = 0; i < n; ++i)
            body += (i > 0 ? "," : "") + std::string(R"({"id":"x)") + std::to_string(i) + R"("})";
        return body + "]}";
    };
    const struct {
        const char* name;
        std::string body;
        bool accepted;
    } cases[] = {
        {"200 entries", ids(200), true},
        {"201 entries", ids(201), false},
        {"entry without id", R"({"value":[{"subject":"x"}]})", false},
        {"entry with empty id", R"({"value":[{"id":""}]})", false},
        {"no value", R"({"items":[]})", false},
        {"next link not text", R"({"value":[],"@odata.nextLink":null})", false},
        // The next link, once checked, is the page just read.
        {"next link repeats",
         R"({"value":[],"@odata.nextLink":")" + server_->origin() + first + R"(?%24top=200&%24select=id"})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->http().queue_fault(first, FakeFault{.reply = FakeReply{.body = c.body}});
        auto page = run(provider_->migration_page(ref("inbox-id"), std::nullopt));
        if (c.accepted) {
            ASSERT_TRUE(page);
            EXPECT_EQ(page->entries.size(), 200u);
        } else {
            EXPECT_EQ(page, std::unexpected(invalid()));
        }
    }
}

TEST_F(GraphMailExport, ExportCarriesTheStateOfItsRead) {
    const std::string mime = "From: bob@fabrikam.example\r\nSubject: hi\r\n\r\nHello\r\n";
    server_->script([&](GraphScript& s) {
        folder_of(s, 0);
        auto properties = GraphScript::message_properties("hi", "2024-03-01T10:00:00Z");
        properties["isRead"] = json::Value(true);
        properties["flag"] = json::Value(json::Value::Object{{"flagStatus", json::Value("flagged")}});
        properties["categories"] = json::Value(json::Value::Array{json::Value("Red"), json::Value("Blue")});
        s.add_message("inbox-id", "m1", mime, std::move(properties));
    });
    auto exported = run(provider_->export_mime(ref("m1")));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->mime, mime);
    EXPECT_EQ(exported->meta.received_at, *text::parse_rfc3339("2024-03-01T10:00:00Z"));
    EXPECT_EQ(exported->meta.flags, (contracts::Flags{.seen = true, .flagged = true}));
    EXPECT_EQ(exported->meta.keywords, (std::vector<std::string>{"Red", "Blue"}));
    const auto states = requests_to("/v1.0/me/messages/m1");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].target,
              "/v1.0/me/messages/m1?%24select=id%2CchangeKey%2CreceivedDateTime%2CisRead%2CisDraft%2Cflag%"
              "2Ccategories%2CparentFolderId");
    EXPECT_EQ(requests_to("/v1.0/me/messages/m1/$value").size(), 1u);
    EXPECT_EQ(run(provider_->fetch_mime(ref("m1"))), mime);
    EXPECT_EQ(run(provider_->fetch_mime(ref("gone"))), std::unexpected(ProviderError::not_found()));
    EXPECT_EQ(run(provider_->export_mime(ref("gone"))), std::unexpected(ProviderError::not_found()));
}

TEST_F(GraphMailExport, ExportRefusesAStateThatChangedOrIsIncomplete) {
    server_->script([](GraphScript& s) {
        folder_of(s, 0);
        s.add_message("inbox-id", "m1", "x", GraphScript::message_properties("hi"));
    });
    const std::string state_path = "/v1.0/me/messages/m1";
    const auto state = [&](std::string_view change_key, std::string_view extra) {
        return FakeReply{.body = R"({"id":"m1","changeKey":")" + std::string(change_key) +
                                 R"(","receivedDateTime":"2024-03-01T10:00:00Z","isDraft":false,)"
                                 R"("categories":[],"parentFolderId":"inbox-id")" +
                                 std::string(extra) + "}"};
    };
    const struct {
        const char* name;
        FakeReply first;
        FakeReply second;
        ProviderError error;
    } cases[] = {
        // Marked read by its owner between the two reads: same key is not enough.
        {"read meanwhile", state("k1", R"(,"isRead":false)"), state("k1", R"(,"isRead":true)"),
         ProviderError::conflict()},
        {"key moved on", state("k1", R"(,"isRead":false)"), state("k2", R"(,"isRead":false)"),
         ProviderError::conflict()},
        {"no key", state("", R"(,"isRead":false)"), state("", R"(,"isRead":false)"), invalid()},
        {"isRead null", state("k1", R"(,"isRead":null)"), state("k1", R"(,"isRead":null)"), invalid()},
        {"flag complete is not flagged, but isRead missing",
         state("k1", R"(,"flag":{"flagStatus":"complete"})"),
         state("k1", R"(,"flag":{"flagStatus":"complete"})"), invalid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->http().queue_fault(state_path, FakeFault{.reply = c.first});
        server_->http().queue_fault(state_path, FakeFault{.reply = c.second});
        EXPECT_EQ(run(provider_->export_mime(ref("m1"))), std::unexpected(c.error));
        server_->http().clear_faults();
    }
}

TEST(GraphMessageMeta, ReadFromState) {
    const auto meta = [](std::string_view text) {
        return read_message_meta(*json::from_text<json::Value>(text));
    };
    auto complete = meta(R"({"receivedDateTime":"2024-03-01T10:00:00+01:00","isRead":false,"isDraft":true,)"
                         R"("flag":{"flagStatus":"complete"},"categories":["A","A"]})");
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->received_at, *text::parse_rfc3339("2024-03-01T09:00:00Z"));
    EXPECT_EQ(complete->flags, (contracts::Flags{.draft = true}));
    EXPECT_EQ(complete->keywords, (std::vector<std::string>{"A", "A"}));
    for (const char* bad : {
             R"({"isRead":false,"isDraft":false,"categories":[]})",
             R"({"receivedDateTime":"yesterday","isRead":false,"isDraft":false,"categories":[]})",
             R"({"receivedDateTime":"2024-03-01T10:00:00Z","isRead":false,"isDraft":false,"categories":[1]})",
             R"({"receivedDateTime":"2024-03-01T10:00:00Z","isRead":false,"isDraft":false})",
             R"({"receivedDateTime":"2024-03-01T10:00:00Z","isRead":false,"categories":[]})",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(meta(bad), std::unexpected(invalid()));
    }
}

}  // namespace
}  // namespace quorvane::graph
