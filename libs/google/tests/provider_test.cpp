#include "google_fixture.hpp"

#include "quorvane/google/checkpoints.hpp"
#include "quorvane/google/provider.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/text/sha256.hpp>

#include <gtest/gtest.h>

namespace quorvane::google {
namespace {

using contracts::AuthKind;
using quorvane::testing::FakeHttpServer;
using quorvane::testing::FakeReply;

const contracts::LocalId account = *contracts::LocalId::from_row_id(7);
const contracts::LocalId other_account = *contracts::LocalId::from_row_id(8);

contracts::AccountSettings settings(std::string email) {
    return {.kind = contracts::AccountKind::Gmail,
            .email = std::move(email),
            .display_name = "Ann Example",
            .colour = "#2f6db5",
            .sync_window = contracts::SyncWindow::All{},
            .endpoints = {}};
}

class GoogleProviderTest : public testing::GoogleTest {
  protected:
    // Declared first so that the provider can be built from its address.
    std::unique_ptr<FakeHttpServer> server_ =
        FakeHttpServer::start_tls(quorvane::testing::TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
    std::shared_ptr<GoogleProvider> provider_ = *GoogleProvider::create(
        account, runtime_.executor(), tokens_, state_,
        testing::test_options(server_->base_url(), rt::default_clock(), std::chrono::milliseconds(0)));

    contracts::Async<contracts::ConnectInfo> connect(std::string email) {
        co_return co_await provider_->connect(settings(std::move(email)), contracts::Credentials());
    }
    contracts::Async<std::string> save(std::string scope, json::Value value,
                                       std::optional<std::string> previous) {
        co_return co_await save_checkpoint(provider_, std::move(scope), std::move(value),
                                           std::move(previous));
    }
    contracts::Async<std::optional<json::Value>> load(std::string scope, std::optional<std::string> cursor) {
        co_return co_await load_checkpoint(provider_, std::move(scope), std::move(cursor));
    }
};

TEST_F(GoogleProviderTest, ReferencesMustBeOwnAndOfBoundedLength) {
    const std::optional<ProviderError> accepted;
    const ProviderError invalid_reference = ProviderError::invalid("Invalid Google resource reference");
    const ProviderError denied = ProviderError::auth(contracts::AuthKind::PermissionDenied);
    struct Case {
        contracts::LocalId owner;
        std::size_t length;
        std::optional<ProviderError> error;
    };
    for (const auto& c : std::vector<Case>{{account, 1, accepted},
                                           {account, 4096, accepted},
                                           {account, 4097, invalid_reference},
                                           {account, 0, invalid_reference},
                                           {other_account, 5, denied},
                                           {other_account, 0, denied}}) {
        const auto checked = provider_->check(contracts::RemoteRef{
            .account_id = c.owner, .remote_id = std::string(c.length, 'm'), .remote_rev = {}});
        EXPECT_EQ(checked.has_value(), !c.error) << c.length;
        if (!checked && c.error) {
            EXPECT_EQ(checked.error(), *c.error) << c.length;
        }
    }
}

TEST_F(GoogleProviderTest, ConnectChecksTheSignedInAddress) {
    server_->route(
        "GET", "/gmail/v1/users/me/profile",
        FakeReply{.status = 200,
                  .headers = {{"Content-Type", "application/json"}},
                  .body = R"({"emailAddress":"Ann@Example.com","messagesTotal":3,"historyId":"9"})"});
    const auto connected = run(connect("ann@example.COM"));
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_EQ(connected->capabilities, provider_->capability_set());
    ASSERT_EQ(connected->identities.size(), 1U);
    EXPECT_EQ(connected->identities[0], (contracts::Identity{.name = "Ann Example",
                                                             .email = "ann@example.COM",
                                                             .signature_html = std::nullopt,
                                                             .signature_text = std::nullopt,
                                                             .reply_to = std::nullopt,
                                                             .is_default = true}));
    EXPECT_EQ(provider_->received_bytes(), provider_->api()->received());
    EXPECT_GT(*provider_->received_bytes(), 0U);

    EXPECT_EQ(run(connect("bob@example.com")),
              std::unexpected(ProviderError::auth(AuthKind::PermissionDenied)));

    server_->route("GET", "/gmail/v1/users/me/profile",
                   FakeReply{.status = 200, .body = R"({"emailAddress":"","messagesTotal":3})"});
    EXPECT_EQ(run(connect("ann@example.com")),
              std::unexpected(ProviderError::invalid("Incomplete Google response")));
}

TEST_F(GoogleProviderTest, CapabilitiesAreFixed) {
    const auto capabilities = run(provider_->capabilities());
    EXPECT_EQ(capabilities, provider_->capability_set());
    EXPECT_TRUE(capabilities.mail && capabilities.mail_import && capabilities.server_threads &&
                capabilities.server_search && capabilities.arbitrary_keywords &&
                capabilities.multi_folder_message && capabilities.move_within_account &&
                capabilities.drafts_on_server && capabilities.calendar && capabilities.scheduling &&
                capabilities.tasks && capabilities.contacts && capabilities.oauth);
    EXPECT_FALSE(capabilities.mail_push || capabilities.folder_hierarchy || capabilities.sent_on_server ||
                 capabilities.vacation_response || capabilities.server_rules ||
                 capabilities.shared_mailboxes || capabilities.calendar_ical_native ||
                 capabilities.freebusy || capabilities.directory_search);
    EXPECT_EQ(capabilities.keyword_limit, 10000U);
    EXPECT_EQ(capabilities.max_message_size, 36700160U);
    EXPECT_EQ(provider_->kind(), contracts::AccountKind::Gmail);
    EXPECT_FALSE(provider_->migration_by_folder());
}

TEST_F(GoogleProviderTest, CheckpointCursorsFollowTheirValues) {
    const json::Value a(json::Value::Object{{"ids", json::Value(json::Value::Array{json::Value("1")})}});
    const json::Value a_changed(
        json::Value::Object{{"ids", json::Value(json::Value::Array{json::Value("2")})}});
    const auto first = run(save("mail:INBOX", a, std::nullopt));
    const auto again = run(save("mail:INBOX", a, std::nullopt));
    const auto changed = run(save("mail:INBOX", a_changed, std::nullopt));
    ASSERT_TRUE(first && again && changed);
    EXPECT_EQ(*first, *again);
    EXPECT_NE(*first, *changed);
    EXPECT_EQ(first->size(), 67U);
    EXPECT_EQ(*first, "g1:" + text::to_hex_lower(text::sha256(R"({"ids":["1"]})")));
    const auto none = run(load("mail:INBOX", std::nullopt));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST_F(GoogleProviderTest, AScopeKeepsItsNewestCheckpointAndTheOneBefore) {
    const auto value = [](int n) { return json::Value(json::Value::Object{{"n", json::Value(n)}}); };
    const auto a = run(save("calendar:c1", value(1), std::nullopt));
    const auto b = run(save("calendar:c1", value(2), *a));
    const auto c = run(save("calendar:c1", value(3), *b));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(run(load("calendar:c1", *b)).value_or(std::nullopt), value(2));
    EXPECT_EQ(run(load("calendar:c1", *c)).value_or(std::nullopt), value(3));
    const auto missing =
        std::unexpected(ProviderError::invalid("Google checkpoint is missing; resynchronize this account"));
    EXPECT_EQ(run(load("calendar:c1", *a)), missing);
    // Another scope does not know these cursors.
    EXPECT_EQ(run(load("calendar:c2", *c)), missing);

    // A save after a missing cursor fails and leaves the record as it was.
    const auto records = state_->records;
    EXPECT_EQ(run(save("calendar:c1", value(4), *a)), missing);
    EXPECT_EQ(state_->records, records);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records.begin()->first, "checkpoints:" + text::to_hex_lower(text::sha256("calendar:c1")));

    // A store failure passes unchanged.
    state_->failure = ProviderError::invalid("Could not read Google synchronization state");
    EXPECT_EQ(run(load("calendar:c1", *c)), std::unexpected(*state_->failure));
}

// Two saves of one scope at once, the second after the first's cursor: the second waits for the
// first to be stored instead of reading the record before it and failing.
TEST_F(GoogleProviderTest, SavesOfOneScopeRunOneAfterAnother) {
    const auto value = [](int n) { return json::Value(json::Value::Object{{"n", json::Value(n)}}); };
    const auto a = run(save("tasks:l1", value(1), std::nullopt));
    ASSERT_TRUE(a);
    const std::string b_cursor = *checkpoint_cursor(value(2));
    auto gate = std::make_shared<rt::ManualClock>();
    state_->gate = gate;
    auto b = spawn(save("tasks:l1", value(2), *a));
    gate->wait_for_sleepers(1);
    auto c = spawn(save("tasks:l1", value(3), b_cursor));
    gate->advance(std::chrono::seconds(1));
    EXPECT_EQ(b.get(), b_cursor);
    const auto c_cursor = c.get();
    ASSERT_TRUE(c_cursor) << c_cursor.error().message();
    EXPECT_EQ(run(load("tasks:l1", b_cursor)).value_or(std::nullopt), value(2));
    EXPECT_EQ(run(load("tasks:l1", *c_cursor)).value_or(std::nullopt), value(3));
}

TEST_F(GoogleProviderTest, CursorsOfAnotherFormAreInvalid) {
    const std::string hex(64, 'A');
    const auto invalid_checkpoint = std::unexpected(ProviderError::invalid("Invalid Google checkpoint"));
    EXPECT_EQ(
        run(load("s", "g1:" + hex)),
        std::unexpected(ProviderError::invalid("Google checkpoint is missing; resynchronize this account")));
    for (const std::string& cursor :
         {"g1:" + hex.substr(1), "g1:" + hex + "a", "g2:" + hex, "g1:" + hex.substr(1) + "g"})
        EXPECT_EQ(run(load("s", cursor)), invalid_checkpoint) << cursor;
    EXPECT_TRUE(state_->records.empty());
    EXPECT_EQ(run(save("s", json::Value(std::numeric_limits<double>::infinity()), std::nullopt)),
              invalid_checkpoint);
}

TEST_F(GoogleProviderTest, GmailCheckpointsAreWrittenInNameOrder) {
    Checkpoint checkpoint{.after = std::nullopt,
                          .cutoff = std::nullopt,
                          .folder = "INBOX",
                          .history = "42",
                          .ids = {"b", "a"},
                          .window = 14};
    checkpoint.scanning = true;
    const std::string written = json::to_text(checkpoint);
    EXPECT_EQ(written,
              R"({"after":null,"cutoff":null,"folder":"INBOX","history":"42","ids":["a","b"],"old_ids":[],)"
              R"("page":null,"scanning":true,"window":14})");
    EXPECT_EQ(json::from_text<Checkpoint>(written), checkpoint);
    const auto minimal = json::from_text<Checkpoint>(R"({"ids":[],"history":"1","folder":"f","other":1})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->scanning);
    EXPECT_TRUE(minimal->old_ids.empty());
    EXPECT_FALSE(json::from_text<Checkpoint>(R"({"ids":[],"history":"1"})"));
    EXPECT_FALSE(json::from_text<Checkpoint>(R"({"ids":[],"history":"1","folder":"f","folder":"g"})"));
    EXPECT_FALSE(json::from_text<Checkpoint>(R"({"ids":[1],"history":"1","folder":"f"})"));

    EXPECT_EQ(read_id_set(*json::from_text<json::Value>(R"(["b","a","b"])")),
              (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(read_id_set(*json::from_text<json::Value>(R"(["a",1])")),
              std::unexpected(ProviderError::invalid("Invalid Google checkpoint")));
    EXPECT_EQ(read_id_set(json::Value("a")),
              std::unexpected(ProviderError::invalid("Invalid Google checkpoint")));
}

}  // namespace
}  // namespace quorvane::google
