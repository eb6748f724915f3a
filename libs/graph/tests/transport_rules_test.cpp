// The request rules that need no server: paths under the base URL, which links may be followed, the
// Retry-After reading, refusals' error codes and the identity reply.

#include "quorvane/graph/transport.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::graph {
namespace {

using namespace std::chrono_literals;

url::Url base() {
    return *url::Url::parse("https://graph.example/v1.0/");
}

json::Value parse(std::string_view text) {
    return *json::from_text<json::Value>(text);
}

TEST(GraphTransportRules, PathsAreSegmentsUnderTheBase) {
    auto mime = build_url(base(), {"me", "messages", "A/B%C", "$value"});
    ASSERT_TRUE(mime);
    EXPECT_EQ(mime->href(), "https://graph.example/v1.0/me/messages/A%2FB%25C/$value");
    for (const char* dots : {".", ".."}) {
        SCOPED_TRACE(dots);
        EXPECT_EQ(build_url(base(), {"me", "messages", dots}), std::unexpected(invalid()));
    }
}

TEST(GraphTransportRules, ContinuationStaysOnTheRequestedPath) {
    const auto current = *url::Url::parse("https://graph.example/v1.0/me/mailFolders/A'B/messages/delta?a=1");
    const std::string long_query(max_link_bytes, 'x');
    const struct {
        const char* name;
        std::string link;
        bool accepted;
    } cases[] = {
        {"another query", "https://graph.example/v1.0/me/mailFolders/A'B/messages/delta?$skiptoken=7", true},
        {"key syntax", "https://graph.example/v1.0/me/mailFolders('A''B')/messages/delta?$deltatoken=1",
         true},
        // Graph's own delta links write the container in lower case.
        {"key syntax lower case", "https://graph.example/v1.0/me/mailfolders('A''B')/messages/delta?x=1",
         true},
        {"key syntax, id quote not doubled",
         "https://graph.example/v1.0/me/mailFolders('A'B')/messages/delta", false},
        {"key syntax, other id case", "https://graph.example/v1.0/me/mailfolders('a''b')/messages/delta",
         false},
        {"another host", "https://other.example/v1.0/me/mailFolders/A'B/messages/delta", false},
        {"another port", "https://graph.example:8443/v1.0/me/mailFolders/A'B/messages/delta", false},
        {"plain http", "http://graph.example/v1.0/me/mailFolders/A'B/messages/delta", false},
        {"another path", "https://graph.example/v1.0/me/messages", false},
        {"fragment", "https://graph.example/v1.0/me/mailFolders/A'B/messages/delta#f", false},
        {"user information", "https://u:p@graph.example/v1.0/me/mailFolders/A'B/messages/delta", false},
        {"relative", "/v1.0/me/mailFolders/A'B/messages/delta", false},
        {"too long", "https://graph.example/v1.0/me/mailFolders/A'B/messages/delta?" + long_query, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_continuation(base(), c.link, current);
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(checked.error(), invalid());
        }
    }
    const std::string at_limit = "https://graph.example/v1.0/me/mailFolders/A'B/messages/delta?";
    EXPECT_TRUE(
        check_continuation(base(), at_limit + std::string(max_link_bytes - at_limit.size(), 'x'), current));
}

TEST(GraphTransportRules, KeySyntaxNamesTheFirstContainer) {
    EXPECT_EQ(key_syntax_path("/v1.0/me/mailFolders/A'B/messages/delta"),
              "/v1.0/me/mailFolders('A''B')/messages/delta");
    EXPECT_EQ(key_syntax_path("/v1.0/me/calendars/C1/events/delta"), "/v1.0/me/calendars('C1')/events/delta");
    EXPECT_EQ(key_syntax_path("/v1.0/me/mailFolders/A"), std::nullopt);
    EXPECT_EQ(key_syntax_path("/v1.0/me/messages"), std::nullopt);
}

TEST(GraphTransportRules, RetryAfterIsDelaySeconds) {
    const struct {
        const char* name;
        std::optional<std::string_view> value;
        std::chrono::milliseconds delay;
        bool from_server;
    } cases[] = {
        {"zero is one", "0", 1s, true},        {"plus sign", "+30", 30s, true},
        {"plain", "120", 120s, true},          {"negative", "-5", 60s, false},
        {"fraction", "1.5", 60s, false},       {"date", "Wed, 21 Oct 2015 07:28:00 GMT", 60s, false},
        {"missing", std::nullopt, 60s, false}, {"empty", "", 60s, false},
        {"sign alone", "+", 60s, false},       {"two signs", "++5", 60s, false},
        {"space", " 5", 60s, false},           {"overflows 64 bits", "18446744073709551616", 60s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_retry_after(c.value, 60s);
        EXPECT_EQ(read.delay, c.delay);
        EXPECT_EQ(read.server_delay, c.from_server);
    }
    // No bound of its own: a delay larger than the record holds saturates instead of wrapping.
    const auto huge = read_retry_after("18446744073709551615", 60s);
    EXPECT_TRUE(huge.server_delay);
    EXPECT_GT(huge.delay, std::chrono::hours(24 * 365 * 1000));
}

TEST(GraphTransportRules, RejectionNamesOnlyCodesThatLookLikeOne) {
    const std::string code128(128, 'a');
    const std::string padded = R"({"error":{"code":"Late"}})" + std::string(max_error_body, ' ');
    const std::string cut =
        R"({"error":{"message":")" + std::string(max_error_body, 'x') + R"(","code":"Late"}})";
    const struct {
        const char* name;
        std::string body;
        std::string text;
    } cases[] = {
        {"code", R"({"error":{"code":"ErrorInvalidIdMalformed","message":"Id is malformed."}})",
         "Microsoft Graph rejected the request (HTTP 400, ErrorInvalidIdMalformed)"},
        {"dots and underscores", R"({"error":{"code":"Request_Bad.Id"}})",
         "Microsoft Graph rejected the request (HTTP 400, Request_Bad.Id)"},
        {"128 bytes", R"({"error":{"code":")" + code128 + R"("}})",
         "Microsoft Graph rejected the request (HTTP 400, " + code128 + ")"},
        {"129 bytes", R"({"error":{"code":")" + code128 + R"(a"}})",
         "Microsoft Graph rejected the request (HTTP 400)"},
        {"space", R"({"error":{"code":"Bad Request"}})", "Microsoft Graph rejected the request (HTTP 400)"},
        {"not a string", R"({"error":{"code":400}})", "Microsoft Graph rejected the request (HTTP 400)"},
        {"not json", "<html>Bad Request</html>", "Microsoft Graph rejected the request (HTTP 400)"},
        {"empty", "", "Microsoft Graph rejected the request (HTTP 400)"},
        // The code within the first 8,192 bytes is read; one behind them is not.
        {"code within the bound", padded, "Microsoft Graph rejected the request (HTTP 400, Late)"},
        {"code behind the bound", cut, "Microsoft Graph rejected the request (HTTP 400)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rejection(400, c.body), ProviderError::invalid(c.text));
    }
}

TEST(GraphTransportRules, IdentityReply) {
    const std::string id129(129, 'i');
    const struct {
        const char* name;
        std::string reply;
        std::optional<GraphIdentity> identity;
    } cases[] = {
        {"mail", R"({"id":"U1","mail":"Ann@Example.com","userPrincipalName":"ann@corp.example"})",
         GraphIdentity{"U1", "Ann@Example.com"}},
        {"empty mail", R"({"id":"U1","mail":"","userPrincipalName":"ann@corp.example"})",
         GraphIdentity{"U1", "ann@corp.example"}},
        {"null mail", R"({"id":"U1","mail":null,"userPrincipalName":"ann@corp.example"})",
         GraphIdentity{"U1", "ann@corp.example"}},
        {"principal not a string", R"({"id":"U1","userPrincipalName":7})", std::nullopt},
        {"empty principal", R"({"id":"U1","mail":"","userPrincipalName":""})", std::nullopt},
        {"no at sign", R"({"id":"U1","mail":"ann"})", std::nullopt},
        {"control character", R"({"id":"U1","mail":"ann@example.com\u0085"})", std::nullopt},
        {"id of 129 bytes", R"({"id":")" + id129 + R"(","mail":"ann@example.com"})", std::nullopt},
        {"empty id", R"({"id":"","mail":"ann@example.com"})", std::nullopt},
        {"not an object", R"(["U1"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_identity(parse(c.reply));
        if (c.identity) {
            EXPECT_EQ(read, *c.identity);
        } else {
            EXPECT_EQ(read, std::unexpected(invalid()));
        }
    }
}

TEST(GraphTransportRules, SharedReaders) {
    EXPECT_EQ(string(parse(R"({"a":"x"})"), "a"), "x");
    EXPECT_EQ(string(parse(R"({"a":""})"), "a"), std::unexpected(invalid()));
    EXPECT_EQ(string(parse(R"({"a":3})"), "a"), std::unexpected(invalid()));
    EXPECT_EQ(string(parse(R"({})"), "a"), std::unexpected(invalid()));
    EXPECT_TRUE(change_key_differs("k1", parse(R"({})")));
    EXPECT_TRUE(change_key_differs("k1", parse(R"({"changeKey":"k2"})")));
    EXPECT_FALSE(change_key_differs("k1", parse(R"({"changeKey":"k1"})")));
    EXPECT_FALSE(change_key_differs(std::nullopt, parse(R"({"changeKey":5})")));
    EXPECT_TRUE(contains_control("a\x7F"));
    EXPECT_TRUE(contains_control("a\xC2\x9F"));
    EXPECT_FALSE(contains_control("a\xC2\xA0"));
    EXPECT_TRUE(contains_line_break("a\rb"));
    EXPECT_FALSE(contains_line_break("a\tb"));
}

TEST(GraphTransportRules, JsonNestingIsBounded) {
    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_json(" " + deep127 + "\n"));
    EXPECT_EQ(parse_json(deep128), std::unexpected(invalid()));
    EXPECT_EQ(parse_json("{} {}"), std::unexpected(invalid()));
}

}  // namespace
}  // namespace quorvane::graph
