#include "quorvane/core/password_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/json/json.hpp"
#include "test_support.hpp"

namespace quorvane::core::accounts {
namespace {

using testing::ok;
using testing::outcome;

const std::string undecodable = "Protocol: Stored credentials could not be decoded; sign in again";

TEST(PasswordRecord, Reading) {
    const struct {
        const char* name;
        std::string text;
        std::string want;
        bool usable = false;  // when read
    } cases[] = {
        {"object", R"({"version":1,"username":"ann","password":"pw"})", ok, true},
        {"object_any_order_with_spaces",
         " {\t\"password\" : \"pw\",\r\n\"username\":\"ann\", \"version\":1 } ", ok, true},
        {"positional", R"([1,"ann","pw"])", ok, true},
        {"extra_member_skipped", R"({"version":1,"username":"ann","password":"pw","comment":{"a":[1]}})", ok,
         true},
        {"spaces_kept_and_usable", R"({"version":1,"username":"  ann  ","password":"   "})", ok, true},
        {"version_2_reads_but_unusable", R"({"version":2,"username":"ann","password":"pw"})", ok, false},
        {"version_0_reads_but_unusable", R"([0,"ann","pw"])", ok, false},
        {"empty_username_unusable", R"({"version":1,"username":"","password":"pw"})", ok, false},
        {"empty_password_unusable", R"({"version":1,"username":"ann","password":""})", ok, false},
        {"positional_two", R"([1,"ann"])", undecodable},
        {"positional_four", R"([1,"ann","pw","x"])", undecodable},
        {"version_fraction", R"({"version":1.0,"username":"ann","password":"pw"})", undecodable},
        {"version_negative", R"({"version":-1,"username":"ann","password":"pw"})", undecodable},
        {"version_256", R"({"version":256,"username":"ann","password":"pw"})", undecodable},
        {"version_text", R"({"version":"1","username":"ann","password":"pw"})", undecodable},
        {"missing_password", R"({"version":1,"username":"ann"})", undecodable},
        {"password_number", R"({"version":1,"username":"ann","password":1234})", undecodable},
        {"password_null", R"({"version":1,"username":"ann","password":null})", undecodable},
        {"username_twice", R"({"version":1,"username":"ann","username":"bob","password":"pw"})", undecodable},
        {"trailing_text", R"({"version":1,"username":"ann","password":"pw"}x)", undecodable},
        {"two_records", R"({"version":1,"username":"ann","password":"pw"} [])", undecodable},
        {"not_utf8", "{\"version\":1,\"username\":\"ann\",\"password\":\"\xff\"}", undecodable},
        {"empty_text", "", undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = PasswordRecord::from_json(c.text);
        EXPECT_EQ(outcome(record), c.want);
        if (record) {
            EXPECT_EQ(record->is_usable(), c.usable);
        }
    }
}

TEST(PasswordRecord, FieldsAsRead) {
    const auto record =
        PasswordRecord::from_json(R"({"version":1,"username":" a\"b ","password":"p\\w\u00e9"})");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->username.reveal(), " a\"b ");
    EXPECT_EQ(record->password.reveal(), "p\\w\xc3\xa9");
}

TEST(PasswordRecord, ReaderErrorsNeverShowTheSecret) {
    // The record's own errors are fixed texts; the layer beneath must not show values either,
    // should anyone read the record with it directly.
    const std::string texts[] = {
        R"({"version":1,"username":"ann","password":987654321})",
        R"({"version":1,"username":true,"password":"pw"})",
        R"({"version":"s3cret","username":"ann","password":"pw"})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto result = json::from_text<PasswordRecord>(text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message.find("987654321"), std::string::npos) << result.error().message;
        EXPECT_EQ(result.error().message.find("true"), std::string::npos) << result.error().message;
        EXPECT_EQ(result.error().message.find("s3cret"), std::string::npos) << result.error().message;
    }
}

TEST(PasswordRecord, Writing) {
    const struct {
        const char* name;
        std::string username;
        std::string password;
        std::string want;  // the text, or the outcome of a refusal
    } cases[] = {
        {"plain", "ann", "pw", R"({"version":1,"username":"ann","password":"pw"})"},
        {"escapes", " a\"b\\ ", "\t\n\x01/\xc3\xa9",
         R"({"version":1,"username":" a\"b\\ ","password":"\t\n\u0001/)"
         "\xc3\xa9\"}"},
        // Every byte escaped to six: the reserved room must still hold it without growing.
        {"all_control_characters", std::string(300, '\x1f'), std::string(5000, '\x02'),
         R"({"version":1,"username":")" +
             [] {
                 std::string s;
                 for (int i = 0; i < 300; ++i)
                     s += "\\u001f";
                 return s;
             }() +
             R"(","password":")" +
             [] {
                 std::string s;
                 for (int i = 0; i < 5000; ++i)
                     s += "\\u0002";
                 return s;
             }() +
             "\"}"},
        {"username_not_utf8", "ann\xc0", "pw", "Protocol: Could not prepare keychain credentials"},
        {"password_not_utf8", "ann", "\xed\xa0\x80", "Protocol: Could not prepare keychain credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PasswordRecord record{.username = contracts::SecretString(c.username),
                                    .password = contracts::SecretString(c.password)};
        const auto text = record.to_json();
        if (!text) {
            EXPECT_EQ(outcome(text), c.want);
            continue;
        }
        EXPECT_EQ(text->reveal(), c.want);
        const auto back = PasswordRecord::from_json(text->reveal());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, record);
    }
}

TEST(SharedPasswordRecord, Check) {
    const std::string usable = R"({"version":1,"username":"ann","password":"pw"})";
    // Pads a usable record with trailing whitespace to exactly `size` bytes.
    const auto padded = [&](std::size_t size) { return usable + std::string(size - usable.size(), ' '); };
    const std::string unreadable = "Protocol: Shared sign-in could not be read; sign in again";
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"usable", usable, ok},
        {"at_the_limit", padded(65536), ok},
        {"one_byte_over", padded(65537), "Protocol: Shared sign-in is too large; sign in again"},
        {"over_and_unreadable_says_too_large", std::string(70000, 'x'),
         "Protocol: Shared sign-in is too large; sign in again"},
        {"undecodable", "{", unreadable},
        {"version_2", R"({"version":2,"username":"ann","password":"pw"})", unreadable},
        {"empty_username", R"({"version":1,"username":"","password":"pw"})", unreadable},
        {"empty_password", R"([1,"ann",""])", unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(check_shared_record(c.text)), c.want);
    }
}

TEST(PasswordRecord, CredentialKey) {
    const std::string profile(64, 'a');
    EXPECT_EQ(credential_key(profile, *contracts::LocalId::from_row_id(7)),
              "quorvane/profile-" + profile + "/7/credentials-v1");
    EXPECT_EQ(credential_key(profile, *contracts::LocalId::from_row_id(INT64_MAX)),
              "quorvane/profile-" + profile + "/9223372036854775807/credentials-v1");
}

}  // namespace
}  // namespace quorvane::core::accounts
