#include "quorvane/core/google_oauth_registration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace quorvane::core::google_oauth {
namespace {

using testing::ok;
using testing::outcome;

const std::string invalid_text = "Protocol: Google sign-in configuration or response is invalid.";
const std::string client = "000000000000-fakefakefakefakefakefakefakefake.apps.googleusercontent.com";

// A client file of the form Google hands out, with the `installed` members given.
std::string client_file(const std::string& installed_members) {
    return R"({"installed":{)" + installed_members + R"(},"web_note":{"ignored":true}})";
}

std::string with_id(const std::string& client_id) {
    return client_file(R"("client_id":")" + client_id + "\"");
}

TEST(GoogleClientConfig, Reading) {
    const std::string full = client_file(
        R"("client_id":")" + client +
        R"(","project_id":"fake-project-00000000","auth_uri":"https://accounts.google.com/o/oauth2/auth",)"
        R"("token_uri":"https://oauth2.googleapis.com/token",)"
        R"("auth_provider_x509_cert_url":"https://www.googleapis.com/oauth2/v1/certs",)"
        R"("client_secret":"FAKE-000000000000000000000000000000","redirect_uris":["http://localhost"])");
    const auto padded = [&](std::size_t size) { return full + std::string(size - full.size(), ' '); };
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"full_file", full, ok},
        {"at_the_limit", padded(65536), ok},
        {"one_byte_over", padded(65537), invalid_text},
        {"only_client_id", with_id(client), ok},
        {"positional", R"([[")" + client + R"(",null,null,null]])", ok},
        {"web_client", R"({"web":{"client_id":")" + client + R"("}})", invalid_text},
        {"installed_not_object", R"({"installed":")" + client + R"("})", invalid_text},
        {"secret_null", client_file(R"("client_id":")" + client + R"(","client_secret":null)"), ok},
        {"secret_empty", client_file(R"("client_id":")" + client + R"(","client_secret":"")"), invalid_text},
        {"secret_space", client_file(R"("client_id":")" + client + R"(","client_secret":"a b")"),
         invalid_text},
        {"secret_non_ascii", client_file(R"("client_id":")" + client + R"(","client_secret":"\u00e9")"),
         invalid_text},
        {"secret_longest",
         client_file(R"("client_id":")" + client + R"(","client_secret":")" + std::string(16384, '!') + "\""),
         ok},
        {"secret_too_long",
         client_file(R"("client_id":")" + client + R"(","client_secret":")" + std::string(16385, '!') + "\""),
         invalid_text},
        {"secret_number", client_file(R"("client_id":")" + client + R"(","client_secret":1)"), invalid_text},
        {"id_shortest", with_id("x.apps.googleusercontent.com"), ok},
        {"id_suffix_alone", with_id(".apps.googleusercontent.com"), invalid_text},
        {"id_longest", with_id(std::string(229, 'a') + ".apps.googleusercontent.com"), ok},
        {"id_257_bytes", with_id(std::string(230, 'a') + ".apps.googleusercontent.com"), invalid_text},
        {"id_with_plus", with_id("1+2.apps.googleusercontent.com"), invalid_text},
        {"id_with_underscore_dot_dash", with_id("a_b.c-d.apps.googleusercontent.com"), ok},
        {"id_other_suffix", with_id("000000000000-abc.apps.example.com.evil.test"), invalid_text},
        {"id_suffix_upper_case", with_id("1.APPS.GOOGLEUSERCONTENT.COM"), invalid_text},
        {"id_missing", client_file(R"("client_secret":"s")"), invalid_text},
        {"auth_uri_v1",
         client_file(R"("client_id":")" + client +
                     R"(","auth_uri":"https://accounts.google.com/o/oauth2/auth")"),
         ok},
        {"auth_uri_v2",
         client_file(R"("client_id":")" + client +
                     R"(","auth_uri":"https://accounts.google.com/o/oauth2/v2/auth")"),
         ok},
        {"auth_uri_null", client_file(R"("client_id":")" + client + R"(","auth_uri":null)"), ok},
        {"auth_uri_elsewhere",
         client_file(R"("client_id":")" + client +
                     R"(","auth_uri":"https://accounts.example.com/o/oauth2/auth")"),
         invalid_text},
        {"token_uri_elsewhere",
         client_file(R"("client_id":")" + client + R"(","token_uri":"https://oauth2.googleapis.com/token/")"),
         invalid_text},
        {"installed_twice",
         R"({"installed":{"client_id":")" + client + R"("},"installed":{"client_id":")" + client + R"("}})",
         invalid_text},
        {"trailing_text", with_id(client) + "]", invalid_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(GoogleClientConfig::from_download(c.text)), c.want);
    }
}

TEST(GoogleClientConfig, ResultCarriesIdAndSecretOnly) {
    const auto with_secret = GoogleClientConfig::from_download(
        client_file(R"("client_id":")" + client + R"(","client_secret":"FAKE-secret","token_uri":null)"));
    ASSERT_TRUE(with_secret.has_value());
    EXPECT_EQ(with_secret->client_id, client);
    ASSERT_TRUE(with_secret->client_secret.has_value());
    EXPECT_EQ(with_secret->client_secret->reveal(), "FAKE-secret");

    const auto without = GoogleClientConfig::from_download(with_id(client));
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->client_secret.has_value());
}

TEST(GoogleClientConfig, BuiltInFollowsTheClientFiles) {
    const auto absent = built_in_client_config(ClientFiles{});
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());

    const std::string file = with_id(client);
    const auto present = built_in_client_config(ClientFiles{.google = file});
    ASSERT_TRUE(present.has_value());
    ASSERT_TRUE(present->has_value());
    EXPECT_EQ((*present)->client_id, client);

    const std::string broken = with_id("nope");
    EXPECT_EQ(outcome(built_in_client_config(ClientFiles{.google = broken})), invalid_text);
}

}  // namespace
}  // namespace quorvane::core::google_oauth
