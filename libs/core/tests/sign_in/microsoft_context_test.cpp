// The token source of a stored Microsoft account against the scripted OAuth server's Microsoft token
// endpoint, and the Graph provider's state store over the profile's store. Graph's own profile is a
// fake here that names the user the scripted server issued the token to.

#include "quorvane/core/microsoft_context.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvane/core/microsoft_grant.hpp"
#include "quorvane/json/codec.hpp"
#include "sign_in_fixture.hpp"

namespace quorvane::core::testing {
namespace {

using namespace std::chrono_literals;
using microsoft::Context;
using microsoft::GraphState;

// "<token>" of a success, or the provider error's text.
template <class T>
std::string provider_outcome(const std::expected<T, contracts::ProviderError>& result) {
    if (!result) return fmt::format("{}", result.error());
    if constexpr (std::is_same_v<T, contracts::SecretString>)
        return std::string(result->reveal());
    else
        return ok;
}

class MicrosoftContext : public SignInFixture {
  protected:
    std::string user_id() const {
        std::string id;
        server_->script([&](OAuthScript& s) { id = s.user.subject; });
        return id;
    }
    std::string ms_client_id() const {
        std::string id;
        server_->script([&](OAuthScript& s) { id = s.microsoft_client_id; });
        return id;
    }

    microsoft::Platform platform() const { return scripted_microsoft_platform(*server_, clock_); }

    std::string key() const { return microsoft::key(store_.profile_namespace(), user_id(), ms_client_id()); }

    // A grant as the sign-in leaves it, for `user` (the signed-in user by default).
    void store_grant(std::optional<std::string> user = std::nullopt) {
        std::string refresh;
        server_->script([&](OAuthScript& s) {
            refresh = s.issue_microsoft_refresh_token("https://graph.microsoft.com/Mail.Read");
        });
        const microsoft::Grant grant{.client = ms_client_id(),
                                     .user = user.value_or(user_id()),
                                     .email = "ann@example.com",
                                     .refresh = contracts::SecretString(refresh)};
        auto text = grant.to_json();
        ASSERT_TRUE(text) << outcome(text);
        ASSERT_TRUE(vault_->put(key(), *text));
    }

    std::shared_ptr<Context> context() {
        return std::make_shared<Context>(Context::Parts{.account = id(2),
                                                        .user_id = user_id(),
                                                        .client_id = ms_client_id(),
                                                        .key = key(),
                                                        .vault = vault_,
                                                        .refresh_lock = refresh_lock_,
                                                        .desktop = false,
                                                        .platform = platform(),
                                                        .graph = graph_});
    }

    std::string token(const std::shared_ptr<Context>& context) {
        return provider_outcome(runtime_.block_on(context->token()));
    }

    std::size_t refreshes() const { return server_->requests_to(OAuthScript::microsoft_token_path).size(); }

    std::shared_ptr<rt::AsyncMutex> refresh_lock_ = std::make_shared<rt::AsyncMutex>();
    std::shared_ptr<FakeGraphProfile> graph_ = std::make_shared<FakeGraphProfile>(*server_);
};

TEST_F(MicrosoftContext, TwoCallsOnAnEmptyCacheRefreshOnceAndTheRotatedRefreshTokenIsWrittenBack) {
    store_grant();
    const std::string before = item(key());
    auto source = context();
    // Both calls run at once: the second waits for the first and takes the token it cached.
    auto first = asio::co_spawn(runtime_.executor(), source->token(), asio::use_future);
    auto second = asio::co_spawn(runtime_.executor(), source->token(), asio::use_future);
    const std::pair both{provider_outcome(first.get()), provider_outcome(second.get())};
    EXPECT_EQ(both.first, both.second);
    EXPECT_TRUE(both.first.starts_with("fake-access-")) << both.first;
    EXPECT_EQ(refreshes(), 1U);
    EXPECT_EQ(graph_->asked_, 1);

    // Only the refresh token changed, to the one the answer carried.
    auto stored = microsoft::Grant::from_json(item(key()));
    auto earlier = microsoft::Grant::from_json(before);
    ASSERT_TRUE(stored && earlier);
    EXPECT_NE(stored->refresh, earlier->refresh);
    stored->refresh = earlier->refresh;
    EXPECT_EQ(*stored, *earlier);
}

TEST_F(MicrosoftContext, ATokenIsReusedUntilAMinuteBeforeItsExpiry) {
    struct Row {
        std::uint64_t expires_in;
        std::chrono::seconds later;
        std::size_t refreshes;
    };
    for (const Row row : {Row{3600, 3539s, 1}, Row{3600, 3540s, 2}, Row{60, 0s, 2}, Row{30, 0s, 2}}) {
        SCOPED_TRACE(fmt::format("expires_in {} after {}s", row.expires_in, row.later.count()));
        server_->script([&](OAuthScript& s) { s.expires_in = row.expires_in; });
        store_grant();
        auto source = context();
        const std::size_t before = refreshes();
        const std::string first = token(source);
        clock_->advance(row.later);
        const std::string second = token(source);
        EXPECT_EQ(refreshes() - before, row.refreshes);
        EXPECT_EQ(first == second, row.refreshes == 1) << first << " " << second;
    }
}

TEST_F(MicrosoftContext, RefusedRefreshesLeaveCacheAndGrantAsTheyWere) {
    struct Row {
        const char* name;
        std::optional<OAuthVariant> variant;  // of the token endpoint
        std::optional<std::string> grant_user;
        bool other_graph_user;
        std::string expected;
        std::size_t requests;
    };
    const std::string sign_in = "Sign in required";
    const Row rows[] = {
        {"grant of another user", std::nullopt, "another-user", false, sign_in, 0},
        {"token endpoint 400", OAuthVariant::denied, std::nullopt, false, sign_in, 1},
        {"token endpoint 503", OAuthVariant::unavailable, std::nullopt, false,
         "Network unavailable: Microsoft authorization temporarily unavailable", 1},
        {"token endpoint 429", OAuthVariant::throttled, std::nullopt, false,
         "Network unavailable: Microsoft authorization temporarily unavailable", 1},
        {"token of another Graph user", std::nullopt, std::nullopt, true, "Permission denied", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store_grant(row.grant_user);
        const std::string grant_before = item(key());
        if (row.variant) server_->queue("microsoft-token", *row.variant);
        graph_->other_user_ = row.other_graph_user;
        auto source = context();
        const std::size_t before = refreshes();
        EXPECT_EQ(token(source), row.expected);
        EXPECT_EQ(refreshes() - before, row.requests);
        EXPECT_EQ(item(key()), grant_before);
        // Nothing was cached: the next call asks again.
        graph_->other_user_ = false;
        if (!row.grant_user) {
            EXPECT_TRUE(token(source).starts_with("fake-access-"));
            EXPECT_EQ(refreshes() - before, row.requests + 1);
        }
    }
}

TEST_F(MicrosoftContext, NoStoredGrantNeedsASignIn) {
    EXPECT_EQ(token(context()), "Sign in required");
    EXPECT_EQ(refreshes(), 0U);
}

TEST_F(MicrosoftContext, InvalidateForgetsOnlyTheCachedToken) {
    store_grant();
    auto source = context();
    const std::string first = token(source);
    runtime_.block_on(source->invalidate(contracts::SecretString("not-the-cached-one")));
    EXPECT_EQ(token(source), first);
    EXPECT_EQ(refreshes(), 1U);
    runtime_.block_on(source->invalidate(contracts::SecretString(first)));
    EXPECT_NE(token(source), first);
    EXPECT_EQ(refreshes(), 2U);
}

TEST_F(MicrosoftContext, StaticTokenHandsOutItsTokenAndForgetsNothing) {
    auto fixed = std::make_shared<microsoft::StaticToken>(contracts::SecretString("t-1"));
    runtime_.block_on(fixed->invalidate(contracts::SecretString("t-1")));
    EXPECT_EQ(provider_outcome(runtime_.block_on(fixed->token())), "t-1");
}

class MicrosoftGraphState : public AccountManagerFixture {
  protected:
    MicrosoftGraphState() : account_(add_account(contracts::AccountKind::MicrosoftGraph).id) {}

    std::shared_ptr<GraphState> state() { return std::make_shared<GraphState>(store_, account_); }

    contracts::LocalId account_;
};

TEST_F(MicrosoftGraphState, ReserveClaimsAKeyOncePutReplacesAndRecordsCarryThePrefix) {
    auto graph = state();
    const json::Value first(json::Value::Object{{"n", json::Value(1)}});
    const json::Value second(json::Value::Object{{"n", json::Value(2)}});

    auto missing = runtime_.block_on(graph->get("draft:1"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto claimed = runtime_.block_on(graph->reserve("draft:1", first));
    auto again = runtime_.block_on(graph->reserve("draft:1", second));
    ASSERT_TRUE(claimed && again);
    EXPECT_TRUE(*claimed);
    EXPECT_FALSE(*again);
    EXPECT_EQ(value(fmt::format("SELECT value_json FROM google_provider_state WHERE account_id={} AND "
                                "key='graph:draft:1'",
                                account_.value())),
              R"({"n":1})");

    ASSERT_TRUE(runtime_.block_on(graph->put("draft:1", second)));
    auto read = runtime_.block_on(graph->get("draft:1"));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, second);
}

TEST_F(MicrosoftGraphState, AKeyOfTheStoresLimitWithThePrefixIsStoredAndOneByteMoreIsRefused) {
    auto graph = state();
    const std::string fits(8192 - microsoft::state_prefix.size(), 'k');
    EXPECT_EQ(provider_outcome(runtime_.block_on(graph->put(fits, json::Value(true)))), ok);
    EXPECT_EQ(provider_outcome(runtime_.block_on(graph->put(fits + "k", json::Value(true)))),
              "Invalid data or provider response: Could not save Microsoft state");
}

}  // namespace
}  // namespace quorvane::core::testing
