#include "quorvane/core/microsoft_grant.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/core/microsoft.hpp"
#include "test_support.hpp"

namespace quorvane::core::microsoft {
namespace {

const std::string client_id = "00000000-0000-4000-8000-000000000001";
const std::string user_id = "user-7";

std::string read_outcome(std::string_view text) {
    auto grant = Grant::from_json(text);
    return grant ? testing::ok : grant.error().message();
}

TEST(MicrosoftGrant, Reading) {
    const std::string refused = "Sign in required";  // ProviderError Auth(SignInRequired)
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"object", R"({"version":1,"client":"c","user":"u","email":"e","refresh":"r"})", testing::ok},
        {"positional", R"([1,"c","u","e","r"])", testing::ok},
        {"extra_member_skipped",
         R"({"version":1,"client":"c","user":"u","email":"e","refresh":"r","comment":1})", testing::ok},
        {"version_2_reads", R"([2,"c","u","e","r"])", testing::ok},
        {"empty_refresh_reads", R"([1,"c","u","e",""])", testing::ok},
        {"positional_four", R"([1,"c","u","e"])", refused},
        {"positional_six", R"([1,"c","u","e","r",null])", refused},
        {"missing_refresh", R"({"version":1,"client":"c","user":"u","email":"e"})", refused},
        {"refresh_null", R"({"version":1,"client":"c","user":"u","email":"e","refresh":null})", refused},
        {"version_fraction", R"([1.0,"c","u","e","r"])", refused},
        {"version_negative", R"([-1,"c","u","e","r"])", refused},
        {"version_256", R"([256,"c","u","e","r"])", refused},
        {"duplicate_user", R"({"version":1,"client":"c","user":"u","user":"v","email":"e","refresh":"r"})",
         refused},
        {"trailing_text", R"([1,"c","u","e","r"],)", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_outcome(c.text), c.want);
    }
    const auto failure = Grant::from_json("{");
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error(), contracts::ProviderError::auth(contracts::AuthKind::SignInRequired));
}

TEST(MicrosoftGrant, Acceptance) {
    const auto grant =
        Grant::from_json(R"([1,")" + client_id + R"(",")" + user_id + R"(","ann@example.com","r"])");
    ASSERT_TRUE(grant.has_value());
    EXPECT_TRUE(grant->matches(client_id, user_id));
    EXPECT_FALSE(grant->matches(client_id, "user-8"));
    EXPECT_FALSE(grant->matches("00000000-0000-4000-8000-000000000002", user_id));
    EXPECT_FALSE(grant->matches(client_id, "USER-7"));
    Grant old = *grant;
    old.version = 2;
    EXPECT_FALSE(old.matches(client_id, user_id));
}

TEST(MicrosoftGrant, WritingAndReadingBack) {
    const Grant grant{.client = client_id,
                      .user = user_id,
                      .email = "a\"b\\\xc3\xa9",
                      .refresh = contracts::SecretString(std::string_view("0.AAAA-refresh\n"))};
    const auto text = grant.to_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->reveal(), R"({"version":1,"client":")" + client_id +
                                  R"(","user":"user-7","email":"a\"b\\)" + "\xc3\xa9" +
                                  R"(","refresh":"0.AAAA-refresh\n"})");
    const auto back = Grant::from_json(text->reveal());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, grant);

    Grant not_utf8 = grant;
    not_utf8.user = "\x80";
    ASSERT_FALSE(not_utf8.to_json().has_value());
    EXPECT_EQ(not_utf8.to_json().error(),
              (CoreError{"Protocol", "Microsoft sign-in returned an invalid response", false}));
}

}  // namespace
}  // namespace quorvane::core::microsoft
