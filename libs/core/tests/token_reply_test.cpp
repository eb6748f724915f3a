#include "quorvane/core/token_reply.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/json/json.hpp"

namespace quorvane::core::google_oauth {
namespace {

template <class T>
std::string read_outcome(std::string_view text) {
    auto result = json::from_text<T>(text);
    return result ? "<ok>" : result.error().message;
}

TEST(TokenResponse, Reading) {
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"full",
         R"({"access_token":"ya29.a","token_type":"Bearer","expires_in":3599,"refresh_token":"1//r",)"
         R"("scope":"openid https://mail.google.com/","id_token":"x.y.z"})",
         "<ok>"},
        {"minimal", R"({"access_token":"ya29.a","token_type":"Bearer"})", "<ok>"},
        {"scope_null", R"({"access_token":"a","token_type":"Bearer","scope":null})", "<ok>"},
        {"missing_access_token", R"({"token_type":"Bearer"})",
         "missing field `access_token` at line 1 column 23"},
        {"missing_token_type", R"({"access_token":"a"})", "missing field `token_type` at line 1 column 20"},
        {"access_token_twice", R"({"access_token":"a","access_token":"b","token_type":"Bearer"})",
         "duplicate field `access_token` at line 1 column 34"},
        {"expires_in_text", R"({"access_token":"a","token_type":"Bearer","expires_in":"3600"})",
         "invalid type: string \"3600\", expected u64 at line 1 column 61"},
        {"expires_in_negative", R"({"access_token":"a","token_type":"Bearer","expires_in":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 57"},
        {"array_form_is_no_reply", R"(["a","Bearer",null,null,null])",
         "invalid type: sequence, expected struct TokenResponse at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_outcome<TokenResponse>(c.text), c.want);
    }
}

TEST(TokenResponse, TokensNeverReachAnErrorText) {
    const std::string texts[] = {
        R"({"access_token":12345678,"token_type":"Bearer"})",
        R"({"access_token":"a","token_type":"Bearer","refresh_token":["1//secret-refresh"]})",
        R"({"access_token":"a","token_type":"Bearer","refresh_token":98765432})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto message = read_outcome<TokenResponse>(text);
        EXPECT_NE(message, "<ok>");
        EXPECT_EQ(message.find("12345678"), std::string::npos) << message;
        EXPECT_EQ(message.find("98765432"), std::string::npos) << message;
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
}

TEST(TokenResponse, FieldsAsRead) {
    const auto reply = json::from_text<TokenResponse>(
        R"({"access_token":"ya29.a","token_type":"Bearer","expires_in":3599,"refresh_token":"1//r","scope":"openid"})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->access_token.reveal(), "ya29.a");
    EXPECT_EQ(reply->token_type, "Bearer");
    EXPECT_EQ(reply->expires_in, 3599u);
    ASSERT_TRUE(reply->refresh_token.has_value());
    EXPECT_EQ(reply->refresh_token->reveal(), "1//r");
    EXPECT_EQ(reply->scope, "openid");
}

TEST(TokenErrorResponse, Reading) {
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"code_only", R"({"error":"invalid_grant"})", "<ok>"},
        {"all", R"({"error":"invalid_grant","error_description":"Bad Request","error_uri":null,"x":1})",
         "<ok>"},
        {"missing_error", R"({"error_description":"Bad Request"})",
         "missing field `error` at line 1 column 35"},
        {"error_object", R"({"error":{"code":400}})",
         "invalid type: map, expected a string at line 1 column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_outcome<TokenErrorResponse>(c.text), c.want);
    }
    const auto reply =
        json::from_text<TokenErrorResponse>(R"({"error":"invalid_grant","error_description":"d"})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (TokenErrorResponse{.error = "invalid_grant", .error_description = "d"}));
}

}  // namespace
}  // namespace quorvane::core::google_oauth
