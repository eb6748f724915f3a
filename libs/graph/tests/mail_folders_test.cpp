// The mail folder tree: roles of the well-known names, the walk breadth first with paging, counts,
// and the refusals of malformed listings.

#include "graph_fixture.hpp"

#include "quorvane/graph/mail.hpp"

namespace quorvane::graph {
namespace {

using contracts::FolderRole;
using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;

using GraphMailFolders = GraphFakeServerTest;

// Inbox (with Projects/a/b under it, the last holding a slash in its name), Sent, Deleted, Notes;
// no archive.
void mailbox(GraphScript& s) {
    s.add_folder("inbox-id", "Inbox", {}, "inbox");
    s.add_folder("sent-id", "Sent Items", {}, "sentitems");
    s.add_folder("trash-id", "Deleted Items", {}, "deleteditems");
    s.add_folder("notes-id", "Notes");
    s.add_folder("projects-id", "Projects", "inbox-id");
    s.add_folder("ab-id", "a/b", "projects-id");
    s.add_folder("drafts-id", "Drafts", {}, "drafts");
}

TEST_F(GraphMailFolders, TreeBreadthFirstWithRolesAndPaths) {
    server_->script([](GraphScript& s) {
        mailbox(s);
        s.add_message("inbox-id", "m1", "x", GraphScript::message_properties("one"));
        s.page_size = 2;  // every listing takes several pages
    });
    auto folders = run(provider_->list_folders());
    ASSERT_TRUE(folders) << folders.error().message();
    std::vector<std::string> paths;
    for (const auto& f : *folders)
        paths.push_back(f.full_path);
    EXPECT_EQ(paths, (std::vector<std::string>{"Inbox", "Sent Items", "Deleted Items", "Notes", "Drafts",
                                               "Inbox/Projects", "Inbox/Projects/a/b"}));
    EXPECT_EQ((*folders)[0].role, FolderRole::Inbox);
    EXPECT_EQ((*folders)[0].counts, (contracts::FolderCounts{.total = 1, .unread = 1}));
    EXPECT_EQ((*folders)[1].role, FolderRole::Sent);
    EXPECT_EQ((*folders)[2].role, FolderRole::Trash);
    EXPECT_EQ((*folders)[3].role, std::nullopt);
    EXPECT_EQ((*folders)[4].role, FolderRole::Drafts);
    EXPECT_EQ((*folders)[5].parent, ref("inbox-id"));
    EXPECT_EQ((*folders)[6].name, "a/b");
    EXPECT_EQ((*folders)[6].parent, ref("projects-id"));
    EXPECT_EQ((*folders)[0].parent, std::nullopt);
    EXPECT_TRUE((*folders)[6].is_subscribed);
    // The six lookups, the archive's answered not found, then the listings with their pages.
    EXPECT_EQ(requests_to("/v1.0/me/mailFolders/archive").size(), 1u);
    EXPECT_EQ(requests_to("/v1.0/me/mailFolders/inbox")[0].target, "/v1.0/me/mailFolders/inbox?%24select=id");
    const auto top = requests_to("/v1.0/me/mailFolders");
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(
        top[0].target,
        "/v1.0/me/mailFolders?%24top=200&%24select=id%2CdisplayName%2CchildFolderCount%2CtotalItemCount%"
        "2CunreadItemCount");
    EXPECT_EQ(requests_to("/v1.0/me/mailFolders/inbox-id/childFolders").size(), 1u);
    // Folders without children are not asked for them.
    EXPECT_TRUE(requests_to("/v1.0/me/mailFolders/notes-id/childFolders").empty());
}

TEST_F(GraphMailFolders, LaterWellKnownNameWinsAndCountsAreCapped) {
    server_->script([](GraphScript& s) {
        auto& inbox = s.add_folder("inbox-id", "Inbox", {}, "inbox");
        inbox.total_item_count = json::Value(std::uint64_t{5000000000});
        inbox.unread_item_count = json::Value(std::int64_t{-1});
        auto& other = s.add_folder("other-id", "Other");
        other.unread_item_count = json::Value(3.5);
        other.total_item_count = json::Value("12");
        // A folder that reports no children is not listed below, whatever it holds.
        other.child_folder_count = json::Value(0);
        s.add_folder("hidden-child", "Child", "other-id");
    });
    // "archive" resolves to the inbox too.
    server_->http().queue_fault("/v1.0/me/mailFolders/archive",
                                FakeFault{.reply = FakeReply{.body = R"({"id":"inbox-id"})"}});
    auto folders = run(provider_->list_folders());
    ASSERT_TRUE(folders) << folders.error().message();
    ASSERT_EQ(folders->size(), 2u);
    EXPECT_EQ((*folders)[0].role, FolderRole::Archive);
    EXPECT_EQ((*folders)[0].counts, (contracts::FolderCounts{.total = 4294967295u, .unread = 0}));
    EXPECT_EQ((*folders)[1].counts, (contracts::FolderCounts{.total = 0, .unread = 0}));
}

TEST_F(GraphMailFolders, MalformedListingsFailWhole) {
    server_->script([](GraphScript& s) { mailbox(s); });
    const std::string origin = server_->origin();
    const struct {
        const char* name;
        std::string scope;
        FakeReply reply;
        ProviderError error;
    } cases[] = {
        {"lookup without id", "/v1.0/me/mailFolders/sentitems",
         FakeReply{.body = R"({"displayName":"Sent"})"}, invalid()},
        {"lookup throttled", "/v1.0/me/mailFolders/inbox", GraphScript::throttled(429, "3"),
         ProviderError::Throttled{.server = "localhost",
                                  .http_status = 429,
                                  .server_delay = true,
                                  .retry_after = std::chrono::seconds(3)}},
        {"no value", "/v1.0/me/mailFolders", FakeReply{.body = R"({"folders":[]})"}, invalid()},
        {"empty name", "/v1.0/me/mailFolders",
         FakeReply{.body = R"({"value":[{"id":"x","displayName":""}]})"}, invalid()},
        {"id twice", "/v1.0/me/mailFolders",
         FakeReply{.body = R"({"value":[{"id":"x","displayName":"X"},{"id":"x","displayName":"Y"}]})"},
         invalid()},
        {"next link not text", "/v1.0/me/mailFolders",
         FakeReply{.body = R"({"value":[],"@odata.nextLink":5})"}, invalid()},
        {"next link elsewhere", "/v1.0/me/mailFolders",
         FakeReply{.body =
                       R"({"value":[],"@odata.nextLink":"https://graph.microsoft.com/v1.0/me/mailFolders"})"},
         invalid()},
        // A page that links to itself would loop.
        {"next link repeats", "/v1.0/me/mailFolders",
         FakeReply{
             .body =
                 R"({"value":[],"@odata.nextLink":")" + origin +
                 R"(/v1.0/me/mailFolders?%24top=200&%24select=id%2CdisplayName%2CchildFolderCount%2CtotalItemCount%2CunreadItemCount"})"},
         invalid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->http().queue_fault(c.scope, FakeFault{.reply = c.reply});
        EXPECT_EQ(run(provider_->list_folders()), std::unexpected(c.error));
        server_->http().clear_faults();
    }
    // An empty page is no error.
    server_->http().queue_fault("/v1.0/me/mailFolders",
                                FakeFault{.reply = FakeReply{.body = R"({"value":[]})"}});
    auto none = run(provider_->list_folders());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(GraphMailFolders, ListingIsBounded) {
    // A server that links page after page, each to a new one, is stopped.
    server_->http().fallback([origin = server_->origin()](const testing::ReceivedRequest& request) {
        if (request.target.starts_with("/v1.0/me/mailFolders/") &&
            request.target.find("childFolders") == std::string::npos &&
            request.target.find("skip") == std::string::npos)
            return GraphScript::error_reply(404, "ErrorItemNotFound");
        const auto at = request.target.find("n=");
        const int n = at == std::string::npos ? 0 : std::stoi(request.target.substr(at + 2));
        return FakeReply{.body = R"({"value":[],"@odata.nextLink":")" + origin +
                                 "/v1.0/me/mailFolders?skip=1&n=" + std::to_string(n + 1) + R"("})"};
    });
    EXPECT_EQ(run(provider_->list_folders()),
              std::unexpected(ProviderError::invalid("Too many Microsoft Graph mail folders")));
    EXPECT_EQ(requests_to("/v1.0/me/mailFolders").size(), max_folder_pages);
}

// What the listing gathers stays until its last page: the answers it reads and the paths it builds
// are bounded in bytes together (the bound made small here), whatever the page and folder counts.
TEST_F(GraphMailFolders, ListingIsBoundedInBytes) {
    const struct {
        const char* name;
        std::size_t name_length;
        bool nested;  // each page's folder has a child, listed on the next page
        std::size_t pages;
    } cases[] = {
        // About 4,130 bytes read and 4,000 of path held for each page.
        {"long names, page after page", 4000, false, 3},
        // Some 1,060 bytes read for each, but each path holds every name above it: the fifth's is
        // 5,004 bytes long.
        {"a deep tree", 1000, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = testing::FakeGraphServer::start();
        auto folders = std::make_shared<int>(0);  // touched on the server's thread only
        server_->http().fallback(
            [origin = server_->origin(), c, folders](const testing::ReceivedRequest& request) {
                if (request.target.starts_with("/v1.0/me/mailFolders/") &&
                    request.target.find("childFolders") == std::string::npos)
                    return GraphScript::error_reply(404, "ErrorItemNotFound");
                const int n = (*folders)++;
                std::string body = R"({"value":[{"id":"f)" + std::to_string(n) + R"(","displayName":")" +
                                   std::string(c.name_length, 'n') + R"(","childFolderCount":)" +
                                   (c.nested ? "1" : "0") + "}]";
                if (!c.nested)
                    body += R"(,"@odata.nextLink":")" + origin +
                            "/v1.0/me/mailFolders?skip=" + std::to_string(n + 1) + "\"";
                return FakeReply{.headers = {{"Content-Type", "application/json"}}, .body = body + "}"};
            });
        Endpoint bounded = endpoint();
        bounded.listing_bytes = 20000;
        std::string user;
        server_->script([&](GraphScript& s) { user = s.user_id; });
        auto provider =
            GraphProvider::at_endpoint(bounded, false, account(), user, tokens_, runtime_.executor());
        ASSERT_TRUE(provider);
        EXPECT_EQ(run((*provider)->list_folders()), std::unexpected(ProviderError::too_large(20000)));
        std::size_t listings = 0;
        for (const auto& r : server_->requests())
            if (r.target.starts_with("/v1.0/me/mailFolders?") ||
                r.target.find("/childFolders") != std::string::npos)
                ++listings;
        EXPECT_EQ(listings, c.pages);
    }
}

TEST(GraphFolderElement, Counts) {
    const auto count = [](std::string_view text) {
        return folder_count(*json::from_text<json::Value>(text));
    };
    EXPECT_EQ(count("5"), 5u);
    EXPECT_EQ(count("4294967296"), 4294967295u);
    EXPECT_EQ(count("-1"), 0u);
    EXPECT_EQ(count("3.5"), 0u);
    EXPECT_EQ(count("null"), 0u);
    EXPECT_EQ(count("\"5\""), 0u);
}

}  // namespace
}  // namespace quorvane::graph
