// A folder's inventory in pages with its cursors, and a message exported with the state it had
// while its bytes were read.

#include "graph_fixture.hpp"

#include "quorvane/graph/cursor.hpp"
#include "quorvane/graph/mail.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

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
    std::vector<std::string> anchors;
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
            auto read = read_inventory_cursor(*cursor);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->folder, "inbox-id");
            EXPECT_EQ(read->user, provider_->user());
            EXPECT_EQ(read->account, account());
            EXPECT_TRUE(read_cursor(*cursor));  // any reader of a Cursor reads it
            anchors.push_back(read->anchor.value_or(""));
        }
    } while (cursor);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    ASSERT_EQ(ids.size(), 450u);
    EXPECT_EQ(ids.front(), "m0");
    EXPECT_EQ(ids.back(), "m449");
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 450u);
    EXPECT_EQ(anchors, (std::vector<std::string>{"m199", "m399"}));
    // A page after the first is asked from 16 messages before its offset, with 16 more.
    const auto pages = requests_to("/v1.0/me/mailFolders/inbox-id/messages");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].target, "/v1.0/me/mailFolders/inbox-id/messages?%24top=200&%24select=id");
    EXPECT_EQ(pages[1].target, "/v1.0/me/mailFolders/inbox-id/messages?%24select=id&%24top=216&%24skip=184");
    EXPECT_EQ(pages[2].target, "/v1.0/me/mailFolders/inbox-id/messages?%24select=id&%24top=216&%24skip=384");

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

// A folder that changes between pages, as a busy Inbox does: Graph lists the newest first, so
// arrivals come in front of the listing's position, and a message filed away from a page already read
// moves it back. Each page is what follows the last message of the page before, wherever that message
// now stands; only its own removal (or a shift past the margin) lists the folder again, once.
TEST_F(GraphMailExport, AMessageThatStaysInTheFolderIsNeverSkippedWhileTheFolderChanges) {
    using Change = std::function<void(GraphScript&)>;
    const auto arrive = [](int count, std::string tag) -> Change {
        return [count, tag](GraphScript& s) {
            for (int i = 0; i < count; ++i) {
                s.add_message("inbox-id", tag + std::to_string(i), "Subject: new\r\n\r\nbody\r\n",
                              GraphScript::message_properties("new"));
                std::rotate(s.messages.begin(), s.messages.end() - 1, s.messages.end());
            }
        };
    };
    // m{first} to m{first + count - 1} leave the folder.
    const auto remove = [](int first, int count) -> Change {
        return [first, count](GraphScript& s) {
            for (int n = first; n < first + count; ++n)
                s.delete_message("m" + std::to_string(n));
        };
    };
    const auto both = [](Change a, Change b) -> Change {
        return [a, b](GraphScript& s) {
            a(s);
            b(s);
        };
    };
    // 450 messages m0 (newest) to m449: the pages end with m199 and m399.
    const struct {
        const char* name;
        std::map<std::size_t, Change> before_page;  // the change made before the n-th page is asked for
        std::size_t restarts;
    } cases[] = {
        {"arrivals_in_front", {{1, arrive(5, "a")}, {2, arrive(7, "b")}}, 0},
        {"a_page_of_arrivals", {{1, arrive(200, "a")}}, 0},
        {"more_arrivals_than_a_page", {{1, arrive(201, "a")}}, 1},
        {"removed_before_the_offset", {{1, remove(10, 10)}, {2, remove(250, 3)}}, 0},
        {"one_filed_away_from_a_page_read", {{1, remove(42, 1)}}, 0},
        {"fifteen_removed_before_the_anchor", {{1, remove(184, 15)}}, 0},
        {"sixteen_removed_before_the_anchor", {{1, remove(183, 16)}}, 1},
        {"removed_after_the_offset", {{1, remove(200, 1)}}, 0},
        {"the_anchor_removed", {{1, remove(199, 1)}}, 1},
        {"the_second_anchor_removed", {{2, remove(399, 1)}}, 1},
        {"arrivals_and_removals",
         {{1, both(arrive(12, "a"), remove(3, 9))}, {2, both(remove(300, 2), arrive(4, "b"))}},
         0},
    };
    for (const bool resumed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (resumed ? ", resumed" : ""));
            std::set<std::string> ever;
            server_->script([&ever](GraphScript& s) {
                s.folders.clear();
                s.messages.clear();
                folder_of(s, 450);
                for (const auto& m : s.messages)
                    ever.insert(m.id);
            });
            auto p = provider_;
            std::vector<std::string> listed;
            std::size_t restarts = 0;
            std::optional<std::string> cursor;
            for (std::size_t asked = 0; asked < 20; ++asked) {
                if (const auto change = c.before_page.find(asked); change != c.before_page.end()) {
                    server_->script([&](GraphScript& s) {
                        change->second(s);
                        for (const auto& m : s.messages)
                            ever.insert(m.id);
                    });
                }
                // A resumed inventory has nothing of the pages before but the cursor's text.
                if (resumed) p = make_provider(false, tokens_);
                auto page = run(p->migration_page(ref("inbox-id"), cursor));
                if (!page && page.error().is<ProviderError::Conflict>()) {
                    ++restarts;
                    cursor.reset();
                    continue;
                }
                ASSERT_TRUE(page) << page.error().message();
                for (const auto& entry : page->entries)
                    listed.push_back(entry.remote_id);
                if (!page->next) break;
                cursor = page->next;
            }
            EXPECT_EQ(restarts, c.restarts);
            const std::set<std::string> distinct(listed.begin(), listed.end());
            // Without a restart, no message is listed twice.
            if (c.restarts == 0) {
                EXPECT_EQ(distinct.size(), listed.size());
            }
            std::vector<std::string> missing;
            server_->script([&](GraphScript& s) {
                for (const auto& m : s.messages)
                    if (m.folder_id == "inbox-id" && m.id.starts_with("m") && !distinct.contains(m.id))
                        missing.push_back(m.id);
            });
            EXPECT_EQ(missing, std::vector<std::string>{});
            for (const auto& id : distinct)
                EXPECT_TRUE(ever.contains(id)) << id;
        }
    }
}

// Graph's "$skip" counts what it went through, items that are no messages included, so a page may
// hold nothing past the anchor while Graph's link moves on; that link is then followed as it stands.
TEST_F(GraphMailExport, AStretchWithoutMessagesIsFollowedAsGraphLinksIt) {
    server_->script([](GraphScript& s) { folder_of(s, 450); });
    auto first = run(provider_->migration_page(ref("inbox-id"), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->next);
    const std::string path = "/v1.0/me/mailFolders/inbox-id/messages";
    std::string body = R"({"value":[)";
    for (int n = 184; n < 200; ++n)
        body += (n > 184 ? "," : "") + std::string(R"({"id":"m)") + std::to_string(n) + R"("})";
    body +=
        R"(],"@odata.nextLink":")" + server_->origin() + path + R"(?%24top=216&%24select=id&%24skip=400"})";
    server_->http().queue_fault(path, FakeFault{.reply = FakeReply{.body = body}});
    auto empty = run(provider_->migration_page(ref("inbox-id"), first->next));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->entries.empty());
    ASSERT_TRUE(empty->next);
    auto read = read_inventory_cursor(*empty->next);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->url,
              server_->base_url() + "me/mailFolders/inbox-id/messages?%24top=200&%24select=id&%24skip=400");
    EXPECT_EQ(read->anchor, std::nullopt);
    auto rest = run(provider_->migration_page(ref("inbox-id"), empty->next));
    ASSERT_TRUE(rest) << rest.error().message();
    ASSERT_EQ(rest->entries.size(), 50u);
    EXPECT_EQ(rest->entries.front().remote_id, "m400");
    EXPECT_EQ(rest->next, std::nullopt);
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
