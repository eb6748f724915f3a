#include "quorvane/core/google_oauth_grant.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/core/google_oauth_registration.hpp"
#include "test_support.hpp"

namespace quorvane::core::google_oauth::google_grant_test {
namespace {

using testing::ok;
using testing::outcome;

const std::string client = "000000000000-fakefakefakefakefakefakefakefake.apps.googleusercontent.com";
const std::string subject = "110248495921238986420";
const std::string email = "ann@example.com";
const std::string invalid_text = "Protocol: Google sign-in configuration or response is invalid.";

// The compact text of the sample grant, with the refresh token and version given (both are
// inserted as they are: escapes in `refresh_token` stay escapes).
std::string grant_text(const std::string& refresh_token = "1//0refresh-token",
                       const std::string& version = "1") {
    return R"({"version":)" + version + R"(,"issuer":"https://accounts.google.com","client_id":")" + client +
           R"(","subject":")" + subject + R"(","email":")" + email +
           R"(","scopes":["https://mail.google.com/","openid"],"refresh_token":")" + refresh_token + R"("})";
}

Grant sample() {
    return Grant{.issuer = std::string(google_issuer()),
                 .client_id = client,
                 .subject = subject,
                 .email = email,
                 .scopes = {"https://mail.google.com/", "openid"},
                 .refresh_token = contracts::SecretString(std::string_view("1//0refresh-token"))};
}

TEST(GoogleGrant, Reading) {
    const std::string good = grant_text();
    const auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), '\n'); };
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"object", good, ok},
        {"positional",
         R"([1,"https://accounts.google.com",")" + client + R"(",")" + subject + R"(",")" + email +
             R"(",[],"tok"])",
         ok},
        {"whitespace_around", " \t\r\n" + good + " \t\r\n", ok},
        {"at_the_limit", padded(65536), ok},
        {"one_byte_over", padded(65537), invalid_text},
        {"extra_member_skipped", good.substr(0, good.size() - 1) + R"(,"comment":{"a":[1]}})", ok},
        {"extra_member_first", R"({"note":null,)" + good.substr(1), ok},
        {"positional_six", R"([1,"i","c","s","e",[]])", invalid_text},
        {"positional_eight", R"([1,"i","c","s","e",[],"t",null])", invalid_text},
        {"missing_scopes",
         R"({"version":1,"issuer":"i","client_id":"c","subject":"s","email":"e","refresh_token":"t"})",
         invalid_text},
        {"scopes_text", R"([1,"i","c","s","e","openid","t"])", invalid_text},
        {"scope_number", R"([1,"i","c","s","e",[1],"t"])", invalid_text},
        {"version_fraction", grant_text("t", "1.0"), invalid_text},
        {"version_negative", grant_text("t", "-1"), invalid_text},
        {"version_256", grant_text("t", "256"), invalid_text},
        {"version_2_reads", grant_text("t", "2"), ok},
        {"duplicate_member", R"({"version":1,"version":1})", invalid_text},
        {"trailing_text", good + "x", invalid_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(Grant::from_json(c.text)), c.want);
    }
}

TEST(GoogleGrant, FieldsAsRead) {
    const auto grant = Grant::from_json(grant_text());
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(*grant, sample());
}

TEST(GoogleGrant, Acceptance) {
    const struct {
        const char* name;
        std::string text;
        bool want;
    } cases[] = {
        {"matching", grant_text(), true},
        {"version_2", grant_text("tok", "2"), false},
        {"refresh_token_one_byte", grant_text("!"), true},
        {"refresh_token_longest", grant_text(std::string(16384, '~')), true},
        {"refresh_token_too_long", grant_text(std::string(16385, 'a')), false},
        {"refresh_token_empty", grant_text(""), false},
        {"refresh_token_space", grant_text("a b"), false},
        {"refresh_token_del", grant_text("a\\u007f"), false},
        {"refresh_token_non_ascii", grant_text("a\xc3\xa9"), false},
        {"refresh_token_control", grant_text("a\\t"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto grant = Grant::from_json(c.text);
        ASSERT_TRUE(grant.has_value());
        EXPECT_EQ(grant->matches(client, subject, email), c.want);
    }

    const Grant grant = sample();
    EXPECT_TRUE(grant.matches(client, subject, email));
    EXPECT_FALSE(grant.matches(client + "x", subject, email));
    EXPECT_FALSE(grant.matches(client, subject + "0", email));
    // The e-mail compares byte for byte: no case folding.
    EXPECT_FALSE(grant.matches(client, subject, "Ann@example.com"));
    Grant other_issuer = sample();
    other_issuer.issuer = "https://accounts.google.com/";
    EXPECT_FALSE(other_issuer.matches(client, subject, email));
}

TEST(GoogleGrant, WritingIsCompactInFieldOrder) {
    const auto text = sample().to_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->reveal(), grant_text());

    Grant escaped = sample();
    escaped.email = "a\"b\\c\x01/\xc3\xa9";
    escaped.scopes.clear();
    const auto escaped_text = escaped.to_json();
    ASSERT_TRUE(escaped_text.has_value());
    EXPECT_EQ(escaped_text->reveal(), R"({"version":1,"issuer":"https://accounts.google.com","client_id":")" +
                                          client + R"(","subject":")" + subject +
                                          R"(","email":"a\"b\\c\u0001/)" + "\xc3\xa9" +
                                          R"(","scopes":[],"refresh_token":"1//0refresh-token"})");
    const auto back = Grant::from_json(escaped_text->reveal());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, escaped);

    Grant not_utf8 = sample();
    not_utf8.scopes.push_back("\xff");
    EXPECT_EQ(outcome(not_utf8.to_json()), invalid_text);
}

TEST(GoogleGrant, KeyMaterialAndDigest) {
    const struct {
        const char* name;
        std::string client_id;
        std::string subject;
        std::string material;
        std::string digest;
    } cases[] = {
        {"plain", client, subject,
         R"([")" + client + R"(","https://accounts.google.com","110248495921238986420"])",
         "92de3964e56ac1dc94cc6fabd524db418e2c7ea95a6bdc6b73714708343ca3e7"},
        {"escaped", "c", "a\"b\\c\x01\n/\xc3\xa9",
         R"(["c","https://accounts.google.com","a\"b\\c\u0001\n/)"
         "\xc3\xa9"
         R"("])",
         "c10fed601e21454dfebe7322c30f2a374b1fd95347f0932bc9b9deb058fd50e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grant_key_material(c.client_id, c.subject), c.material);
        EXPECT_EQ(grant_key_digest(c.client_id, c.subject), c.digest);
        const std::string profile(64, 'f');
        EXPECT_EQ(grant_key(profile, c.client_id, c.subject),
                  "quorvane/profile-" + profile + "/google-" + c.digest + "/oauth-v1");
    }
}

TEST(GoogleGrant, AcceptanceWithScopes) {
    const GoogleIdentity identity{.subject = subject, .email = email};
    const auto with_scopes = [](std::vector<std::string> scopes) {
        Grant grant = sample();
        grant.scopes = std::move(scopes);
        return grant;
    };
    const std::vector<std::string> read_write(read_write_scopes.begin(), read_write_scopes.end());
    std::vector<std::string> with_full_mail = read_write;
    with_full_mail.emplace_back(full_mail_scope);
    const struct {
        const char* name;
        Grant grant;
        ScopeSet required;
        bool want;
    } cases[] = {
        {"read_write_for_read_write", with_scopes(read_write), read_write_scopes, true},
        {"read_write_for_deletion", with_scopes(read_write), permanent_deletion_scopes, false},
        {"full_mail_for_deletion", with_scopes(with_full_mail), permanent_deletion_scopes, true},
        {"read_write_for_migration", with_scopes(read_write), migration_scopes, false},
        {"empty_scopes_nothing_required", with_scopes({}), {}, true},
        {"empty_scopes_for_read_write", with_scopes({}), read_write_scopes, false},
        {"too_many_scopes", with_scopes(std::vector<std::string>(33, "openid")), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.grant.accepts(client, identity, c.required), c.want);
    }
    // The scope rule does not lift the others.
    EXPECT_FALSE(with_scopes(read_write)
                     .accepts(client, GoogleIdentity{subject, "Ann@example.com"}, read_write_scopes));
    EXPECT_FALSE(with_scopes(read_write).accepts(client + "x", identity, read_write_scopes));
}

TEST(GoogleGrant, QuoteBackslashAndTabRoundTrip) {
    Grant grant = sample();
    grant.email = "a\"b\\c\td@example.com";
    grant.scopes.clear();
    const auto text = grant.to_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->reveal().find(R"("email":"a\"b\\c\td@example.com")"), std::string_view::npos);
    EXPECT_NE(text->reveal().find(R"("scopes":[])"), std::string_view::npos);
    EXPECT_EQ(Grant::from_json(text->reveal()), grant);
}

TEST(GoogleGrant, Errors) {
    EXPECT_EQ(invalid(),
              (CoreError{"Protocol", "Google sign-in configuration or response is invalid.", false}));
    EXPECT_EQ(grant_mismatch(),
              (CoreError{"AuthRequired", "Stored Google sign-in does not match this account. Sign in again.",
                         false}));
}

}  // namespace
}  // namespace quorvane::core::google_oauth::google_grant_test
