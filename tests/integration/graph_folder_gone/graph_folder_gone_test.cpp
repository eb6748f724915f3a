// A Microsoft 365 folder of 150 messages, beside 30 folders with child folders, read through the Graph
// provider on the scripted Graph server and copied by the migration engine into the scripted JMAP
// destination, is deleted at the source once its first message is copied. Every other message fails
// with the folder's text, and the source is asked about as often as it has messages left, not a whole
// folder tree per message: listing the tree costs the well-known folders, the top level and one
// request per folder with children.

#include "../graph_migration/graph_source.hpp"
#include "../jmap_migration/jmap_migration.hpp"

#include <quorvane/graph/provider.hpp>
#include <quorvane/testing/fake_graph_server.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace quorvane::jmap_migration {
namespace {

using testing::GraphScript;
using testing::JmapScript;

constexpr int message_count = 150;
constexpr int parent_count = 30;
constexpr const char* bravo = "AAMk-bravo";

std::string message_id(int n) {
    return fmt::format("AAMk-msg-{:03}", n);
}

class GraphFolderGoneScriptedServer : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};
    testing::TempDir dir_{"graph-folder-gone"};
    std::unique_ptr<testing::FakeGraphServer> graph_server_ = testing::FakeGraphServer::start();
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
};

TEST_F(GraphFolderGoneScriptedServer, AFolderGoneCostsOneListingNotOnePerMessage) {
    graph_server_->script([](GraphScript& s) {
        s.add_folder("AAMk-inbox", "Inbox", {}, "inbox");
        for (int p = 0; p < parent_count; ++p) {
            s.add_folder(fmt::format("AAMk-parent-{:02}", p), fmt::format("Parent {:02}", p));
            s.add_folder(fmt::format("AAMk-child-{:02}", p), "Child", fmt::format("AAMk-parent-{:02}", p));
        }
        s.add_folder(bravo, "Bravo");
        for (int i = 0; i < message_count; ++i) {
            s.add_message(bravo, message_id(i),
                          fmt::format("From: Bob <bob@fabrikam.example>\r\nTo: ann@contoso.example\r\n"
                                      "Message-ID: <{0}@fabrikam.example>\r\nSubject: Message {0}\r\n"
                                      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nBody {0}\r\n",
                                      i),
                          GraphScript::message_properties(fmt::format("Message {}", i)));
        }
    });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox")};
    });
    // Messages are copied in the order of their ids: the first request for the second message finds
    // Bravo deleted, as another client of the mailbox would have left it.
    std::atomic<bool> deleted{false};
    const std::string second = std::string(GraphScript::base_path) + "/me/messages/" + message_id(1);
    graph_server_->http().route("GET", second, [&](const testing::ReceivedRequest& request) {
        testing::FakeReply reply;
        graph_server_->script([&](GraphScript& s) {
            if (!deleted.exchange(true)) s.delete_folder(bravo);
            reply = s.answer(request);
        });
        return reply;
    });

    auto graph = scripted_graph_source(runtime_, *graph_server_);
    auto destination = connect(runtime_, *target_server_, 2);
    // Only Bravo is migrated; the other folders make the tree as large as a real mailbox's.
    auto journal = migration::journal::Journal::open((dir_.path() / "migration.db").string());
    ASSERT_TRUE(journal) << journal.error().message();
    auto catalog = runtime_.block_on(migration::catalog::build(graph, destination));
    ASSERT_TRUE(catalog) << catalog.error().message();
    std::erase_if(catalog->collections, [](const auto& c) { return c.remote.remote_id != bravo; });
    ASSERT_EQ(catalog->collections.size(), 1u);
    migration::Plan plan{graph->account_id(), destination->account_id(), "source@example.org",
                         "target@example.org", catalog->collections};
    auto run = runtime_.block_on(migration::journal::start_run(*journal, plan));
    ASSERT_TRUE(run) << run.error().message();
    StartedRun started{*journal, *run, migration::EngineContext{*journal, graph, destination, nullptr}};

    const auto outcome = drive_without_waiting(runtime_, started);
    EXPECT_EQ(outcome.state, "completed_with_errors");
    EXPECT_EQ(outcome.verified, 1u);
    EXPECT_EQ(outcome.failed, static_cast<std::uint64_t>(message_count - 1));
    auto failures = runtime_.block_on(migration::journal::failed_items(started.journal, started.run));
    ASSERT_TRUE(failures) << failures.error().message();
    ASSERT_EQ(failures->size(), static_cast<std::size_t>(message_count - 1));
    for (const auto& failure : *failures)
        EXPECT_EQ(failure.reason, "Folder \"Bravo\" is no longer on the source server") << failure.source_id;

    // From the first request that found Bravo gone to the end of the run.
    ASSERT_TRUE(deleted);
    const auto requests = graph_server_->requests();
    const auto first = std::ranges::find_if(requests, [&](const testing::ReceivedRequest& r) {
        return r.target.substr(0, r.target.find('?')) == second;
    });
    ASSERT_NE(first, requests.end());
    const auto after = static_cast<std::size_t>(requests.end() - first);
    EXPECT_LE(after, static_cast<std::size_t>(3 * (message_count - 1)))
        << after << " requests for " << message_count - 1 << " failed messages";
}

}  // namespace
}  // namespace quorvane::jmap_migration
