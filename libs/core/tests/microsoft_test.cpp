#include "quorvane/core/microsoft.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/core/microsoft_token.hpp"
#include "test_support.hpp"

namespace quorvane::core::microsoft {
namespace {

using testing::ok;
using testing::outcome;

const std::string invalid_text = "Protocol: Microsoft sign-in returned an invalid response";

// The registration form a build supplies: brace, line feed, two spaces, the member, line feed,
// brace, line feed.
std::string registration_text(const std::string& id) {
    return "{\n  \"client_id\": \"" + id + "\"\n}\n";
}

// The client id, "<absent>", or the error's outcome.
std::string described(const std::expected<std::optional<std::string>, CoreError>& result) {
    if (!result) return outcome(result);
    return result->value_or("<absent>");
}

TEST(MicrosoftRegistration, Reading) {
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"build_form", registration_text("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"), ok},
        {"compact", R"({"client_id":"00000000-0000-4000-b000-000000000000"})", ok},
        {"variant_8", registration_text("00000000-0000-4000-8000-000000000000"), ok},
        {"variant_9", registration_text("00000000-0000-4000-9000-000000000000"), ok},
        {"variant_a", registration_text("00000000-0000-4000-a000-000000000000"), ok},
        {"upper_case_digit", registration_text("0F1E2D3C-4b5a-4968-8776-a5b4c3d2e1f0"), invalid_text},
        {"version_3", registration_text("00000000-0000-3000-8000-000000000000"), invalid_text},
        {"version_1", registration_text("00000000-0000-1000-8000-000000000000"), invalid_text},
        {"variant_c", registration_text("00000000-0000-4000-c000-000000000000"), invalid_text},
        {"variant_7", registration_text("00000000-0000-4000-7000-000000000000"), invalid_text},
        {"dash_moved", registration_text("0000000-00000-4000-8000-000000000000"), invalid_text},
        {"braced", registration_text("{0000000-0000-4000-8000-00000000000}"), invalid_text},
        {"short", registration_text("00000000-0000-4000-8000-00000000000"), invalid_text},
        {"long", registration_text("00000000-0000-4000-8000-0000000000000"), invalid_text},
        {"non_hex_letter", registration_text("g0000000-0000-4000-8000-000000000000"), invalid_text},
        {"second_member", R"({"client_id":"00000000-0000-4000-8000-000000000000","tenant":"x"})",
         invalid_text},
        {"member_twice",
         R"({"client_id":"00000000-0000-4000-8000-000000000000","client_id":"00000000-0000-4000-8000-000000000000"})",
         invalid_text},
        {"array_form", R"(["00000000-0000-4000-8000-000000000000"])", invalid_text},
        {"id_number", R"({"client_id":4})", invalid_text},
        {"empty_object", "{}", invalid_text},
        {"trailing_text", registration_text("00000000-0000-4000-8000-000000000000") + "x", invalid_text},
        {"empty", "", invalid_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(read_registration(c.text)), c.want);
    }
    EXPECT_EQ(read_registration(registration_text("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0")),
              "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
}

TEST(MicrosoftRegistration, ByAccessMode) {
    const std::string read_write = registration_text("00000000-0000-4000-8000-000000000001");
    const std::string read_only = registration_text("00000000-0000-4000-8000-000000000002");
    const std::string broken = registration_text("not-a-uuid");

    const ClientFiles both{.microsoft_read_write = read_write, .microsoft_read_only = read_only};
    EXPECT_EQ(described(registration(AccessMode::ReadWrite, both)), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(described(registration(AccessMode::ReadOnly, both)), "00000000-0000-4000-8000-000000000002");

    // A build without the registration leaves that sign-in unavailable, not failing.
    const ClientFiles none{};
    EXPECT_EQ(described(registration(AccessMode::ReadWrite, none)), "<absent>");
    EXPECT_EQ(described(registration(AccessMode::ReadOnly, none)), "<absent>");

    const ClientFiles half{.microsoft_read_write = broken};
    EXPECT_EQ(described(registration(AccessMode::ReadWrite, half)), invalid_text);
    EXPECT_EQ(described(registration(AccessMode::ReadOnly, half)), "<absent>");
}

TEST(MicrosoftGrantKey, ClientIdComesFirstInTheDigest) {
    const std::string profile(64, '0');
    // SHA-256 of "00000000-0000-4000-8000-000000000001:user-7".
    EXPECT_EQ(key(profile, "user-7", "00000000-0000-4000-8000-000000000001"),
              "quorvane/profile-" + profile +
                  "/microsoft-35c71e8312445178cd54eda38a3c70e963c06b291b6e712a7726e7d549a81e21/oauth-v1");
}

TEST(MicrosoftAccess, PermissionNames) {
    const struct {
        const char* name;
        std::string scope;
        std::vector<std::string> want;
    } cases[] = {
        {"empty", "", {}},
        {"only_spaces", " \t\n", {}},
        {"single_spaces", "openid Mail.Read", {"openid", "Mail.Read"}},
        {"runs_and_ends", "  a \t\r\n b  ", {"a", "b"}},
        {"unicode_spaces",
         "a\xc2\x85"
         "b\xc2\xa0"
         "c\xe3\x80\x80"
         "d\xe2\x80\xa8"
         "e",
         {"a", "b", "c", "d", "e"}},
        {"not_white_space",
         "a\xe2\x80\x8b"
         "b",
         {"a\xe2\x80\x8b"
          "b"}},  // U+200B is not White_Space
        {"prefix_removed",
         "https://graph.microsoft.com/Mail.Read offline_access",
         {"Mail.Read", "offline_access"}},
        {"prefix_only_at_start",
         "x.https://graph.microsoft.com/Mail.Read",
         {"x.https://graph.microsoft.com/Mail.Read"}},
        {"other_resource_kept",
         "https://outlook.office.com/Mail.Read",
         {"https://outlook.office.com/Mail.Read"}},
        {"invalid_utf8_is_not_a_separator",
         "a\xff"
         "b c",
         {"a\xff"
          "b",
          "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(permission_names(c.scope), c.want);
    }
}

TEST(MicrosoftAccess, ByMode) {
    const std::string denied = "PermissionDenied: Microsoft did not grant the requested permissions";
    const std::string graph = "https://graph.microsoft.com/";
    const struct {
        const char* name;
        std::string scope;
        std::string read_write;
        std::string read_only;
    } cases[] = {
        {"read_only_set", "openid Mail.Read User.Read offline_access", denied, ok},
        {"read_only_set_prefixed", graph + "Mail.Read " + graph + "User.Read offline_access", denied, ok},
        {"read_only_plus_send", "openid Mail.Read User.Read offline_access Mail.Send", denied, denied},
        {"read_only_plus_shared_read", "Mail.Read User.Read Mail.Read.Shared", denied, denied},
        {"read_only_without_user", "Mail.Read", denied, denied},
        {"read_write_set", "Mail.ReadWrite Mail.Send Calendars.ReadWrite User.Read", ok, denied},
        {"read_write_set_prefixed",
         graph + "Mail.ReadWrite " + graph + "Mail.Send " + graph + "Calendars.ReadWrite " + graph +
             "User.Read",
         ok, denied},
        {"read_write_plus_read", "Mail.Read Mail.ReadWrite Mail.Send Calendars.ReadWrite User.Read", ok,
         denied},
        {"read_write_without_calendars", "Mail.ReadWrite Mail.Send User.Read", denied, denied},
        {"case_matters", "mail.read user.read", denied, denied},
        {"empty", "", denied, denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(check_access(c.scope, AccessMode::ReadWrite)), c.read_write);
        EXPECT_EQ(outcome(check_access(c.scope, AccessMode::ReadOnly)), c.read_only);
    }
}

}  // namespace
}  // namespace quorvane::core::microsoft

namespace quorvane::core::microsoft {
namespace {

TEST(MicrosoftEndpoints, BuildEndpointsAreThePublishedPaths) {
    // The defaults of the build settings; a build for scripted servers changes the origin only.
    const Endpoints endpoints = Endpoints::microsoft();
    EXPECT_TRUE(endpoints.authorization_url.starts_with("https://"));
    EXPECT_TRUE(endpoints.authorization_url.ends_with("/organizations/oauth2/v2.0/authorize"));
    EXPECT_TRUE(endpoints.token_url.starts_with("https://"));
    EXPECT_TRUE(endpoints.token_url.ends_with("/organizations/oauth2/v2.0/token"));
}

}  // namespace
}  // namespace quorvane::core::microsoft
