// The provider object: its two modes, connect's identity and mail store checks, and what it refuses
// before any request.

#include "graph_fixture.hpp"

#include <quorvane/contracts/state_store.hpp>

namespace quorvane::graph {
namespace {

using contracts::AuthKind;
using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;

using GraphProviderObject = GraphFakeServerTest;

contracts::AccountSettings settings(std::string email) {
    return contracts::AccountSettings{.kind = contracts::AccountKind::MicrosoftGraph,
                                      .email = std::move(email),
                                      .display_name = "Ann Example",
                                      .colour = "#2f6db5",
                                      .sync_window = contracts::SyncWindow::All{},
                                      .endpoints = {}};
}

TEST_F(GraphProviderObject, CapabilitiesAndViewsByMode) {
    const auto migration = run(provider_->capabilities());
    EXPECT_EQ(migration.max_message_size, 104857600u);
    EXPECT_FALSE(migration.calendar);
    EXPECT_FALSE(migration.move_within_account);
    EXPECT_TRUE(migration.oauth);
    const auto desktop = run(desktop_->capabilities());
    EXPECT_EQ(desktop.max_message_size, 3000000u);
    EXPECT_TRUE(desktop.calendar);
    EXPECT_TRUE(desktop.scheduling);
    EXPECT_TRUE(desktop.drafts_on_server);
    EXPECT_EQ(provider_->kind(), contracts::AccountKind::MicrosoftGraph);
    EXPECT_EQ(provider_->received_bytes(), 0u);
    EXPECT_NE(provider_->mail(), nullptr);
    EXPECT_EQ(provider_->calendar(), nullptr);
    EXPECT_EQ(provider_->contacts(), nullptr);
}

TEST_F(GraphProviderObject, ConnectChecksTheIdentityAndTheMailStore) {
    server_->script([](GraphScript& s) { s.add_folder("F1", "Inbox", {}, "inbox"); });
    // Letter case of the address does not matter; the identity keeps Graph's form.
    auto connected = run(provider_->connect(settings("ANN@contoso.EXAMPLE"), contracts::Credentials{}));
    ASSERT_TRUE(connected) << connected.error().message();
    ASSERT_EQ(connected->identities.size(), 1u);
    EXPECT_EQ(
        connected->identities[0],
        (contracts::Identity{.name = "Ann Example", .email = "ann@contoso.example", .is_default = true}));
    EXPECT_EQ(connected->capabilities, run(provider_->capabilities()));
    const auto probes = requests_to("/v1.0/me/mailFolders");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].target, "/v1.0/me/mailFolders?%24top=1&%24select=id");

    EXPECT_EQ(run(provider_->connect(settings("bob@contoso.example"), contracts::Credentials{})),
              std::unexpected(ProviderError::auth(AuthKind::PermissionDenied)));
    server_->script([](GraphScript& s) { s.user_id = "another-user"; });
    EXPECT_EQ(run(provider_->connect(settings("ann@contoso.example"), contracts::Credentials{})),
              std::unexpected(ProviderError::auth(AuthKind::PermissionDenied)));
    server_->script([&](GraphScript& s) { s.user_id = provider_->user(); });

    server_->http().queue_fault("/v1.0/me/mailFolders",
                                FakeFault{.reply = FakeReply{.body = R"({"items":[]})"}});
    EXPECT_EQ(run(provider_->connect(settings("ann@contoso.example"), contracts::Credentials{})),
              std::unexpected(invalid()));
    server_->http().queue_fault("/v1.0/me/mailFolders",
                                FakeFault{.reply = GraphScript::error_reply(403, "ErrorAccessDenied")});
    EXPECT_EQ(run(provider_->connect(settings("ann@contoso.example"), contracts::Credentials{})),
              std::unexpected(ProviderError::auth(AuthKind::PermissionDenied)));
}

TEST_F(GraphProviderObject, RefusalsComeBeforeAnyRequest) {
    const auto read_only =
        std::unexpected(ProviderError::unsupported("Read-only Microsoft migration source"));
    const auto message = ref("m1");
    for (const auto& provider : {provider_, desktop_}) {
        SCOPED_TRACE(provider->desktop_mode() ? "desktop" : "read-only");
        EXPECT_EQ(run(provider->create_folder(std::nullopt, "New")), read_only);
        EXPECT_EQ(run(provider->rename_folder(ref("F1"), "New")), read_only);
        EXPECT_EQ(run(provider->delete_folder(ref("F1"))), read_only);
        EXPECT_EQ(run(provider->fetch_part(message, "1")), read_only);
        EXPECT_EQ(
            run(provider->import_mime(ref("F1"), contracts::MimeImport::of({}, contracts::SharedBytes("x")))),
            read_only);
        EXPECT_EQ(run(provider->subscribe_push({ref("F1")})).error(), read_only.error());
        EXPECT_EQ(run(provider->set_keywords({message}, {"a"}, {})), read_only);
        EXPECT_EQ(run(provider->copy_messages({message}, ref("F2"))), read_only);
        EXPECT_EQ(run(provider->search(contracts::SearchQuery{.text = "x"})), read_only);
    }
    EXPECT_EQ(run(provider_->sync_folder(ref("F1"), std::nullopt, contracts::SyncWindow::All{})), read_only);
    EXPECT_EQ(run(provider_->fetch_envelopes(ref("F1"), {"m1"})), read_only);
    EXPECT_EQ(run(provider_->reconcile_messages({ref("F1")}, {"m1"})), std::nullopt);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(GraphProviderObject, ReferencesOfAnotherAccountOrTooLongAreRefused) {
    auto foreign = ref("m1");
    foreign.account_id = *contracts::LocalId::from_row_id(8);
    const auto foreign_account = std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    EXPECT_EQ(run(provider_->fetch_mime(foreign)), foreign_account);
    EXPECT_EQ(run(provider_->fetch_mime(ref(std::string(4097, 'm')))), std::unexpected(invalid()));
    EXPECT_EQ(run(provider_->fetch_mime(ref(""))), std::unexpected(invalid()));
    EXPECT_EQ(run(provider_->export_mime(foreign)), foreign_account);
    EXPECT_EQ(run(provider_->migration_page(foreign, std::nullopt)), foreign_account);
    EXPECT_TRUE(server_->requests().empty());
    // A path segment that would move the path is refused, not skipped.
    EXPECT_EQ(run(provider_->fetch_mime(ref(".."))), std::unexpected(invalid()));
    EXPECT_TRUE(server_->requests().empty());
}

class NoState final : public contracts::StateStore {
  public:
    contracts::Async<std::optional<json::Value>> get(std::string) override { co_return std::nullopt; }
    contracts::Async<void> put(std::string, json::Value) override {
        co_return std::expected<void, ProviderError>{};
    }
    contracts::Async<bool> reserve(std::string, json::Value) override { co_return true; }
};

TEST_F(GraphProviderObject, WithStateReplacesTheStore) {
    auto first = std::make_shared<NoState>();
    auto second = std::make_shared<NoState>();
    auto with_first = GraphProvider::with_state(desktop_, first);
    EXPECT_EQ(with_first->state(), first);
    EXPECT_TRUE(with_first->desktop_mode());
    auto with_second = GraphProvider::with_state(with_first, second);
    EXPECT_EQ(with_second->state(), second);
    EXPECT_EQ(with_second->user(), desktop_->user());
    EXPECT_EQ(desktop_->state(), nullptr);
}

TEST_F(GraphProviderObject, MigrationIdentityNamesTheUser) {
    auto identity = run(provider_->migration_identity());
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, "graph:" + provider_->user());
    EXPECT_TRUE(provider_->migration_by_folder());
}

}  // namespace
}  // namespace quorvane::graph
