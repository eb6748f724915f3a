#pragma once
// Helpers of the browser sign-in tests: the scripted OAuth server of the test support on loopback, a
// Google authorization pointed at it (the test CA trusted, a manual clock), and a grant stored in the
// vault as a completed sign-in leaves it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "../account_manager_fixture.hpp"
#include "../foreground_launcher.hpp"
#include "quorvane/core/browser.hpp"
#include "quorvane/core/google_oauth.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/testing/fake_oauth_server.hpp"
#include "quorvane/testing/test_ca.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core::testing {

using quorvane::testing::FakeOAuthServer;
using quorvane::testing::OAuthScript;
using quorvane::testing::OAuthVariant;

// The endpoints of `server`, reached with the test CA and `clock`.
inline google_oauth::Network scripted_network(const FakeOAuthServer& server,
                                              std::shared_ptr<rt::Clock> clock) {
    return google_oauth::Network{
        .endpoints = {.authorization_url = server.url(OAuthScript::google_authorization_path),
                      .token_url = server.url(OAuthScript::google_token_path),
                      .userinfo_url = server.url(OAuthScript::google_userinfo_path),
                      .profile_url = server.url(OAuthScript::gmail_profile_path)},
        .reach = {
            .trust_anchors = tls::TrustAnchors::only(quorvane::testing::TestCa::instance().certificate_pem()),
            .host_overrides = {},
            .clock = std::move(clock),
            .connect_timeout = std::nullopt,
            .total_timeout = std::nullopt}};
}

// The desktop Google runtime a core under test builds (OpenOptions::desktop_google_runtime): the
// scripted server's registration and network. `server` must outlive the core.
inline auto scripted_google_runtime(FakeOAuthServer& server, std::shared_ptr<rt::Clock> clock) {
    return [&server, clock](const store::Store& store, const std::shared_ptr<CredentialVault>& vault) {
        std::string client_id;
        std::optional<contracts::SecretString> secret;
        server.script([&](OAuthScript& s) {
            client_id = s.google_client_id;
            secret.emplace(*s.google_client_secret);
        });
        auto made = google_oauth::GoogleAuthorization::create(
            google_oauth::GoogleClientConfig{.client_id = client_id, .client_secret = std::move(secret)},
            vault, store.profile_namespace(), scripted_network(server, clock));
        EXPECT_TRUE(made) << outcome(made);
        return std::make_shared<google_oauth::GoogleRuntime>(std::move(*made));
    };
}

// The Microsoft endpoints of `server`, reached like scripted_network's, with `registrations`.
inline microsoft::Platform scripted_microsoft_platform(const FakeOAuthServer& server,
                                                       std::shared_ptr<rt::Clock> clock,
                                                       ClientFiles registrations = {}) {
    auto network = scripted_network(server, std::move(clock));
    return microsoft::Platform{
        .registrations = registrations,
        .endpoints = {.authorization_url = server.url(OAuthScript::microsoft_authorize_path),
                      .token_url = server.url(OAuthScript::microsoft_token_path)},
        .reach = std::move(network.reach)};
}

// Graph's "me" as a fake knows it: the user the scripted OAuth server issued `token` to; a token it
// never issued is refused as Graph refuses one (401, sign in again).
inline std::expected<GraphUser, contracts::ProviderError> issued_to(FakeOAuthServer& server,
                                                                    const std::string& token) {
    std::optional<GraphUser> user;
    server.script([&](OAuthScript& s) {
        if (auto found = s.access_tokens.find(token); found != s.access_tokens.end())
            user = GraphUser{.id = found->second.subject, .address = found->second.email};
    });
    if (!user) return std::unexpected(contracts::ProviderError::auth(contracts::AuthKind::SignInRequired));
    return *user;
}

// Graph's "me" as a fake: the user the scripted OAuth server issued the token to, or, when told so,
// another user.
class FakeGraphProfile final : public ProviderFactory {
  public:
    explicit FakeGraphProfile(FakeOAuthServer& server) : server_(server) {}

    std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> create(
        contracts::LocalId, const contracts::AccountSettings&) override {
        return std::unexpected(contracts::ProviderError::unsupported("not in this test"));
    }

    contracts::Async<GraphUser> graph_identity(std::shared_ptr<contracts::TokenSource> tokens) override {
        ++asked_;
        auto token = co_await tokens->token();
        if (!token) co_return std::unexpected(std::move(token.error()));
        auto user = issued_to(server_, std::string(token->reveal()));
        if (user && other_user_) user->id = "someone-else";
        co_return user;
    }

    std::atomic<int> asked_{0};
    std::atomic<bool> other_user_{false};

  private:
    FakeOAuthServer& server_;
};

// The browsers a sign-in test plays: its opener logs each URL it is given and follows it on a thread
// of its own once the test releases them. Released and joined when it ends, so a fixture declares it
// after what `follow` uses.
class PlayedBrowsers {
  public:
    using Follow = std::function<void(const std::string& url)>;

    explicit PlayedBrowsers(Follow follow) : follow_(std::move(follow)) {}
    PlayedBrowsers(const PlayedBrowsers&) = delete;
    PlayedBrowsers& operator=(const PlayedBrowsers&) = delete;
    ~PlayedBrowsers() {
        release();
        join();
    }

    browser::Opener opener() {
        return [this](const std::string& url) {
            {
                std::lock_guard lock(mutex_);
                urls_.push_back(url);
                threads_.emplace_back([this, url] {
                    gate_.wait();
                    follow_(url);
                });
            }
            opened_.notify_all();
            return browser::Launch::opened;
        };
    }

    // Waits until `count` browsers were opened: the sign-in opens its browser beside its wait.
    void wait_opened(std::size_t count) {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return urls_.size() >= count; });
    }

    void release() {
        if (!released_) {
            released_ = true;
            open_gate_.set_value();
        }
    }

    // Waits until every browser opened so far has logged what it saw: the sign-in may end before that.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
    }

    std::size_t opened() {
        std::lock_guard lock(mutex_);
        return urls_.size();
    }

    // The fields of the query of the `index`th URL opened.
    std::map<std::string, std::string> authorization_query(std::size_t index) {
        std::lock_guard lock(mutex_);
        const auto& url = urls_.at(index);
        return quorvane::testing::oauth_form_fields(url.substr(url.find('?') + 1));
    }

  private:
    Follow follow_;
    std::promise<void> open_gate_;
    std::shared_future<void> gate_ = open_gate_.get_future().share();
    bool released_ = false;
    std::mutex mutex_;
    std::condition_variable opened_;
    std::vector<std::string> urls_;
    std::vector<std::thread> threads_;
};

// What a sign-in through a launcher that stays running showed.
struct ForegroundSignIn {
    std::optional<std::string> page;  // the browser's page after the redirect, if answered meanwhile
    std::string result;               // the sign-in's outcome
    bool launcher_ran_on = false;     // the launcher still ran when the sign-in had ended
    std::optional<std::vector<int>> descriptors;  // those the launcher took into the browser
    bool port_refused = false;                    // the callback port refused a connection after the sign-in
};

// Whether a connection to the port of the authorization request's redirect is refused.
inline bool redirect_refuses(const std::string& authorization_url) {
    const auto fields =
        quorvane::testing::oauth_form_fields(authorization_url.substr(authorization_url.find('?') + 1));
    const auto redirect = url::Url::parse(fields.contains("redirect_uri") ? fields.at("redirect_uri") : "");
    if (!redirect || !redirect->port()) return false;
    asio::io_context io;
    asio::ip::tcp::socket late(io);
    std::error_code error;
    late.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *redirect->port()), error);
    return error == asio::error::connection_refused;
}

// The person at the browser that `launcher` became: once it runs, follows the authorization request
// and takes the page, while the launcher goes on running; then the end of the sign-in `signing`. The
// bounds are far beyond the work and guard against a hang only: a sign-in that waits for its launcher
// never answers the redirect, and the launcher is then closed to let it go on.
template <class T>
ForegroundSignIn browse_in_foreground(ForegroundLauncher& launcher,
                                      std::future<std::optional<std::expected<T, CoreError>>>& signing) {
    ForegroundSignIn seen;
    if (!launcher.wait_running()) return seen;
    seen.descriptors = launcher.descriptors();
    auto browsing = std::async(
        std::launch::async, [url = launcher.url()] { return quorvane::testing::follow_authorization(url); });
    if (browsing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        launcher.close_and_wait_reaped();
        (void)browsing.get();
        return seen;
    }
    seen.page = browsing.get();
    if (signing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        seen.result = "<not ended>";
        return seen;
    }
    auto result = signing.get();
    seen.result = result ? outcome(*result) : "<no result>";
    seen.launcher_ran_on = launcher.running();
    seen.port_refused = redirect_refuses(launcher.url());
    return seen;
}

class SignInFixture : public AccountManagerFixture {
  protected:
    google_oauth::Network network() const { return scripted_network(*server_, clock_); }

    google_oauth::GoogleClientConfig registration() const {
        std::optional<contracts::SecretString> secret;
        server_->script([&](OAuthScript& s) {
            if (s.google_client_secret) secret.emplace(*s.google_client_secret);
        });
        return google_oauth::GoogleClientConfig{.client_id = client_id(), .client_secret = std::move(secret)};
    }

    std::string client_id() const {
        std::string id;
        server_->script([&](OAuthScript& s) { id = s.google_client_id; });
        return id;
    }

    // The desktop client, or the migration client.
    google_oauth::GoogleAuthorization authorization(bool migration = false) const {
        auto made = migration ? google_oauth::GoogleAuthorization::create_for_migration(
                                    registration(), vault_, store_.profile_namespace(), network())
                              : google_oauth::GoogleAuthorization::create(
                                    registration(), vault_, store_.profile_namespace(), network());
        EXPECT_TRUE(made) << outcome(made);
        return std::move(*made);
    }

    google_oauth::GoogleIdentity ann() const {
        google_oauth::GoogleIdentity identity;
        server_->script(
            [&](OAuthScript& s) { identity = {.subject = s.user.subject, .email = s.user.email}; });
        return identity;
    }

    // Stores a grant of `identity` with `scopes` and a refresh token the server knows for them; the
    // grant's key.
    std::string store_grant(const google_oauth::GoogleAuthorization& authorization,
                            const google_oauth::GoogleIdentity& identity, std::vector<std::string> scopes) {
        std::string joined;
        for (const auto& scope : scopes)
            joined += (joined.empty() ? "" : " ") + scope;
        std::string refresh_token;
        server_->script([&](OAuthScript& s) { refresh_token = s.issue_google_refresh_token(joined); });
        const google_oauth::Grant grant{.issuer = std::string(google_oauth::google_issuer()),
                                        .client_id = authorization.client_id(),
                                        .subject = identity.subject,
                                        .email = identity.email,
                                        .scopes = std::move(scopes),
                                        .refresh_token = contracts::SecretString(refresh_token)};
        const auto key = authorization.key(identity);
        EXPECT_TRUE(key) << outcome(key);
        auto text = grant.to_json();
        EXPECT_TRUE(text) << outcome(text);
        EXPECT_TRUE(vault_->put(*key, *text));
        return *key;
    }

    static std::vector<std::string> read_write() {
        return {google_oauth::read_write_scopes.begin(), google_oauth::read_write_scopes.end()};
    }

    // The grant stored under `key`, read back.
    google_oauth::Grant stored_grant(const std::string& key) const {
        auto text = vault_->get(key);
        EXPECT_TRUE(text && *text) << "no grant under " << key;
        auto grant = google_oauth::Grant::from_json((*text)->reveal());
        EXPECT_TRUE(grant) << outcome(grant);
        return grant.value_or(google_oauth::Grant{});
    }

    std::size_t token_requests() const { return server_->requests_to(OAuthScript::google_token_path).size(); }

    google_oauth::State state_of(const google_oauth::GoogleAuthorization& authorization) {
        return runtime_.block_on(
            [](google_oauth::GoogleAuthorization a) -> asio::awaitable<google_oauth::State> {
                auto locked = co_await a.lock_state();
                co_return **locked;
            }(authorization));
    }

    // "<token>" of a success, or the outcome of the error.
    std::string token_outcome(const google_oauth::GoogleAuthorization& authorization,
                              const google_oauth::GoogleIdentity& identity) {
        auto token = runtime_.block_on(authorization.access_token(identity));
        if (!token) return outcome(token);
        return std::string(token->reveal());
    }

    std::unique_ptr<FakeOAuthServer> server_ = FakeOAuthServer::start();
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

}  // namespace quorvane::core::testing
