#include "quorvane/core/google_oauth_token.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/json/json.hpp"
#include "test_support.hpp"

namespace quorvane::core::google_oauth {
namespace {

using testing::ok;
using testing::outcome;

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

const std::string invalid_outcome = "Protocol: Google sign-in configuration or response is invalid.";
const std::string unconfirmed_outcome =
    "PermissionRequired: Google did not confirm the required permissions.";
const std::string not_granted_outcome =
    "PermissionRequired: Google mail permission was not granted. Sign in again to enable mail.";

// The read-write scopes as a token answer's scope text.
std::string read_write_scope_text() {
    std::string text;
    for (const auto scope : read_write_scopes)
        text += (text.empty() ? "" : " ") + std::string(scope);
    return text;
}

// A token answer with the members given; `scope` and `expires_in` are left out when empty.
TokenResponse answer(std::string access_token = "ya29.access", std::string token_type = "Bearer",
                     std::string expires_in = "3599",
                     std::optional<std::string> scope = read_write_scope_text()) {
    std::string text = R"({"access_token":")" + access_token + R"(","token_type":")" + token_type + "\"";
    if (!expires_in.empty()) text += R"(,"expires_in":)" + expires_in;
    if (scope) text += R"(,"scope":")" + *scope + "\"";
    text += "}";
    auto read = json::from_text<TokenResponse>(text);
    EXPECT_TRUE(read.has_value()) << text;
    return read.value_or(TokenResponse{});
}

TEST(GoogleTokenCheck, Rules) {
    const std::vector<std::string> previous_read_write(read_write_scopes.begin(), read_write_scopes.end());
    const std::vector<std::string> previous_read_only(migration_scopes.begin(), migration_scopes.end());
    const std::string without_tasks = read_write_scope_text().substr(0, read_write_scope_text().rfind(' '));
    const struct {
        const char* name;
        TokenResponse response;
        std::optional<std::vector<std::string>> previous;
        std::string want;
    } cases[] = {
        {"accepted", answer(), std::nullopt, ok},
        {"scope_absent_previous_taken", answer("a", "Bearer", "3599", std::nullopt), previous_read_write, ok},
        {"scope_absent_no_previous", answer("a", "Bearer", "3599", std::nullopt), std::nullopt,
         unconfirmed_outcome},
        // The scope rule comes before the token's own: the first failing rule decides.
        {"unconfirmed_before_lifetime", answer("", "mac", "", std::nullopt), std::nullopt,
         unconfirmed_outcome},
        {"scope_lacks_one", answer("a", "Bearer", "3599", without_tasks), previous_read_write,
         not_granted_outcome},
        {"previous_lacks_one", answer("a", "Bearer", "3599", std::nullopt), previous_read_only,
         not_granted_outcome},
        {"not_granted_before_lifetime", answer("", "mac", "", without_tasks), std::nullopt,
         not_granted_outcome},
        {"expires_in_absent", answer("a", "Bearer", ""), std::nullopt, invalid_outcome},
        {"expires_in_60", answer("a", "Bearer", "60"), std::nullopt, invalid_outcome},
        {"expires_in_61", answer("a", "Bearer", "61"), std::nullopt, ok},
        {"expires_in_86400", answer("a", "Bearer", "86400"), std::nullopt, ok},
        {"expires_in_86401", answer("a", "Bearer", "86401"), std::nullopt, invalid_outcome},
        {"token_type_lower", answer("a", "bearer"), std::nullopt, ok},
        {"token_type_upper", answer("a", "BEARER"), std::nullopt, ok},
        {"token_type_mac", answer("a", "mac"), std::nullopt, invalid_outcome},
        {"access_token_empty", answer(""), std::nullopt, invalid_outcome},
        {"access_token_longest", answer(std::string(16384, 'a')), std::nullopt, ok},
        {"access_token_too_long", answer(std::string(16385, 'a')), std::nullopt, invalid_outcome},
        {"access_token_space", answer("a b"), std::nullopt, invalid_outcome},
        {"access_token_non_ascii", answer("a\u00e9"), std::nullopt, invalid_outcome},
    };
    const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(checked_token_for(c.response, c.previous, read_write_scopes, now)), c.want);
    }
}

TEST(GoogleTokenCheck, ExpiryAndScopes) {
    const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    const struct {
        const char* expires_in;
        std::chrono::seconds usable;
    } lifetimes[] = {{"61", std::chrono::seconds(1)},
                     {"3599", std::chrono::seconds(3539)},
                     {"86400", std::chrono::seconds(86340)}};
    for (const auto& l : lifetimes) {
        SCOPED_TRACE(l.expires_in);
        const auto checked =
            checked_token_for(answer("ya29.a", "Bearer", l.expires_in), std::nullopt, read_write_scopes, now);
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(checked->token.expires_at, now + l.usable);
        EXPECT_EQ(checked->token.access_token.reveal(), "ya29.a");
        EXPECT_EQ(checked->token.email, "");
        EXPECT_EQ(checked->scopes,
                  std::vector<std::string>(read_write_scopes.begin(), read_write_scopes.end()));
    }
    const std::vector<std::string> previous{"openid", "email", "x"};
    const auto kept = checked_token_for(answer("a", "Bearer", "3599", std::nullopt), previous, {}, now);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->scopes, previous);
}

TEST(GoogleTokenCheck, ScopeSplitting) {
    EXPECT_EQ(split_scope("openid email"), (std::vector<std::string>{"openid", "email"}));
    EXPECT_EQ(split_scope("openid"), (std::vector<std::string>{"openid"}));
    // Split at each single space, as the RFC delimits: runs and ends leave empty scopes.
    EXPECT_EQ(split_scope("a  b "), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split_scope(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_scope("a\tb"), (std::vector<std::string>{"a\tb"}));
}

// "<ok>", "ServerError <code>", "Unreadable", "Other" or "Transport <n>".
std::string described(const std::expected<TokenResponse, TokenRequestError>& read) {
    if (read) return ok;
    const auto& value = read.error().value;
    if (const auto* server = std::get_if<TokenRequestError::ServerError>(&value))
        return "ServerError " + server->response.error;
    if (std::holds_alternative<TokenRequestError::Unreadable>(value)) return "Unreadable";
    if (std::holds_alternative<TokenRequestError::Other>(value)) return "Other";
    return "Transport " +
           std::to_string(static_cast<int>(std::get<TokenRequestError::Transport>(value).failure));
}

TEST(GoogleTokenAnswer, Reading) {
    const std::string good = R"({"access_token":"ya29.a","token_type":"Bearer","expires_in":3599})";
    const auto response = [](int status, std::optional<std::string> type, std::string body) {
        http::Response r{.status = status, .headers = {}, .body = std::move(body)};
        if (type) r.headers.push_back({"Content-Type", *type});
        return r;
    };
    const struct {
        const char* name;
        http::Response answer;
        std::string want;
    } cases[] = {
        {"json", response(200, "application/json", good), ok},
        {"json_capitals_and_charset", response(200, "APPLICATION/JSON; charset=UTF-8", good), ok},
        {"no_content_type", response(200, std::nullopt, good), ok},
        {"text_plain", response(200, "text/plain", good), "Other"},
        {"content_type_control_byte", response(200, "application/json", good), "Other"},
        {"content_type_tab_allowed", response(200, "application/json;	charset=utf-8", good), ok},
        {"empty_body", response(200, "application/json", ""), "Other"},
        {"not_json", response(200, "application/json", "<html>"), "Unreadable"},
        {"expires_in_as_text",
         response(200, "application/json",
                  R"({"access_token":"a","token_type":"Bearer","expires_in":"3600"})"),
         "Unreadable"},
        {"refresh_token_null_is_absent",
         response(200, "application/json",
                  R"({"access_token":"a","token_type":"Bearer","refresh_token":null})"),
         ok},
        {"array", response(200, "application/json", R"(["a","Bearer"])"), "Unreadable"},
        {"error_object", response(400, "application/json", R"({"error":"invalid_grant"})"),
         "ServerError invalid_grant"},
        {"error_object_any_type", response(401, "text/plain", R"({"error":"invalid_client","x":[1]})"),
         "ServerError invalid_client"},
        {"error_empty", response(400, "application/json", ""), "Other"},
        {"error_not_json", response(400, "text/html", "<html>"), "Unreadable"},
        {"error_without_code", response(400, "application/json", R"({"error_description":"d"})"),
         "Unreadable"},
        {"created_is_no_success", response(201, "application/json", good), "Unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(described(read_token_answer(c.answer)), c.want);
    }
}

TEST(GoogleTokenAnswer, Errors) {
    const auto server = [](std::string code) {
        return TokenRequestError{
            TokenRequestError::ServerError{TokenErrorResponse{.error = std::move(code)}}};
    };
    const auto transport = [](TransportFailure failure) {
        return TokenRequestError{TokenRequestError::Transport{failure}};
    };
    const struct {
        const char* name;
        TokenRequestError failure;
        std::string want;
    } cases[] = {
        {"network", transport(TransportFailure::Network),
         "Network: Could not contact Google. Try again. (retryable)"},
        {"throttled", transport(TransportFailure::Throttled),
         "Throttled: Google is temporarily unavailable. Try again later. (retryable)"},
        {"transport_protocol", transport(TransportFailure::Protocol), invalid_outcome},
        {"invalid_grant", server("invalid_grant"),
         "AuthRequired: Google access has expired or was revoked. Sign in again."},
        {"invalid_grant_other_case", server("Invalid_Grant"), invalid_outcome},
        {"access_denied", server("access_denied"),
         "PermissionRequired: Google access was denied. Check permissions or contact your administrator."},
        {"admin_policy_enforced", server("admin_policy_enforced"),
         "PermissionRequired: Google access was denied. Check permissions or contact your administrator."},
        {"server_error", server("server_error"),
         "Network: Google sign-in is temporarily unavailable. Try again later. (retryable)"},
        {"temporarily_unavailable", server("temporarily_unavailable"),
         "Network: Google sign-in is temporarily unavailable. Try again later. (retryable)"},
        {"invalid_scope", server("invalid_scope"), invalid_outcome},
        {"invalid_client", server("invalid_client"), invalid_outcome},
        {"unreadable", TokenRequestError{TokenRequestError::Unreadable{}}, invalid_outcome},
        {"other", TokenRequestError{TokenRequestError::Other{}}, invalid_outcome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(std::expected<void, CoreError>(std::unexpected(token_error(c.failure)))), c.want);
    }
}

TEST(GoogleTokenAnswer, NoTextNamesWhatItRefused) {
    // Error objects and answers that carry token-like values in every member: the texts stay fixed.
    const std::string secret = "1//0secret-refresh-token";
    const http::Response answers[] = {
        {.status = 400,
         .headers = {},
         .body = R"({"error":")" + secret + R"(","error_description":")" + secret + "\"}"},
        {.status = 400,
         .headers = {},
         .body = R"({"error":"invalid_grant","error_description":")" + secret + "\"}"},
        {.status = 200,
         .headers = {},
         .body = R"({"access_token":")" + secret + R"( x","token_type":"Bearer"})"},
        {.status = 200,
         .headers = {},
         .body = R"({"access_token":[")" + secret + R"("],"token_type":"Bearer"})"},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.body);
        const auto read = read_token_answer(a);
        const CoreError error =
            read ? checked_token_for(*read, std::nullopt, {}, {}).error() : token_error(read.error());
        EXPECT_EQ(error.message.find("secret"), std::string::npos) << error.message;
        EXPECT_EQ(error.code.find("secret"), std::string::npos) << error.code;
    }
}

}  // namespace
}  // namespace quorvane::core::google_oauth
