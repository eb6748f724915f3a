// A Microsoft account through the program's factory: signed in with the core's browser sign-in
// against the scripted OAuth server (the browser played by an HTTP client that follows the
// authorization redirect), its user named by the scripted Graph server, and then a migration source
// built from what the sign-in stored. Both scripted servers speak HTTPS with the test CA.

#include "quorvane/providers/default_factory.hpp"

#include <quorvane/core/account_removal.hpp>
#include <quorvane/core/core.hpp>
#include <quorvane/core/microsoft_account_sign_in.hpp>
#include <quorvane/core/microsoft_context.hpp>
#include <quorvane/core/microsoft_grant.hpp>
#include <quorvane/core/migration_provider.hpp>
#include <quorvane/core/vault.hpp>
#include <quorvane/graph/provider.hpp>
#include <quorvane/keychain/memory_keychain.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_graph_server.hpp>
#include <quorvane/testing/fake_oauth_server.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::providers {
namespace {

using testing::OAuthScript;

constexpr std::string_view migration_registration =
    R"({"client_id": "00000000-0000-4000-a000-000000000002"})";

tls::Reach test_reach() {
    return tls::Reach{.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem()),
                      .host_overrides = {},
                      .clock = rt::default_clock(),
                      .connect_timeout = std::nullopt,
                      .total_timeout = std::nullopt};
}

class GraphSignIn : public ::testing::Test {
  protected:
    GraphSignIn() {
        std::string user;
        std::string mail;
        graph_->script([&](testing::GraphScript& s) {
            s.tokens = {"graph-token-1", "graph-token-2"};
            user = s.user_id;
            mail = *s.mail;
        });
        // The identity platform issues exactly the tokens Graph accepts, for Graph's user.
        oauth_->script([&](OAuthScript& s) {
            s.user.subject = user;
            s.user.email = mail;
            s.next_access_tokens = {"graph-token-1", "graph-token-2"};
        });
    }

    ~GraphSignIn() override {
        for (auto& thread : browsers_)
            if (thread.joinable()) thread.join();
        // A dropped core only asks its removal worker to stop: let the runtime deliver that.
        std::weak_ptr<const void> worker;
        if (core_) worker = core_->removal_worker->task_alive();
        core_.reset();
        for (int turn = 0; turn < 10'000 && !worker.expired(); ++turn) {
            runtime_.block_on(yield_once());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        runtime_.stop();
    }

    static asio::awaitable<void> yield_once() {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

    core::Core& open_core() {
        core::OpenOptions options{
            .migration = core::MigrationInput{},
            .profile_dir = dir_.path(),
            .vault = vault_,
            .factory = std::make_shared<DefaultProviderFactory>(
                runtime_.executor(), graph::Endpoint{.base_url = graph_->base_url(), .reach = test_reach()}),
            .configuration_sync = false,
            .mobile = false,
            .clock = rt::default_clock(),
            .diagnostics = [](std::string_view) {},
            .desktop_google_runtime = {},
            .browser =
                [this](const std::string& url) {
                    // Started, not waited for, as the program's launcher: the browser goes on by itself.
                    std::lock_guard lock(mutex_);
                    browsers_.emplace_back([this, url] {
                        auto page = testing::follow_authorization(url);
                        std::lock_guard inner(mutex_);
                        pages_.push_back(std::move(page));
                    });
                    return core::browser::Launch::opened;
                },
            .microsoft =
                core::microsoft::Platform{
                    .registrations = {.google = std::nullopt,
                                      .microsoft_read_write = std::nullopt,
                                      .microsoft_read_only = migration_registration},
                    .endpoints = {.authorization_url = oauth_->url(OAuthScript::microsoft_authorize_path),
                                  .token_url = oauth_->url(OAuthScript::microsoft_token_path)},
                    .reach = test_reach()}};
        auto opened = runtime_.block_on(core::open(std::move(options)));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        core_ = std::move(*opened);
        return *core_;
    }

    std::string grant_text(const core::Core& core, const std::string& user) const {
        auto text = vault_->get(core::microsoft::key(core.store.profile_namespace(), user,
                                                     "00000000-0000-4000-a000-000000000002"));
        return text && *text ? std::string((*text)->reveal()) : "<none>";
    }

    // The requests Graph received from `from` on: the first one's path, and the bearer tokens they
    // carried, each once.
    std::pair<std::string, std::set<std::string>> graph_requests(std::size_t from) const {
        const auto all = graph_->requests();
        std::set<std::string> bearers;
        for (std::size_t i = from; i < all.size(); ++i)
            bearers.insert(all[i].header("Authorization").value_or("<none>"));
        const std::string first =
            from < all.size() ? all[from].target.substr(0, all[from].target.find('?')) : "";
        return {first, bearers};
    }

    testing::TempDir dir_;
    std::unique_ptr<testing::FakeOAuthServer> oauth_ = testing::FakeOAuthServer::start();
    std::unique_ptr<testing::FakeGraphServer> graph_ = testing::FakeGraphServer::start();
    std::shared_ptr<core::OsKeychain> vault_ =
        std::make_shared<core::OsKeychain>(std::make_shared<keychain::MemoryKeychain>());
    std::mutex mutex_;
    std::vector<std::thread> browsers_;
    std::vector<std::string> pages_;
    std::optional<core::Core> core_;
    rt::Runtime runtime_{2, 2};
};

TEST_F(GraphSignIn, TheFactoryBuildsTheMigrationSourceFromTheStoredSignIn) {
    core::Core& core = open_core();
    auto signed_in =
        runtime_.block_on(core::microsoft::sign_in_microsoft_account(core, std::nullopt, std::nullopt));
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    EXPECT_EQ(signed_in->email, "ann@contoso.example");
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(pages_,
                  std::vector<std::string>{"200 Microsoft sign-in response received. Return to the app."});
    }
    std::string user;
    graph_->script([&](testing::GraphScript& s) { user = s.user_id; });
    const std::string saved_grant = grant_text(core, user);
    ASSERT_NE(saved_grant, "<none>");
    // The sign-in asked Graph who signed in and connected with the same token.
    const std::size_t signing_requests = graph_->requests().size();
    EXPECT_EQ(graph_requests(0),
              (std::pair<std::string, std::set<std::string>>{"/v1.0/me", {"Bearer graph-token-1"}}));

    // The migration source: its token comes from the stored grant, refreshed and checked again.
    auto provider = runtime_.block_on(core::migration_provider(core, signed_in->id));
    ASSERT_TRUE(provider) << provider.error().message;
    EXPECT_EQ((*provider)->kind(), contracts::AccountKind::MicrosoftGraph);
    EXPECT_EQ((*provider)->calendar(), nullptr);  // a migration source reads mail only
    EXPECT_EQ(graph_requests(signing_requests),
              (std::pair<std::string, std::set<std::string>>{"/v1.0/me", {"Bearer graph-token-2"}}));
    EXPECT_EQ(oauth_->requests_to(OAuthScript::microsoft_token_path).size(), 2u);

    // The refresh rotated the refresh token; the rest of the grant stayed.
    auto before = core::microsoft::Grant::from_json(saved_grant);
    auto after = core::microsoft::Grant::from_json(grant_text(core, user));
    ASSERT_TRUE(before && after);
    EXPECT_NE(after->refresh, before->refresh);
    after->refresh = before->refresh;
    EXPECT_EQ(*after, *before);
}

// A token Graph refuses is given back to the sign-in's own token source, which refreshes it once
// through the identity platform; a request refused again with the fresh token means the account
// must be signed in again, with no further refresh or attempt.
TEST_F(GraphSignIn, ARefusedTokenIsRefreshedOnceAndARefusedRefreshNeedsASignIn) {
    core::Core& core = open_core();
    auto signed_in =
        runtime_.block_on(core::microsoft::sign_in_microsoft_account(core, std::nullopt, std::nullopt));
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    auto provider = runtime_.block_on(core::migration_provider(core, signed_in->id));
    ASSERT_TRUE(provider) << provider.error().message;
    const std::string mime = "Subject: Hello\r\n\r\nBody\r\n";
    graph_->script([&](testing::GraphScript& s) {
        s.add_folder("AAMk-inbox", "Inbox", {}, "inbox");
        s.add_message("AAMk-inbox", "AAMk-1", mime, testing::GraphScript::message_properties("Hello"));
    });
    oauth_->script([](OAuthScript& s) {
        s.next_access_tokens.push_back("graph-token-3");
        s.next_access_tokens.push_back("graph-token-4");
    });
    const contracts::RemoteRef message{
        .account_id = signed_in->id, .remote_id = "AAMk-1", .remote_rev = std::nullopt};
    const std::string message_path = "/v1.0/me/messages/AAMk-1/$value";
    // The path and bearer token of every Graph request from `from` on.
    const auto requests_from = [&](std::size_t from) {
        std::vector<std::pair<std::string, std::string>> out;
        const auto all = graph_->requests();
        for (std::size_t i = from; i < all.size(); ++i)
            out.emplace_back(all[i].target.substr(0, all[i].target.find('?')),
                             all[i].header("Authorization").value_or("<none>"));
        return out;
    };
    using Seen = std::vector<std::pair<std::string, std::string>>;

    // Graph no longer takes the cached token: one refresh, its identity checked, the request again.
    graph_->script([](testing::GraphScript& s) { s.tokens = {"graph-token-3"}; });
    std::size_t before = graph_->requests().size();
    auto fetched = runtime_.block_on((*provider)->mail()->fetch_mime(message));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(*fetched, mime);
    EXPECT_EQ(requests_from(before), (Seen{{message_path, "Bearer graph-token-2"},
                                           {"/v1.0/me", "Bearer graph-token-3"},
                                           {message_path, "Bearer graph-token-3"}}));
    EXPECT_EQ(oauth_->requests_to(OAuthScript::microsoft_token_path).size(), 3u);

    // Refused with the cached token and again with the one refreshed for it: sign-in required.
    graph_->script([](testing::GraphScript& s) { s.tokens = {"graph-token-3", "graph-token-4"}; });
    for (int i = 0; i < 2; ++i)
        graph_->http().queue_fault(
            message_path, testing::FakeFault{
                              .reply = testing::GraphScript::error_reply(401, "InvalidAuthenticationToken")});
    before = graph_->requests().size();
    auto refused = runtime_.block_on((*provider)->mail()->fetch_mime(message));
    EXPECT_EQ(refused, std::unexpected(contracts::ProviderError::auth(contracts::AuthKind::SignInRequired)));
    EXPECT_EQ(requests_from(before), (Seen{{message_path, "Bearer graph-token-3"},
                                           {"/v1.0/me", "Bearer graph-token-4"},
                                           {message_path, "Bearer graph-token-4"}}));
    EXPECT_EQ(oauth_->requests_to(OAuthScript::microsoft_token_path).size(), 4u);
}

TEST_F(GraphSignIn, TheWritableProviderOfADesktopSourceKeepsItsStateStore) {
    DefaultProviderFactory factory(runtime_.executor(),
                                   graph::Endpoint{.base_url = graph_->base_url(), .reach = test_reach()});
    const contracts::AccountSettings settings{.kind = contracts::AccountKind::MicrosoftGraph,
                                              .email = "ann@contoso.example",
                                              .display_name = "Ann",
                                              .colour = "#2f6db5",
                                              .sync_window = contracts::SyncWindow::All{},
                                              .endpoints = {}};
    struct NoState final : contracts::StateStore {
        contracts::Async<std::optional<json::Value>> get(std::string) override { co_return std::nullopt; }
        contracts::Async<void> put(std::string, json::Value) override {
            co_return std::expected<void, contracts::ProviderError>{};
        }
        contracts::Async<bool> reserve(std::string, json::Value) override { co_return true; }
    };
    auto state = std::make_shared<NoState>();
    auto tokens = std::make_shared<core::microsoft::StaticToken>(contracts::SecretString("graph-token-1"));
    for (const bool desktop : {false, true}) {
        SCOPED_TRACE(desktop ? "desktop" : "migration");
        auto built =
            factory.create_graph(settings, core::GraphSource{.account = *contracts::LocalId::from_row_id(4),
                                                             .user_id = "u",
                                                             .tokens = tokens,
                                                             .desktop = desktop,
                                                             .state = desktop ? state : nullptr});
        ASSERT_TRUE(built);
        auto graph = std::dynamic_pointer_cast<graph::GraphProvider>(*built);
        ASSERT_TRUE(graph);
        EXPECT_EQ(graph->desktop_mode(), desktop);
        EXPECT_EQ(graph->state() != nullptr, desktop);
        EXPECT_EQ(graph->account_id().value(), 4);
    }
    auto missing = factory.create_graph(
        settings,
        core::GraphSource{.account = *contracts::LocalId::from_row_id(4), .user_id = "u", .tokens = nullptr});
    EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace quorvane::providers
