#include "quorvane/core/microsoft_token.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace quorvane::core::microsoft::microsoft_token_test {
namespace {

using testing::ok;
using testing::outcome;

const std::string invalid_outcome = "Protocol: Microsoft sign-in returned an invalid response";
const std::string denied_outcome = "PermissionDenied: Microsoft did not grant the requested permissions";
const std::string graph = "https://graph.microsoft.com/";
const std::string read_write =
    graph + "Mail.ReadWrite " + graph + "Mail.Send " + graph + "Calendars.ReadWrite " + graph + "User.Read";
const std::string read_only = "Mail.Read User.Read offline_access";

// A token answer with the members given as JSON texts; an empty text leaves the member out.
std::string answer(std::string token_type, std::string scope, std::string access_token,
                   std::string expires_in, std::string refresh_token = "") {
    std::string text = "{";
    const auto member = [&](std::string_view name, const std::string& value) {
        if (value.empty()) return;
        if (text.size() > 1) text += ",";
        text += "\"" + std::string(name) + "\":" + value;
    };
    member("token_type", token_type);
    member("scope", scope);
    member("access_token", access_token);
    member("refresh_token", refresh_token);
    member("expires_in", expires_in);
    return text + "}";
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

TEST(MicrosoftTokenAnswer, Rules) {
    const std::string rw = quoted(read_write);
    const std::string ro = quoted(read_only);
    const std::string token = quoted("eyJ0.access");
    const struct {
        const char* name;
        std::string body;
        std::string desktop;
        std::string migration;
    } cases[] = {
        {"read_write_answer", answer(quoted("Bearer"), rw, token, "3599"), ok, denied_outcome},
        {"read_only_answer", answer(quoted("Bearer"), ro, token, "3599"), denied_outcome, ok},
        {"read_only_prefixed",
         answer(quoted("bearer"), quoted(graph + "Mail.Read " + graph + "User.Read offline_access"), token,
                "3599"),
         denied_outcome, ok},
        {"read_only_with_send", answer(quoted("Bearer"), quoted(read_only + " Mail.Send"), token, "3599"),
         denied_outcome, denied_outcome},
        // Step by step, each rule's first failing case.
        {"not_json", "{", invalid_outcome, invalid_outcome},
        {"not_an_object", R"(["Bearer"])", invalid_outcome, invalid_outcome},
        {"token_type_missing", answer("", ro, token, "3599"), invalid_outcome, invalid_outcome},
        {"token_type_upper", answer(quoted("BEARER"), ro, token, "3599"), denied_outcome, ok},
        {"token_type_longer", answer(quoted("Bearer "), ro, token, "3599"), invalid_outcome, invalid_outcome},
        {"token_type_number", answer("6", ro, token, "3599"), invalid_outcome, invalid_outcome},
        {"scope_missing", answer(quoted("Bearer"), "", token, "3599"), invalid_outcome, invalid_outcome},
        {"scope_array", answer(quoted("Bearer"), "[\"Mail.Read\"]", token, "3599"), invalid_outcome,
         invalid_outcome},
        {"scope_empty", answer(quoted("Bearer"), quoted(""), token, "3599"), denied_outcome, denied_outcome},
        // The scope test comes before the token's own rules.
        {"denied_before_token", answer(quoted("Bearer"), quoted(""), "", ""), denied_outcome, denied_outcome},
        {"access_token_missing", answer(quoted("Bearer"), ro, "", "3599"), denied_outcome, invalid_outcome},
        {"access_token_empty", answer(quoted("Bearer"), ro, quoted(""), "3599"), denied_outcome,
         invalid_outcome},
        {"access_token_longest", answer(quoted("Bearer"), ro, quoted(std::string(65535, 'a')), "3599"),
         denied_outcome, ok},
        {"access_token_too_long", answer(quoted("Bearer"), ro, quoted(std::string(65536, 'a')), "3599"),
         denied_outcome, invalid_outcome},
        {"access_token_tab", answer(quoted("Bearer"), ro, quoted("a\\tb"), "3599"), denied_outcome,
         invalid_outcome},
        {"access_token_c1", answer(quoted("Bearer"), ro, quoted("a\\u0085b"), "3599"), denied_outcome,
         invalid_outcome},
        {"access_token_del", answer(quoted("Bearer"), ro, quoted("a\\u007fb"), "3599"), denied_outcome,
         invalid_outcome},
        {"access_token_non_ascii", answer(quoted("Bearer"), ro, quoted("a\\u00e9b"), "3599"), denied_outcome,
         ok},
        {"refresh_token_present", answer(quoted("Bearer"), ro, token, "3599", quoted("0.AAA-r")),
         denied_outcome, ok},
        {"refresh_token_null", answer(quoted("Bearer"), ro, token, "3599", "null"), denied_outcome,
         invalid_outcome},
        {"refresh_token_empty", answer(quoted("Bearer"), ro, token, "3599", quoted("")), denied_outcome,
         invalid_outcome},
        {"refresh_token_control", answer(quoted("Bearer"), ro, token, "3599", quoted("a\\nb")),
         denied_outcome, invalid_outcome},
        {"expires_in_missing", answer(quoted("Bearer"), ro, token, ""), denied_outcome, invalid_outcome},
        {"expires_in_1", answer(quoted("Bearer"), ro, token, "1"), denied_outcome, ok},
        {"expires_in_86400", answer(quoted("Bearer"), ro, token, "86400"), denied_outcome, ok},
        {"expires_in_86401", answer(quoted("Bearer"), ro, token, "86401"), denied_outcome, invalid_outcome},
        {"expires_in_0", answer(quoted("Bearer"), ro, token, "0"), denied_outcome, invalid_outcome},
        {"expires_in_negative", answer(quoted("Bearer"), ro, token, "-5"), denied_outcome, invalid_outcome},
        {"expires_in_fraction", answer(quoted("Bearer"), ro, token, "3600.0"), denied_outcome,
         invalid_outcome},
        {"expires_in_exponent", answer(quoted("Bearer"), ro, token, "36e2"), denied_outcome, invalid_outcome},
        {"expires_in_text", answer(quoted("Bearer"), ro, token, quoted("3600")), denied_outcome,
         invalid_outcome},
        {"other_members_ignored",
         R"({"token_type":"Bearer","scope":"Mail.Read User.Read","access_token":"a","expires_in":3599,)"
         R"("ext_expires_in":3599,"id_token":"x.y.z"})",
         denied_outcome, ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(parse_token_for(c.body, AccessMode::ReadWrite)), c.desktop);
        EXPECT_EQ(outcome(parse_token_for(c.body, AccessMode::ReadOnly)), c.migration);
    }
}

TEST(MicrosoftTokenAnswer, Fields) {
    const auto without_refresh = parse_token_for(
        answer(quoted("Bearer"), quoted(read_write), quoted("eyJ0.a"), "3599"), AccessMode::ReadWrite);
    ASSERT_TRUE(without_refresh.has_value());
    EXPECT_EQ(*without_refresh, (TokenResponse{.access_token = contracts::SecretString("eyJ0.a"),
                                               .refresh_token = std::nullopt,
                                               .expires_in = 3599}));
    const auto with_refresh =
        parse_token_for(answer(quoted("Bearer"), quoted(read_only), quoted("a"), "86400", quoted("0.r")),
                        AccessMode::ReadOnly);
    ASSERT_TRUE(with_refresh.has_value());
    ASSERT_TRUE(with_refresh->refresh_token.has_value());
    EXPECT_EQ(with_refresh->refresh_token->reveal(), "0.r");
    EXPECT_EQ(with_refresh->expires_in, 86400u);
}

TEST(MicrosoftTokenAnswer, NoTextNamesATokenOrScope) {
    const std::string bodies[] = {
        answer(quoted("Bearer"), quoted("secret-scope"), quoted("secret-access"), "3599"),
        answer(quoted("Bearer"), quoted(read_only), quoted("secret-access\\t"), "3599"),
        answer(quoted("Bearer"), quoted(read_only), quoted("a"), "3599", "[\"secret-refresh\"]"),
        "{\"token_type\":\"secret-type\"}",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        const auto read = parse_token_for(body, AccessMode::ReadOnly);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message.find("secret"), std::string::npos);
    }
}

TEST(MicrosoftSignIn, ScopesRequestsAndErrors) {
    EXPECT_EQ(scope_text(AccessMode::ReadWrite),
              "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/Mail.Send "
              "https://graph.microsoft.com/Calendars.ReadWrite https://graph.microsoft.com/User.Read "
              "offline_access");
    EXPECT_EQ(scope_text(AccessMode::ReadOnly),
              "https://graph.microsoft.com/Mail.Read https://graph.microsoft.com/User.Read offline_access");

    const auto request =
        http().request("POST", "https://login.example/organizations/oauth2/v2.0/token", 131072);
    EXPECT_EQ(request.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(request.total_timeout, std::chrono::seconds(30));
    EXPECT_FALSE(request.follow_redirects);

    EXPECT_EQ(invalid(), (CoreError{"Protocol", "Microsoft sign-in returned an invalid response", false}));
    EXPECT_EQ(permissions(),
              (CoreError{"PermissionDenied", "Microsoft did not grant the requested permissions", false}));
    EXPECT_EQ(
        auth_required(),
        (CoreError{"AuthRequired", "Sign in to Microsoft again. Your saved data is preserved.", false}));
    EXPECT_EQ(error("Network", "n", true), (CoreError{"Network", "n", true}));
}

}  // namespace
}  // namespace quorvane::core::microsoft::microsoft_token_test
