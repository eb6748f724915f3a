// The browser sign-in's grants in gnome-keyring's Secret Service (tests/peers/gnome-keyring.sh) with
// the scripted OAuth server: a Google grant refreshed, rewritten and refused, a Microsoft grant saved
// with its account, and the account's removal; afterwards no token, refresh token or client secret
// is found in the profile folder or in what the process wrote to its standard output and error. A
// Microsoft grant is refreshed from the keyring and its rotated refresh token written back there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../sign_in/sign_in_fixture.hpp"
#include "quorvane/core/credential_cleanup.hpp"
#include "quorvane/core/google_accounts.hpp"
#include "quorvane/core/microsoft_context.hpp"
#include "quorvane/core/microsoft_grant.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/keychain/secret_service.hpp"
#include "quorvane/testing/peer_env.hpp"

namespace quorvane::core::testing {
namespace {

class SignInOnGnomeKeyring : public SignInFixture {
  protected:
    // Every item of the test goes to the Secret Service, and item() reads it from there.
    void SetUp() override {
        if (!quorvane::testing::use_peer_session_bus())
            GTEST_SKIP() << "QUORVANE_PEER_GNOME_KEYRING is not set";
        vault_ = std::make_shared<OsKeychain>(keychain::make_secret_service_keychain());
    }

    // Every file of the profile folder, for a search of its bytes.
    std::string profile_bytes() const {
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream file(entry.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        return all;
    }
};

TEST_F(SignInOnGnomeKeyring, GrantsLiveInTheKeyringAndNowhereElse) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();

    // A Google account signed in, its grant in the keyring.
    auto gmail = store::google::save_google_account_with_profiles(
        store_, settings_of(contracts::AccountKind::Gmail), ann().subject, client_id(), std::nullopt,
        std::nullopt);
    ASSERT_TRUE(gmail) << gmail.error().diagnostic();
    const auto runtime = std::make_shared<google_oauth::GoogleRuntime>(authorization());
    const auto key = store_grant(runtime->authorization(), ann(), read_write());
    const std::string first_grant = item(key);
    ASSERT_TRUE(first_grant.starts_with(R"({"version":1,"issuer":")")) << first_grant;

    // Refreshed once for two callers; Google's new refresh token replaces the stored one.
    server_->script([](OAuthScript& s) { s.rotate_refresh_tokens = true; });
    const auto context = std::make_shared<google_accounts::GoogleContext>(ann(), store_, runtime, gmail->id);
    auto token = runtime_.block_on(context->token());
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(runtime_.block_on(context->token()), token);
    EXPECT_EQ(token_requests(), 1u);
    const auto rewritten = stored_grant(key);
    EXPECT_EQ(rewritten.refresh_token.reveal(), "fake-refresh-2");
    EXPECT_NE(item(key), first_grant);
    EXPECT_EQ(runtime_.block_on(context->put("history", json::Value("1"))),
              (std::expected<void, contracts::ProviderError>{}));

    // Google refuses the grant: sign in again; the key is remembered as refused and the token
    // dropped, while the grant stays in the keyring (only a new sign-in or the removal replaces it).
    clock_->advance(std::chrono::hours(1));
    server_->queue("google-token", OAuthVariant::invalid_grant);
    auto refused = runtime_.block_on(context->token());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), contracts::ProviderError::auth(contracts::AuthKind::SignInRequired));
    EXPECT_TRUE(state_of(runtime->authorization()).revoked.contains(key));
    EXPECT_FALSE(state_of(runtime->authorization()).tokens.contains(key));
    EXPECT_EQ(stored_grant(key), rewritten);
    EXPECT_EQ(runtime_.block_on(context->token()), refused);
    EXPECT_EQ(token_requests(), 2u);

    // A Microsoft account saved with its grant.
    auto microsoft = runtime_.block_on(sign_in_storage::save_microsoft_sign_in(
        store_, vault_,
        sign_in_storage::MicrosoftSignIn{.settings = settings_of(contracts::AccountKind::MicrosoftGraph),
                                         .user_id = "user-1",
                                         .client_id = "00000000-0000-4000-a000-000000000002",
                                         .email = "ann@example.com",
                                         .refresh_token = contracts::SecretString("fake-refresh-microsoft"),
                                         .connected = {},
                                         .existing = std::nullopt}));
    ASSERT_TRUE(microsoft && *microsoft) << (microsoft ? outcome(*microsoft) : "lost");
    const auto microsoft_key =
        microsoft::key(store_.profile_namespace(), "user-1", "00000000-0000-4000-a000-000000000002");
    EXPECT_NE(item(microsoft_key).find("fake-refresh-microsoft"), std::string::npos);

    // Removing the accounts removes their grants from the keyring and the Google identity row.
    const accounts::AccountManager manager(store_, vault_, runtime);
    EXPECT_EQ(outcome(runtime_.block_on(account_removal::remove_credentials(manager, gmail->id))), ok);
    EXPECT_EQ(outcome(runtime_.block_on(account_removal::remove_credentials(manager, (*microsoft)->id))), ok);
    EXPECT_EQ(item(key), "absent");
    EXPECT_EQ(item(microsoft_key), "absent");
    EXPECT_EQ(value("SELECT count(*) FROM google_accounts"), "0");

    const std::string out =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    const std::string profile = profile_bytes();
    for (const std::string& secret :
         {std::string("fake-refresh-"), std::string("fake-access-"), std::string("FAKE-0000000000000000")}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(profile.find(secret), std::string::npos);
        EXPECT_EQ(out.find(secret), std::string::npos);
    }
    EXPECT_FALSE(profile.empty());
}

TEST_F(SignInOnGnomeKeyring, MicrosoftRefreshReadsAndRewritesItsGrantInTheKeyring) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();

    std::string user_id;
    std::string client;
    std::string refresh;
    server_->script([&](OAuthScript& s) {
        user_id = s.user.subject;
        client = s.microsoft_client_id;
        refresh = s.issue_microsoft_refresh_token("https://graph.microsoft.com/Mail.Read");
    });
    const auto key = microsoft::key(store_.profile_namespace(), user_id, client);
    const microsoft::Grant grant{.client = client,
                                 .user = user_id,
                                 .email = "ann@example.com",
                                 .refresh = contracts::SecretString(refresh)};
    auto text = grant.to_json();
    ASSERT_TRUE(text) << outcome(text);
    ASSERT_TRUE(vault_->put(key, *text));

    const auto context = std::make_shared<microsoft::Context>(
        microsoft::Context::Parts{.account = id(3),
                                  .user_id = user_id,
                                  .client_id = client,
                                  .key = key,
                                  .vault = vault_,
                                  .refresh_lock = std::make_shared<rt::AsyncMutex>(),
                                  .desktop = false,
                                  .platform = scripted_microsoft_platform(*server_, clock_),
                                  .graph = std::make_shared<FakeGraphProfile>(*server_)});
    auto token = runtime_.block_on(context->token());
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(runtime_.block_on(context->token()), token);

    auto stored = microsoft::Grant::from_json(item(key));
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->refresh, grant.refresh);
    stored->refresh = grant.refresh;
    EXPECT_EQ(*stored, grant);

    const std::string out =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    const std::string profile = profile_bytes();
    for (const std::string& secret : {std::string("fake-refresh-"), std::string("fake-access-")}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(profile.find(secret), std::string::npos);
        EXPECT_EQ(out.find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvane::core::testing
