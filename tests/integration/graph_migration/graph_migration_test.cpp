// A migration from a Microsoft 365 mailbox, read through the Graph provider as a read-only source on
// the scripted Graph server, into a workspace account on the scripted JMAP server, through the
// migration engine: folders with child folders and pages of messages, every message verified and
// arriving byte for byte in the folder of the same path, with its read state; the source only read;
// a second run finds everything present.

#include "../jmap_migration/jmap_migration.hpp"

#include <quorvane/graph/provider.hpp>
#include <quorvane/testing/fake_graph_server.hpp>

#include <fmt/format.h>

#include <mutex>

namespace quorvane::jmap_migration {
namespace {

using testing::GraphScript;
using testing::JmapScript;

// The tokens of a signed-in account; the sign-in's own source refreshes them, this one never needs to.
class FixedToken final : public contracts::TokenSource {
  public:
    contracts::Async<contracts::SecretString> token() override {
        co_return contracts::SecretString("graph-token-1");
    }
    asio::awaitable<void> invalidate(contracts::SecretString) override { co_return; }
};

class GraphMigrationFakeServers : public ::testing::Test {
  protected:
    std::shared_ptr<graph::GraphProvider> source() {
        std::string user;
        graph_server_->script([&](GraphScript& s) { user = s.user_id; });
        tls::Reach reach;
        reach.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        auto provider = graph::GraphProvider::at_endpoint(
            graph::Endpoint{.base_url = graph_server_->base_url(), .reach = std::move(reach)}, false,
            *contracts::LocalId::from_row_id(1), std::move(user), std::make_shared<FixedToken>(),
            runtime_.executor());
        EXPECT_TRUE(provider);
        return *provider;
    }

    rt::Runtime runtime_{2, 1};
    testing::TempDir dir_{"graph-migration"};
    std::unique_ptr<testing::FakeGraphServer> graph_server_ = testing::FakeGraphServer::start();
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
};

// Messages spread over the inbox, a folder below it, a top-level folder and Deleted Items; pages
// of 200 make the inventory follow next links.
constexpr int message_count = 200;

TEST_F(GraphMigrationFakeServers, EveryMessageArrivesVerifiedInTheFolderOfTheSamePath) {
    graph_server_->script([](GraphScript& s) {
        s.add_folder("AAMk-inbox", "Inbox", {}, "inbox");
        s.add_folder("AAMk-projects", "Projects", "AAMk-inbox");
        s.add_folder("AAMk-notes", "Notes");
        s.add_folder("AAMk-deleted", "Deleted Items", {}, "deleteditems");
        const char* folders[] = {"AAMk-inbox", "AAMk-inbox", "AAMk-projects", "AAMk-notes", "AAMk-deleted"};
        for (int i = 0; i < message_count; ++i) {
            auto properties = GraphScript::message_properties(
                fmt::format("Message {}", i),
                fmt::format("2024-01-{:02}T{:02}:{:02}:00Z", 1 + i % 28, i / 60 % 24, i % 60));
            properties["isRead"] = json::Value(i % 3 == 0);
            s.add_message(folders[i % 5], fmt::format("AAMkAGI2-{:05}", i),
                          fmt::format("From: Bob <bob@fabrikam.example>\r\nTo: ann@contoso.example\r\n"
                                      "Message-ID: <{0}@fabrikam.example>\r\nSubject: Message {0}\r\n"
                                      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nBody {0}\r\n",
                                      i),
                          std::move(properties));
        }
    });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                       testing::mailbox_record("Mt", "Trash", "trash")};
    });
    auto graph = source();
    auto destination = connect(runtime_, *target_server_, 2);

    const auto outcome = migrate(runtime_, dir_.path(), graph, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.total, static_cast<std::uint64_t>(message_count));
    EXPECT_EQ(outcome.verified, static_cast<std::uint64_t>(message_count));
    EXPECT_EQ(outcome.failed, 0u);

    const auto before = contents(runtime_, *graph);
    const auto after = contents(runtime_, *destination);
    EXPECT_EQ(after.at("Inbox"), before.at("Inbox"));
    EXPECT_EQ(after.at("Inbox/Projects"), before.at("Inbox/Projects"));
    EXPECT_EQ(after.at("Notes"), before.at("Notes"));
    EXPECT_EQ(after.at("Trash"), before.at("Deleted Items"));
    EXPECT_EQ(before.at("Inbox").size(), static_cast<std::size_t>(message_count * 2 / 5));
    std::size_t seen = 0;
    target_server_->script([&](JmapScript& s) {
        for (const auto& email : s.mail_store.emails)
            seen += email.keywords.contains("$seen") ? 1 : 0;
    });
    EXPECT_EQ(seen, static_cast<std::size_t>((message_count + 2) / 3));

    // The source was only read.
    for (const auto& request : graph_server_->requests())
        EXPECT_EQ(request.method, "GET") << request.target;

    testing::TempDir again{"graph-migration-again"};
    const auto second = migrate(runtime_, again.path(), graph, destination);
    EXPECT_EQ(second.state, "completed");
    EXPECT_EQ(second.already_present, static_cast<std::uint64_t>(message_count));
}

}  // namespace
}  // namespace quorvane::jmap_migration
