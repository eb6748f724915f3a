#include "quorvane/core/google_oauth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorvane/keychain/memory_keychain.hpp"
#include "test_support.hpp"

namespace quorvane::core::google_oauth::google_oauth_test {
namespace {

using testing::ok;
using testing::outcome;

const std::string client = "000000000000-fakefakefakefakefakefakefakefake.apps.googleusercontent.com";
const std::string other_client = "111111111111-otherotherotherotherotherother.apps.googleusercontent.com";
const std::string profile_a(64, 'a');
const std::string profile_b(64, 'b');
const std::string invalid_outcome = "Protocol: Google sign-in configuration or response is invalid.";

GoogleClientConfig registration(const std::string& client_id = client, bool with_secret = true) {
    return GoogleClientConfig{.client_id = client_id,
                              .client_secret = with_secret
                                                   ? std::optional(contracts::SecretString("FAKE-secret/+&="))
                                                   : std::nullopt};
}

std::shared_ptr<CredentialVault> vault() {
    return std::make_shared<OsKeychain>(std::make_shared<keychain::MemoryKeychain>());
}

GoogleAuthorization authorization(const std::string& profile = profile_a,
                                  const std::string& client_id = client) {
    auto made = GoogleAuthorization::create(registration(client_id), vault(), profile);
    EXPECT_TRUE(made) << outcome(made);
    return std::move(*made);
}

TEST(GoogleAuthorization, Construction) {
    const Endpoints google = Endpoints::google();
    Endpoints trailing_slash = google;
    trailing_slash.token_url += "/";
    Endpoints plain_http = google;
    plain_http.userinfo_url = "http://openidconnect.googleapis.com/v1/userinfo";
    Endpoints upper_case_host = google;
    upper_case_host.token_url = "https://OAUTH2.googleapis.com/token";
    const struct {
        const char* name;
        std::string client_id;
        std::string profile;
        Endpoints endpoints;
        std::string want;
    } cases[] = {
        {"usual", client, profile_a, google, ok},
        {"digits_namespace", client, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
         google, ok},
        {"namespace_63", client, std::string(63, 'a'), google, invalid_outcome},
        {"namespace_upper_case", client, std::string(63, 'a') + "A", google, invalid_outcome},
        {"client_not_installed", "web-client.example.com", profile_a, google, invalid_outcome},
        {"endpoint_with_slash_kept", client, profile_a, trailing_slash, ok},
        {"endpoint_not_https", client, profile_a, plain_http, invalid_outcome},
        // An endpoint must be written as it serialises: the token request is compared with it byte for byte.
        {"endpoint_not_serialised", client, profile_a, upper_case_host, invalid_outcome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Network network{.endpoints = c.endpoints, .reach = {}};
        EXPECT_EQ(
            outcome(GoogleAuthorization::create(registration(c.client_id), vault(), c.profile, network)),
            c.want);
        EXPECT_EQ(outcome(GoogleAuthorization::create_for_migration(registration(c.client_id), vault(),
                                                                    c.profile, network)),
                  c.want);
    }
    const auto desktop = GoogleAuthorization::create(registration(), vault(), profile_a);
    const auto migration = GoogleAuthorization::create_for_migration(registration(), vault(), profile_a);
    ASSERT_TRUE(desktop && migration);
    EXPECT_TRUE(std::ranges::equal(desktop->scopes(), read_write_scopes));
    EXPECT_TRUE(std::ranges::equal(migration->scopes(), migration_scopes));
    EXPECT_EQ(desktop->transport().endpoints(), Endpoints::google());
}

TEST(GoogleAuthorization, BuildEndpointsArePublishedAddresses) {
    // The defaults of the build settings; a build for scripted servers changes them.
    const Endpoints google = Endpoints::google();
    EXPECT_TRUE(google.authorization_url.ends_with("/o/oauth2/v2/auth"));
    EXPECT_TRUE(google.token_url.ends_with("/token"));
    EXPECT_TRUE(google.userinfo_url.ends_with("/v1/userinfo"));
    EXPECT_TRUE(google.profile_url.ends_with("/gmail/v1/users/me/profile"));
    EXPECT_EQ(google_issuer().size(), 27u);
}

TEST(GoogleAuthorization, Keys) {
    const GoogleIdentity ann{.subject = "110248495921238986420", .email = "ann@example.com"};
    const auto key = authorization().key(ann);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, grant_key(profile_a, client, ann.subject));
    EXPECT_EQ(*key, "quorvane/profile-" + profile_a + "/google-" + grant_key_digest(client, ann.subject) +
                        "/oauth-v1");
    // The e-mail is not part of the key: an address change keeps the grant.
    EXPECT_EQ(authorization().key(GoogleIdentity{ann.subject, "ann@example.org"}), key);
    EXPECT_NE(authorization(profile_b).key(ann), key);
    EXPECT_NE(authorization(profile_a, other_client).key(ann), key);
    EXPECT_EQ(outcome(authorization().key(GoogleIdentity{"", "ann@example.com"})), invalid_outcome);
    EXPECT_EQ(outcome(authorization().key(GoogleIdentity{ann.subject, "ann"})), invalid_outcome);
}

TEST(GoogleAuthorization, TokenRequestsCarryTheClientInTheBody) {
    const auto with_secret = authorization();
    const OAuthClient* made = &with_secret.client();
    EXPECT_EQ(made->token_url.href(), Endpoints::google().token_url);
    EXPECT_EQ(made->refresh_body("1//0r+t/x"),
              "grant_type=refresh_token&refresh_token=1%2F%2F0r%2Bt%2Fx&client_id=" + client +
                  "&client_secret=FAKE-secret%2F%2B%26%3D");
    EXPECT_EQ(
        made->code_body("4/0code", "verifier-._~", "http://127.0.0.1:5000/"),
        "grant_type=authorization_code&code=4%2F0code&code_verifier=verifier-._%7E&client_id=" + client +
            "&client_secret=FAKE-secret%2F%2B%26%3D&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2F");

    const auto without_secret = GoogleAuthorization::create(registration(client, false), vault(), profile_a);
    ASSERT_TRUE(without_secret.has_value());
    EXPECT_EQ(without_secret->client().refresh_body("r"),
              "grant_type=refresh_token&refresh_token=r&client_id=" + client);

    const auto request = made->token_request(authorization().transport(), "a=b");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, Endpoints::google().token_url);
    EXPECT_EQ(request.headers,
              (std::vector<http::Header>{{"Accept", "application/json"},
                                         {"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(request.body, "a=b");
    EXPECT_EQ(request.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(request.total_timeout, std::chrono::seconds(30));
    EXPECT_EQ(request.max_response_bytes, 65536u);
    EXPECT_FALSE(request.follow_redirects);
}

}  // namespace
}  // namespace quorvane::core::google_oauth::google_oauth_test
