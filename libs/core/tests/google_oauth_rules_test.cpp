#include "quorvane/core/google_oauth_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorvane::core::google_oauth::google_oauth_rules_test {
namespace {

using testing::ok;
using testing::outcome;

const std::string invalid_outcome = "Protocol: Google sign-in configuration or response is invalid.";

std::vector<std::string> scopes_of(std::initializer_list<std::string_view> scopes) {
    return {scopes.begin(), scopes.end()};
}

TEST(GoogleScopes, Sets) {
    EXPECT_EQ(full_mail_scope.size(), 24u);
    EXPECT_TRUE(is_read_write_set(read_write_scopes));
    EXPECT_FALSE(is_read_write_set(migration_scopes));
    EXPECT_FALSE(is_read_write_set(permanent_deletion_scopes));
    // The permanent-deletion set is the read-write set and full mail access, in that order.
    EXPECT_TRUE(std::ranges::equal(ScopeSet(permanent_deletion_scopes).first(7), read_write_scopes));
    EXPECT_EQ(permanent_deletion_scopes.back(), full_mail_scope);
    for (const auto scope : migration_scopes) {
        SCOPED_TRACE(scope);
        EXPECT_TRUE(scope == "openid" || scope == "email" || scope.ends_with("readonly"));
    }
}

TEST(GoogleScopes, Validity) {
    const std::vector<std::string> read_write(read_write_scopes.begin(), read_write_scopes.end());
    const auto with = [&](std::string_view from, std::string_view to) {
        auto scopes = read_write;
        std::ranges::replace(scopes, std::string(from), std::string(to));
        return scopes;
    };
    const std::array<std::string_view, 1> userinfo_only{userinfo_email_scope};
    std::vector<std::string> thirty_two(32, "openid");
    std::vector<std::string> thirty_three(33, "openid");
    const struct {
        const char* name;
        std::vector<std::string> granted;
        ScopeSet required;
        bool want;
    } cases[] = {
        {"nothing_required_nothing_granted", {}, {}, true},
        {"nothing_required_32_granted", thirty_two, {}, true},
        {"nothing_required_33_granted", thirty_three, {}, false},
        {"required_but_nothing_granted", {}, read_write_scopes, false},
        {"all_granted", read_write, read_write_scopes, true},
        {"all_granted_other_order_and_more",
         [&] {
             auto scopes = read_write;
             std::ranges::reverse(scopes);
             scopes.emplace_back("profile");
             return scopes;
         }(),
         read_write_scopes, true},
        {"one_missing", with("https://www.googleapis.com/auth/tasks", "x"), read_write_scopes, false},
        {"full_mail_for_modify", with(gmail_modify_scope, full_mail_scope), read_write_scopes, true},
        {"userinfo_email_for_email", with("email", userinfo_email_scope), read_write_scopes, true},
        {"modify_is_no_full_mail", read_write, permanent_deletion_scopes, false},
        {"email_is_no_userinfo_email", scopes_of({"email"}), userinfo_only, false},
        {"compared_with_case", with("openid", "OpenID"), read_write_scopes, false},
        {"read_only_is_no_read_write",
         std::vector<std::string>(migration_scopes.begin(), migration_scopes.end()), read_write_scopes,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scopes_valid(c.granted, c.required), c.want);
    }
}

TEST(GoogleIdentity, Validation) {
    const struct {
        const char* name;
        GoogleIdentity identity;
        std::string want;
    } cases[] = {
        {"usual", {"110248495921238986420", "ann@example.com"}, ok},
        {"subject_letters_digits_underscore_dash", {"aZ09_-", "a@b"}, ok},
        {"subject_255", {std::string(255, '1'), "a@b"}, ok},
        {"subject_256", {std::string(256, '1'), "a@b"}, invalid_outcome},
        {"subject_empty", {"", "a@b"}, invalid_outcome},
        {"subject_dot", {"1.2", "a@b"}, invalid_outcome},
        {"subject_non_ascii", {"1\xc3\xa9", "a@b"}, invalid_outcome},
        {"email_shortest", {"1", "a@b"}, ok},
        {"email_320", {"1", std::string(318, 'a') + "@b"}, ok},
        {"email_321", {"1", std::string(319, 'a') + "@b"}, invalid_outcome},
        {"email_without_at", {"1", "ann.example.com"}, invalid_outcome},
        {"email_two_ats", {"1", "a@b@c"}, invalid_outcome},
        {"email_nothing_before", {"1", "@b"}, invalid_outcome},
        {"email_nothing_after", {"1", "a@"}, invalid_outcome},
        {"email_space", {"1", "a b@c"}, invalid_outcome},
        {"email_no_break_space",
         {"1",
          "a\xc2\xa0"
          "b@c"},
         invalid_outcome},
        {"email_ideographic_space",
         {"1",
          "a\xe3\x80\x80"
          "b@c"},
         invalid_outcome},
        {"email_tab", {"1", "a\tb@c"}, invalid_outcome},
        {"email_del",
         {"1",
          "a\x7f"
          "b@c"},
         invalid_outcome},
        {"email_c1_control",
         {"1",
          "a\xc2\x85"
          "b@c"},
         invalid_outcome},
        {"email_not_utf8", {"1", "a\xff@c"}, invalid_outcome},
        {"email_international",
         {"1",
          "j\xc3\xb6rg@b\xc3\xbc"
          "cher.example"},
         ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.identity.validate()), c.want);
    }
}

TEST(GoogleRules, TokenTextAndNamespace) {
    EXPECT_TRUE(is_token_text("!"));
    EXPECT_TRUE(is_token_text(std::string(16384, '~')));
    EXPECT_FALSE(is_token_text(std::string(16385, 'a')));
    EXPECT_FALSE(is_token_text(""));
    EXPECT_FALSE(is_token_text("a b"));
    EXPECT_FALSE(is_token_text("a\x7f"));
    EXPECT_FALSE(is_token_text("a\xc3\xa9"));

    EXPECT_TRUE(is_profile_namespace(std::string(64, 'a')));
    EXPECT_TRUE(is_profile_namespace("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(is_profile_namespace(std::string(63, 'a')));
    EXPECT_FALSE(is_profile_namespace(std::string(65, 'a')));
    EXPECT_FALSE(is_profile_namespace(std::string(63, 'a') + "A"));
    EXPECT_FALSE(is_profile_namespace(std::string(63, 'a') + "g"));
}

TEST(GoogleRules, Errors) {
    const struct {
        const char* name;
        CoreError error;
        CoreError want;
    } cases[] = {
        {"invalid", invalid(), {"Protocol", "Google sign-in configuration or response is invalid.", false}},
        {"vault",
         vault_error(),
         {"CredentialStorage", "Could not access the local Google sign-in in the OS keychain.", false}},
        {"expired",
         expired_or_revoked(),
         {"AuthRequired", "Google access has expired or was revoked. Sign in again.", false}},
        {"mismatch",
         grant_mismatch(),
         {"AuthRequired", "Stored Google sign-in does not match this account. Sign in again.", false}},
        {"built", error("Network", "text", true), {"Network", "text", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, c.want);
    }
}

}  // namespace
}  // namespace quorvane::core::google_oauth::google_oauth_rules_test
