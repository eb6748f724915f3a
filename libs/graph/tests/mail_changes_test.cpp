// A desktop account's mail changes: flags, moves and deletions one message at a time, and the write
// request under them, sent once with its outcome read.

#include "graph_fixture.hpp"

namespace quorvane::graph {
namespace {

using contracts::AuthKind;
using contracts::FlagsPatch;
using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;
using namespace std::chrono_literals;

using GraphMailChanges = GraphFakeServerTest;

void two_folders(GraphScript& s) {
    s.add_folder("inbox-id", "Inbox", {}, "inbox");
    s.add_folder("trash-id", "Deleted Items", {}, "deleteditems");
    s.add_folder("archive-id", "Archive", {}, "archive");
    s.add_message("inbox-id", "m1", "x", GraphScript::message_properties("one"));
    s.add_message("inbox-id", "m2", "x", GraphScript::message_properties("two"));
}

std::vector<testing::ReceivedRequest> writes(const std::vector<testing::ReceivedRequest>& all) {
    std::vector<testing::ReceivedRequest> out;
    for (const auto& r : all)
        if (r.method != "GET") out.push_back(r);
    return out;
}

TEST_F(GraphMailChanges, FlagsOnlyWhatGraphKeeps) {
    server_->script(two_folders);
    ASSERT_TRUE(run(desktop_->set_flags({ref("m1"), ref("m2")}, FlagsPatch{.seen = true})));
    auto sent = writes(server_->requests());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].target, "/v1.0/me/messages/m1");
    EXPECT_EQ(sent[0].body, R"({"isRead":true})");
    EXPECT_EQ(sent[0].header("Prefer"), R"(IdType="ImmutableId")");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("If-Match"), std::nullopt);

    ASSERT_TRUE(run(desktop_->set_flags({ref("m1")}, FlagsPatch{.flagged = false})));
    EXPECT_EQ(writes(server_->requests()).back().body, R"({"flag":{"flagStatus":"notFlagged"}})");
    server_->script(
        [](GraphScript& s) { EXPECT_EQ(s.find_message("m1")->properties["isRead"], json::Value(true)); });

    // Nothing Graph takes: done without a request.
    const auto before = server_->requests().size();
    EXPECT_TRUE(run(desktop_->set_flags({ref("m1")}, FlagsPatch{.answered = false, .draft = true})));
    // What Graph cannot keep is refused, even for no message.
    const auto refused = std::unexpected(ProviderError::unsupported("Microsoft flag change"));
    for (const auto& patch :
         {FlagsPatch{.draft = false}, FlagsPatch{.junk = true}, FlagsPatch{.answered = true},
          FlagsPatch{.forwarded = true}, FlagsPatch{.deleted = true}}) {
        EXPECT_EQ(run(desktop_->set_flags({}, patch)), refused);
    }
    auto foreign = ref("m1");
    foreign.account_id = *contracts::LocalId::from_row_id(8);
    EXPECT_EQ(run(desktop_->set_flags({ref("m1"), foreign}, FlagsPatch{.seen = true})),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_EQ(run(provider_->set_flags({ref("m1")}, FlagsPatch{.seen = true})),
              std::unexpected(ProviderError::unsupported("Read-only Microsoft migration source")));
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(GraphMailChanges, MovesSkipWhatIsAlreadyThere) {
    server_->script(two_folders);
    server_->script([](GraphScript& s) { s.move_message("m2", "archive-id"); });
    auto already = ref("m2");
    already.remote_rev = "rev";
    auto moved = run(desktop_->move_messages({ref("m1"), already}, ref("archive-id")));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, (std::vector<contracts::RemoteRef>{ref("m1"), already}));
    const auto sent = writes(server_->requests());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/v1.0/me/messages/m1/move");
    EXPECT_EQ(sent[0].body, R"({"destinationId":"archive-id"})");

    // An answer naming another message is not a confirmed move.
    server_->http().queue_fault("/v1.0/me/messages/m1/move",
                                FakeFault{.reply = FakeReply{.status = 201, .body = R"({"id":"m9"})"}});
    EXPECT_EQ(run(desktop_->move_messages({ref("m1")}, ref("inbox-id"))), std::unexpected(invalid()));
    EXPECT_EQ(run(desktop_->move_messages({ref("gone")}, ref("inbox-id"))),
              std::unexpected(ProviderError::not_found()));
}

TEST_F(GraphMailChanges, DeletionMovesIntoDeletedItems) {
    server_->script(two_folders);
    ASSERT_TRUE(run(desktop_->delete_messages({ref("m1")}, false)));
    server_->script([](GraphScript& s) { EXPECT_EQ(s.find_message("m1")->folder_id, "trash-id"); });
    ASSERT_TRUE(run(desktop_->cleanup_transferred(ref("m2"))));
    server_->script([](GraphScript& s) { EXPECT_EQ(s.find_message("m2")->folder_id, "trash-id"); });
    // Already there: no move.
    const auto moves = writes(server_->requests()).size();
    ASSERT_TRUE(run(desktop_->delete_messages({ref("m1")}, false)));
    EXPECT_EQ(writes(server_->requests()).size(), moves);
    // No messages: Deleted Items is still looked up, and nothing moves.
    const auto lookups = requests_to("/v1.0/me/mailFolders/deleteditems").size();
    ASSERT_TRUE(run(desktop_->delete_messages({}, false)));
    EXPECT_EQ(requests_to("/v1.0/me/mailFolders/deleteditems").size(), lookups + 1);

    const auto before = server_->requests().size();
    EXPECT_EQ(run(desktop_->delete_messages({ref("m1")}, true)),
              std::unexpected(ProviderError::unsupported("Microsoft permanent deletion")));
    EXPECT_EQ(run(provider_->cleanup_transferred(ref("m1"))),
              std::unexpected(ProviderError::unsupported("Read-only Microsoft migration source")));
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(GraphMailChanges, WriteOutcomes) {
    server_->script(two_folders);
    const std::string path = "/v1.0/me/messages/m1";
    const auto patch = [&] { return run(desktop_->set_flags({ref("m1")}, FlagsPatch{.seen = true})); };
    const std::string large(max_json_bytes - 2, ' ');
    const struct {
        const char* name;
        FakeReply reply;
        std::optional<ProviderError> error;
    } cases[] = {
        {"204 without body", FakeReply{.status = 204}, std::nullopt},
        {"body of exactly the bound", FakeReply{.body = "{}" + large}, std::nullopt},
        {"one byte more", FakeReply{.body = "{}" + large + " "}, invalid()},
        {"not json", FakeReply{.body = "<html/>"}, invalid()},
        {"403", GraphScript::error_reply(403, "ErrorAccessDenied"),
         ProviderError::auth(AuthKind::PermissionDenied)},
        {"404", GraphScript::error_reply(404, "ErrorItemNotFound"), ProviderError::not_found()},
        {"409", GraphScript::error_reply(409, "ErrorIrresolvableConflict"), ProviderError::conflict()},
        {"412", GraphScript::error_reply(412, "ErrorIrresolvableConflict"), ProviderError::conflict()},
        {"429 zero", GraphScript::throttled(429, "0"),
         ProviderError::Throttled{
             .server = "localhost", .http_status = 429, .server_delay = true, .retry_after = 0s}},
        {"429 missing", GraphScript::throttled(429, std::nullopt),
         ProviderError::Throttled{
             .server = "localhost", .http_status = 429, .server_delay = false, .retry_after = 60s}},
        {"503", GraphScript::throttled(503, "5"),
         ProviderError::invalid("Microsoft change was not confirmed")},
        {"400", GraphScript::error_reply(400, "ErrorInvalidRequest"),
         ProviderError::invalid("Microsoft change was not confirmed")},
        // The server may have made the change: the caller must read the state again.
        {"connection dropped", FakeReply{.drop = true},
         ProviderError::invalid("Microsoft change could not be confirmed. Refresh before trying again")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->http().queue_fault(path, FakeFault{.reply = c.reply});
        const auto before = requests_to(path).size();
        auto result = patch();
        if (c.error) {
            EXPECT_EQ(result, std::unexpected(*c.error));
        } else {
            EXPECT_TRUE(result) << result.error().message();
        }
        // Sent once, whatever came back.
        EXPECT_EQ(requests_to(path).size(), before + 1);
    }
}

TEST_F(GraphMailChanges, A401IsReportedNotRepeated) {
    server_->script(two_folders);
    auto refused = std::make_shared<CountingTokenSource>(std::vector<std::string>{"stale", "graph-token-1"});
    auto provider = make_provider(true, refused);
    EXPECT_EQ(run(provider->set_flags({ref("m1")}, FlagsPatch{.seen = true})),
              std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));
    EXPECT_EQ(refused->invalidated(), (std::vector<std::string>{"stale"}));
    EXPECT_EQ(requests_to("/v1.0/me/messages/m1").size(), 1u);
    // The next write gets the fresh token.
    EXPECT_TRUE(run(provider->set_flags({ref("m1")}, FlagsPatch{.seen = true})));
}

TEST_F(GraphMailChanges, ConditionalWrites) {
    server_->script(two_folders);
    std::string key;
    server_->script([&](GraphScript& s) { key = GraphScript::change_key(*s.find_message("m1")); });
    const json::Value body(json::Value::Object{{"isRead", json::Value(true)}});
    auto matched = run(desktop_->write_request("PATCH", {"me", "messages", "m1"}, key, body));
    ASSERT_TRUE(matched) << matched.error().message();
    EXPECT_EQ(requests_to("/v1.0/me/messages/m1").back().header("If-Match"), "W/\"" + key + "\"");
    // The key moved on with that change.
    EXPECT_EQ(run(desktop_->write_request("PATCH", {"me", "messages", "m1"}, key, body)),
              std::unexpected(ProviderError::conflict()));
    const auto before = server_->requests().size();
    for (const char* bad : {"", "a\"b", "a\r\nb"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run(desktop_->write_request("PATCH", {"me", "messages", "m1"}, std::string(bad), body)),
                  std::unexpected(invalid()));
    }
    EXPECT_EQ(server_->requests().size(), before);
}

}  // namespace
}  // namespace quorvane::graph
