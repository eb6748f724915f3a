// The request executor against the scripted Graph server: the fixed headers, one refresh on a 401,
// every status with its outcome, bodies within their bound, failures to get an answer.

#include "graph_fixture.hpp"

#include <fmt/format.h>

namespace quorvane::graph {
namespace {

using contracts::AuthKind;
using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;
using namespace std::chrono_literals;

using GraphTransport = GraphFakeServerTest;

TEST_F(GraphTransport, EveryReadCarriesTheTokenAndPreferHeader) {
    auto identity = run(provider_->me());
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(identity->address, "ann@contoso.example");
    const auto sent = requests_to("/v1.0/me");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer graph-token-1");
    EXPECT_EQ(sent[0].header("Prefer"), R"(IdType="ImmutableId", outlook.timezone="UTC")");
    EXPECT_EQ(sent[0].target, "/v1.0/me?%24select=id%2Cmail%2CuserPrincipalName");
}

TEST_F(GraphTransport, OneRefreshOnA401ThenSignInRequired) {
    // The server knows only the token the source obtains after the refused one.
    auto refreshing =
        std::make_shared<CountingTokenSource>(std::vector<std::string>{"stale", "graph-token-1"});
    auto provider = make_provider(false, refreshing);
    auto identity = run(provider->me());
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(refreshing->token_calls(), 2u);
    EXPECT_EQ(refreshing->refreshes(), 1u);
    EXPECT_EQ(refreshing->invalidated(), (std::vector<std::string>{"stale"}));

    // Refused twice: no third attempt.
    auto refused = std::make_shared<CountingTokenSource>(std::vector<std::string>{"old", "older"});
    auto second = make_provider(false, refused);
    const std::size_t before = requests_to("/v1.0/me").size();
    auto failed = run(second->me());
    EXPECT_EQ(failed, std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));
    EXPECT_EQ(refused->invalidated(), (std::vector<std::string>{"old", "older"}));
    EXPECT_EQ(requests_to("/v1.0/me").size(), before + 2);

    // The source's own failure reaches the caller unchanged, before any request.
    refused->fail_with(ProviderError::auth(AuthKind::TokenExpired));
    EXPECT_EQ(run(second->me()), std::unexpected(ProviderError::auth(AuthKind::TokenExpired)));
    EXPECT_EQ(requests_to("/v1.0/me").size(), before + 2);
}

ProviderError throttled(std::uint16_t status, bool from_server, std::chrono::milliseconds delay) {
    return ProviderError::Throttled{.server = "localhost",
                                    .http_status = status,
                                    .server_delay = from_server,
                                    .upload_quota = false,
                                    .retry_after = delay};
}

TEST_F(GraphTransport, StatusesAndTheirOutcomes) {
    const std::string long_code(129, 'c');
    // Refusals of 9 MiB, beyond the bound of any answer read: the status decides, and of a refusal
    // whose code is read only the start is kept (no longer a whole document).
    const auto huge = [](int status, std::string_view code) {
        return FakeReply{.status = status,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code,
                                             std::string(9 * 1024 * 1024, 'x'))};
    };
    const struct {
        const char* name;
        FakeReply reply;
        ProviderError error;
    } cases[] = {
        {"403", GraphScript::error_reply(403, "ErrorAccessDenied"),
         ProviderError::auth(AuthKind::PermissionDenied)},
        {"404", GraphScript::error_reply(404, "ErrorItemNotFound"), ProviderError::not_found()},
        {"404 of 9 MiB", huge(404, "ErrorItemNotFound"), ProviderError::not_found()},
        {"400 of 9 MiB", huge(400, "ErrorInvalidIdMalformed"),
         ProviderError::invalid("Microsoft Graph rejected the request (HTTP 400)")},
        {"410", GraphScript::error_reply(410, "SyncStateNotFound"), ProviderError::conflict()},
        {"429 seconds", GraphScript::throttled(429, "30"), throttled(429, true, 30s)},
        {"429 zero", GraphScript::throttled(429, "0"), throttled(429, true, 1s)},
        {"429 plus", GraphScript::throttled(429, "+30"), throttled(429, true, 30s)},
        {"429 date", GraphScript::throttled(429, "Wed, 21 Oct 2015 07:28:00 GMT"),
         throttled(429, false, 60s)},
        {"429 negative", GraphScript::throttled(429, "-5"), throttled(429, false, 60s)},
        {"429 fraction", GraphScript::throttled(429, "1.5"), throttled(429, false, 60s)},
        {"429 missing", GraphScript::throttled(429, std::nullopt), throttled(429, false, 60s)},
        {"429 overflowing", GraphScript::throttled(429, "99999999999999999999"), throttled(429, false, 60s)},
        {"503", GraphScript::throttled(503, "7"), throttled(503, true, 7s)},
        {"502", GraphScript::error_reply(502, "BadGateway"),
         ProviderError::network("Microsoft is temporarily unavailable")},
        {"504", GraphScript::error_reply(504, "GatewayTimeout"),
         ProviderError::network("Microsoft is temporarily unavailable")},
        {"400 with code", GraphScript::error_reply(400, "ErrorInvalidIdMalformed"),
         ProviderError::invalid("Microsoft Graph rejected the request (HTTP 400, ErrorInvalidIdMalformed)")},
        {"409 code with space", GraphScript::error_reply(409, "Bad code"),
         ProviderError::invalid("Microsoft Graph rejected the request (HTTP 409)")},
        {"400 code of 129 bytes", GraphScript::error_reply(400, long_code),
         ProviderError::invalid("Microsoft Graph rejected the request (HTTP 400)")},
        {"418 not json", FakeReply{.status = 418, .body = "<html>teapot</html>"},
         ProviderError::invalid("Microsoft Graph rejected the request (HTTP 418)")},
        // A redirect is not followed: it is a refusal like any other.
        {"302", FakeReply{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}},
         ProviderError::invalid("Microsoft Graph rejected the request (HTTP 302)")},
        {"error body over its bound",
         FakeReply{.status = 400,
                   .body = R"({"error":{"message":")" + std::string(9000, 'x') + R"(","code":"Late"}})"},
         ProviderError::invalid("Microsoft Graph rejected the request (HTTP 400)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->http().queue_fault("/v1.0/me", FakeFault{.reply = c.reply});
        EXPECT_EQ(run(provider_->me()), std::unexpected(c.error));
    }
    // Nothing was sent twice: only a 401 is.
    EXPECT_EQ(requests_to("/v1.0/me").size(), std::size(cases));
}

TEST_F(GraphTransport, BodiesWithinTheirBound) {
    server_->script([](GraphScript& s) {
        s.add_folder("F1", "Inbox", {}, "inbox");
        s.add_message("F1", "m1", std::string(1000, 'a'), GraphScript::message_properties("x"));
    });
    auto target = provider_->url({"me", "messages", "m1", "$value"});
    ASSERT_TRUE(target);
    EXPECT_EQ(run(provider_->get(*target, 1000)), std::string(1000, 'a'));
    EXPECT_EQ(run(provider_->get(*target, 999)), std::unexpected(ProviderError::too_large(999)));
    // A streamed body without a length is bounded while it arrives.
    server_->http().queue_fault("/v1.0/me/messages/m1/$value",
                                FakeFault{.reply = FakeReply{.body = std::string(1000, 'b'),
                                                             .framing = FakeReply::Framing::chunked}});
    EXPECT_EQ(run(provider_->get(*target, 999)), std::unexpected(ProviderError::too_large(999)));
    // A body that is not JSON where JSON is read.
    server_->http().queue_fault("/v1.0/me", FakeFault{.reply = FakeReply{.body = "{\"id\":"}});
    EXPECT_EQ(run(provider_->me()), std::unexpected(invalid()));
}

TEST_F(GraphTransport, FailuresToGetAnAnswer) {
    server_->http().queue_fault("/v1.0/me", FakeFault{.reply = FakeReply{.drop = true}});
    auto dropped = run(provider_->me());
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().is<ProviderError::Network>()) << dropped.error().message();

    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"id\":";
    server_->http().queue_fault("/v1.0/me", FakeFault{.reply = FakeReply{.raw = head, .reset = true}});
    EXPECT_EQ(run(provider_->me()),
              std::unexpected(ProviderError::network("Microsoft response interrupted")));

    // No server at all.
    auto closed = GraphProvider::at_endpoint(
        Endpoint{.base_url = "https://localhost:1/v1.0/", .reach = endpoint().reach}, false, account(), "U",
        tokens_, runtime_.executor());
    ASSERT_TRUE(closed);
    EXPECT_EQ(run((*closed)->me()), std::unexpected(ProviderError::network("Microsoft request failed")));
}

TEST_F(GraphTransport, ConstructionRefusesAnUnusableBase) {
    for (const char* base : {"not a url", "http://graph.example/v1.0/", "mailto:x@example.com"}) {
        SCOPED_TRACE(base);
        auto provider = GraphProvider::at_endpoint(Endpoint{.base_url = base, .reach = {}}, false, account(),
                                                   "U", tokens_, runtime_.executor());
        EXPECT_EQ(provider.error(), invalid());
    }
    auto product = GraphProvider::create(account(), "U", tokens_, runtime_.executor());
    ASSERT_TRUE(product);
    EXPECT_EQ((*product)->url({"me"})->href(), "https://graph.microsoft.com/v1.0/me");
}

}  // namespace
}  // namespace quorvane::graph
