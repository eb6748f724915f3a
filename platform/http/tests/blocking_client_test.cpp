// The blocking client against the in-process fake HTTP server on loopback. Its request handling is the
// asynchronous client's; these cases cover what it adds: server authentication and reuse of its handle.
#include "quorvane/http/blocking_client.hpp"

#include <quorvane/testing/fake_http_server.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::http {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using namespace std::chrono_literals;

TEST(BlockingClient, SendsBasicCredentialsOnlyWhenGiven) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/ews", FakeReply{.body = "ok"});
    BlockingClient client;
    const struct {
        const char* name;
        ServerAuth auth;
        std::optional<std::string> authorization;
    } cases[] = {
        {"basic", ServerAuth{.scheme = AuthScheme::basic, .user = "user", .password = "p\xc3\xa4ss:word"},
         "Basic dXNlcjpww6Rzczp3b3Jk"},
        // The previous call's credentials must not linger in the reused handle.
        {"none_after_basic", ServerAuth{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client.send(Request{.url = server->base_url() + "/ews"}, c.auth);
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_EQ(response->body, "ok");
        EXPECT_EQ(server->requests().back().header("Authorization"), c.authorization);
    }
    EXPECT_EQ(server->connections(), 1u);
}

TEST(BlockingClient, StartsAnNtlmHandshake) {
    // The server only asks for NTLM and never completes the handshake; what matters here is that the
    // client opens it with an NTLM negotiate message ([MS-NLMP]: "NTLMSSP\0", message type 1).
    auto server = FakeHttpServer::start_plain();
    server->route("POST", "/ews", FakeReply{.status = 401, .headers = {{"WWW-Authenticate", "NTLM"}}});
    // A request that must not run twice goes through the handshake alike: each round has an answer.
    for (const bool repeatable : {true, false}) {
        SCOPED_TRACE(repeatable ? "repeatable" : "unrepeatable");
        const std::size_t before = server->requests().size();
        BlockingClient client;
        auto response =
            client.send(Request{.method = "POST",
                                .url = server->base_url() + "/ews",
                                .body = "<soap/>",
                                .repeatable = repeatable},
                        ServerAuth{.scheme = AuthScheme::ntlm, .user = "DOMAIN\\user", .password = "pw"});
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_EQ(response->status, 401);
        const auto log = server->requests();
        ASSERT_GT(log.size(), before);
        const auto authorization = log[before].header("Authorization");
        ASSERT_TRUE(authorization.has_value());
        EXPECT_TRUE(authorization->starts_with("NTLM TlRMTVNTUAAB")) << *authorization;
    }
}

// 127.0.0.1 and localhost are two origins of one server.
TEST(BlockingClient, FollowedRedirectsKeepCredentialsOnTheFirstOrigin) {
    auto server = FakeHttpServer::start_plain();
    const std::string port = std::to_string(server->port());
    server->route("GET", "/same", FakeReply{.status = 302, .headers = {{"Location", "/landed"}}});
    server->route(
        "GET", "/away",
        FakeReply{.status = 302, .headers = {{"Location", "http://localhost:" + port + "/landed"}}});
    server->route("GET", "/landed", FakeReply{.body = "landed"});
    BlockingClient client;
    const struct {
        const char* name;
        std::string path;
        bool credentials_kept;
    } cases[] = {
        {"same_origin", "/same", true},
        {"other_origin", "/away", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request{.url = "http://127.0.0.1:" + port + c.path,
                        .headers = {{"X-Api-Key", "s3cret"}, {"Accept", "text/xml"}},
                        .follow_redirects = true};
        auto response =
            client.send(request, ServerAuth{.scheme = AuthScheme::basic, .user = "user", .password = "pw"});
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_EQ(response->body, "landed");
        const auto landed = server->requests().back();
        EXPECT_EQ(landed.target, "/landed");
        EXPECT_EQ(landed.header("Authorization").has_value(), c.credentials_kept);
        EXPECT_EQ(landed.header("X-Api-Key").has_value(), c.credentials_kept);
        EXPECT_EQ(landed.header("Accept"), "text/xml");
    }
}

TEST(BlockingClient, SharesTheRequestRules) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/big", FakeReply{.body = std::string(100, 'x')});
    server->route("GET", "/slow", FakeReply{.body = "late", .delay = 1h});
    server->route("GET", "/old", FakeReply{.status = 301, .headers = {{"Location", "/big"}}});
    BlockingClient client;
    const struct {
        const char* name;
        Request request;
        std::optional<ErrorKind> error;
        int status;
    } cases[] = {
        {"size_bound", Request{.url = server->base_url() + "/big", .max_response_bytes = 99},
         ErrorKind::too_large, 0},
        {"total_timeout", Request{.url = server->base_url() + "/slow", .total_timeout = 100ms},
         ErrorKind::timeout, 0},
        {"redirect_not_followed", Request{.url = server->base_url() + "/old"}, std::nullopt, 301},
        {"header_injection", Request{.url = server->base_url() + "/big", .headers = {{"X-A", "1\r\nX-B: 2"}}},
         ErrorKind::invalid_request, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client.send(c.request);
        if (c.error) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, *c.error);
        } else {
            ASSERT_TRUE(response.has_value()) << response.error().detail;
            EXPECT_EQ(response->status, c.status);
        }
    }
}

TEST(BlockingClient, EitherSchemeFollowsTheServersChallenge) {
    // The first request goes without credentials; the 401 names the schemes, and NTLM wins over Basic.
    const struct {
        const char* name;
        std::vector<testing::FakeHeader> challenge;
        std::string sent_prefix;
    } cases[] = {
        {"basic_only", {{"WWW-Authenticate", "Basic realm=\"x\""}}, "Basic "},
        {"both",
         {{"WWW-Authenticate", "Basic realm=\"x\""}, {"WWW-Authenticate", "NTLM"}},
         "NTLM TlRMTVNTUAAB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = FakeHttpServer::start_plain();
        server->route("POST", "/ews", FakeReply{.status = 401, .headers = c.challenge});
        BlockingClient client;
        auto response =
            client.send(Request{.method = "POST", .url = server->base_url() + "/ews", .body = "<soap/>"},
                        ServerAuth{.scheme = AuthScheme::basic_or_ntlm, .user = "u", .password = "p"});
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        const auto log = server->requests();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0].header("Authorization"), std::nullopt);
        EXPECT_TRUE(log[1].header("Authorization").value_or("").starts_with(c.sent_prefix));
    }
}

TEST(BlockingClient, CountsBodyBytesKeptOrRefusedAndNamesTheLibraryCode) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/small", FakeReply{.body = "12345"});
    server->route("GET", "/big",
                  FakeReply{.body = std::string(100, 'x'), .framing = FakeReply::Framing::chunked});
    BlockingClient client;
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto small = client.send(Request{.url = server->base_url() + "/small", .received_bytes = counter});
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(counter->load(), 5u);
    auto big = client.send(
        Request{.url = server->base_url() + "/big", .max_response_bytes = 10, .received_bytes = counter});
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, ErrorKind::too_large);
    EXPECT_GE(counter->load(), 5u + 11u);
    auto refused = client.send(Request{.url = "http://127.0.0.1:1/"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().library_code, 7);  // CURLE_COULDNT_CONNECT
}

}  // namespace
}  // namespace quorvane::http
