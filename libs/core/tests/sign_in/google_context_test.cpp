// The Google provider context as the Gmail provider sees it: tokens and their invalidation, the
// permission to delete permanently, and the provider's records in the store, every failure as a
// ProviderError.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorvane/core/google_accounts.hpp"
#include "sign_in_fixture.hpp"

namespace quorvane::core::testing {
namespace {

using contracts::ProviderError;
using google_accounts::GoogleContext;
using google_oauth::GoogleIdentity;

class GoogleProviderContext : public SignInFixture {
  protected:
    std::shared_ptr<GoogleContext> context(const google_oauth::GoogleAuthorization& authorization,
                                           GoogleIdentity identity) {
        return std::make_shared<GoogleContext>(std::move(identity), store_,
                                               std::make_shared<google_oauth::GoogleRuntime>(authorization),
                                               account_.id);
    }

    // "<ok>", the value, or the provider error's display text with its case.
    template <class T>
    static std::string described(const std::expected<T, ProviderError>& result) {
        if (!result)
            return "error " + std::to_string(result.error().case_number()) + ": " + result.error().message();
        if constexpr (std::is_same_v<T, bool>)
            return *result ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::optional<json::Value>>)
            return *result ? json::to_text(**result) : "none";
        else if constexpr (std::is_same_v<T, contracts::SecretString>)
            return std::string(result->reveal());
        else
            return ok;
    }

    contracts::Account account_ = add_account(contracts::AccountKind::Gmail);
};

TEST_F(GoogleProviderContext, TokensAndInvalidation) {
    const auto authorization = this->authorization();
    const auto key = store_grant(authorization, ann(), read_write());
    // As the provider holds it.
    const std::shared_ptr<contracts::GoogleTokenSource> gmail = context(authorization, ann());
    EXPECT_EQ(described(runtime_.block_on(gmail->token())), "fake-access-2");
    EXPECT_EQ(described(runtime_.block_on(gmail->token())), "fake-access-2");

    // A token other than the cached one changes nothing; the cached one goes.
    runtime_.block_on(gmail->invalidate(contracts::SecretString("fake-access-1")));
    EXPECT_TRUE(state_of(authorization).tokens.contains(key));
    runtime_.block_on(gmail->invalidate(contracts::SecretString("fake-access-2")));
    EXPECT_FALSE(state_of(authorization).tokens.contains(key));
    EXPECT_FALSE(state_of(authorization).revoked.contains(key));
    EXPECT_EQ(described(runtime_.block_on(gmail->token())), "fake-access-3");
    EXPECT_EQ(token_requests(), 2u);

    // An identity whose key cannot be made: nothing to invalidate, and no failure.
    runtime_.block_on(
        context(authorization, GoogleIdentity{"", ""})->invalidate(contracts::SecretString("x")));
}

TEST_F(GoogleProviderContext, SignInErrorsAsTheProviderSeesThem) {
    const auto authorization = this->authorization();
    store_grant(authorization, ann(), read_write());
    const auto gmail = context(authorization, ann());
    const struct {
        const char* name;
        OAuthVariant variant;
        ProviderError want;
    } cases[] = {
        {"throttled", OAuthVariant::throttled,
         ProviderError::network("Google authorization is temporarily unavailable")},
        {"refused_answer", OAuthVariant::text_plain,
         ProviderError::invalid("Google sign-in configuration or response is invalid.")},
        {"fewer_scopes", OAuthVariant::narrow_scope,
         ProviderError::invalid("Google mail permission was not granted. Sign in again to enable mail.")},
        // From here on the key is revoked.
        {"revoked", OAuthVariant::normal, ProviderError::auth(contracts::AuthKind::SignInRequired)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->queue("google-token", c.variant);
        auto token = runtime_.block_on(gmail->token());
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error(), c.want);
    }
    const struct {
        CoreError error;
        ProviderError want;
    } mapped[] = {
        {{"IdentityMismatch", "x", false}, ProviderError::auth(contracts::AuthKind::SignInRequired)},
        {{"PermissionDenied", "x", false}, ProviderError::auth(contracts::AuthKind::SignInRequired)},
        {{"Auth", "x", false}, ProviderError::auth(contracts::AuthKind::SignInRequired)},
        {{"AuthRequired", "x", true}, ProviderError::auth(contracts::AuthKind::SignInRequired)},
        {{"Throttled", "x", true}, ProviderError::network("Google authorization is temporarily unavailable")},
        {{"CredentialStorage", "Could not access the local Google sign-in in the OS keychain.", false},
         ProviderError::invalid("Could not access the local Google sign-in in the OS keychain.")},
    };
    for (const auto& m : mapped) {
        SCOPED_TRACE(m.error.code);
        EXPECT_EQ(google_accounts::provider_error(m.error), m.want);
    }
}

TEST_F(GoogleProviderContext, PermanentDeletion) {
    auto with_full_mail = read_write();
    with_full_mail.emplace_back(google_oauth::full_mail_scope);
    const std::string denied = "error 0: Permission denied";
    const struct {
        const char* name;
        bool migration;
        std::optional<std::vector<std::string>> scopes;  // none: no grant stored
        std::optional<GoogleIdentity> stored_for;        // none: the account's own identity
        std::string want;
    } cases[] = {
        {"granted", false, with_full_mail, std::nullopt, ok},
        {"migration_client", true, with_full_mail, std::nullopt, denied},
        {"no_grant", false, std::nullopt, std::nullopt, denied},
        {"without_full_mail", false, read_write(), std::nullopt, denied},
        {"grant_of_another_address", false, with_full_mail,
         GoogleIdentity{"110248495921238986420", "bob@example.com"}, denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto authorization = this->authorization(c.migration);
        const auto key = *authorization.key(ann());
        ASSERT_TRUE(vault_->remove(key));
        if (c.scopes) store_grant(authorization, c.stored_for.value_or(ann()), *c.scopes);
        const auto requests = token_requests();
        EXPECT_EQ(described(runtime_.block_on(context(authorization, ann())->authorize_permanent_deletion())),
                  c.want);
        // A granted permission comes with a token that works.
        EXPECT_EQ(token_requests(), requests + (c.want == ok ? 1u : 0u));
    }

    const auto authorization = this->authorization();
    const auto key = *authorization.key(ann());
    for (const std::string& text : {std::string("not a grant"), std::string(65537, ' ')}) {
        ASSERT_TRUE(vault_->put(key, contracts::SecretString(text)));
        EXPECT_EQ(described(runtime_.block_on(context(authorization, ann())->authorize_permanent_deletion())),
                  "error 9: Invalid data or provider response: Google sign-in configuration or response is "
                  "invalid.");
    }
}

TEST_F(GoogleProviderContext, StateRecords) {
    const auto runtime = std::make_shared<google_oauth::GoogleRuntime>(this->authorization());
    const std::shared_ptr<contracts::StateStore> gmail =
        std::make_shared<GoogleContext>(ann(), store_, runtime, account_.id);
    const auto get = [&](std::string key) {
        return described(runtime_.block_on(gmail->get(std::move(key))));
    };
    const auto put = [&](std::string key, json::Value value) {
        return described(runtime_.block_on(gmail->put(std::move(key), std::move(value))));
    };
    const auto reserve = [&](std::string key, json::Value value) {
        return described(runtime_.block_on(gmail->reserve(std::move(key), std::move(value))));
    };
    EXPECT_EQ(get("history"), "none");
    EXPECT_EQ(put("history", json::Value("1")), ok);
    EXPECT_EQ(put("history", json::Value(json::Value::Object{{"id", json::Value(2)}})), ok);
    EXPECT_EQ(get("history"), R"({"id":2})");
    EXPECT_EQ(reserve("import:a", json::Value(1)), "true");
    EXPECT_EQ(reserve("import:a", json::Value(2)), "false");
    EXPECT_EQ(get("import:a"), "1");
    EXPECT_EQ(reserve("history", json::Value(3)), "false");

    const std::string unsaved =
        "error 9: Invalid data or provider response: Could not save Google synchronization state";
    EXPECT_EQ(put(std::string(8192, 'k'), json::Value(true)), ok);
    EXPECT_EQ(put(std::string(8193, 'k'), json::Value(true)), unsaved);
    EXPECT_EQ(reserve(std::string(8193, 'k'), json::Value(true)), unsaved);
    EXPECT_EQ(get(std::string(8193, 'k')), "none");

    // Another account's records are its own.
    const auto other = std::make_shared<GoogleContext>(ann(), store_, runtime,
                                                       add_account(contracts::AccountKind::Gmail).id);
    EXPECT_EQ(described(runtime_.block_on(other->get("history"))), "none");
}

}  // namespace
}  // namespace quorvane::core::testing
