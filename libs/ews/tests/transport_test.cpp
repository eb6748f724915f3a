// The SOAP transport against the scripted EWS server: address and credential checks, sign-in with
// Basic and NTLM, every HTTP answer it maps, throttling on the server's terms, the body bound, and
// which requests it sends again.
#include <quorvane/ews/transport.hpp>

#include "ews_fixture.hpp"

#include <quorvane/ews/soap.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::ews::transport {
namespace {

using contracts::AuthKind;
using testing::FakeFault;
using testing::FakeReply;
using namespace std::chrono_literals;

const std::string get_folder = soap::envelope(
    "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape><m:FolderIds>"
    "<t:DistinguishedFolderId Id=\"inbox\"/></m:FolderIds></m:GetFolder>");
const std::string create_item = soap::envelope("<m:CreateItem MessageDisposition=\"SaveOnly\"/>");

class EwsTransportTest : public EwsServerTest {};

TEST_F(EwsTransportTest, ChecksAddressAndCredentialsBeforeAnyRequest) {
    const struct {
        const char* name;
        std::string url;
        std::string user;
        std::string password;
        std::optional<ProviderError> want;
    } cases[] = {
        {"explicit_port", "https://mail.example.com:8443/EWS/Exchange.asmx", "ann", "pw", std::nullopt},
        {"http", "http://mail.example.com/EWS/Exchange.asmx", "ann", "pw",
         ProviderError::invalid("EWS requires an HTTPS Exchange.asmx URL without credentials")},
        {"lower_case_path", "https://mail.example.com/ews/exchange.asmx", "ann", "pw",
         ProviderError::invalid("EWS requires an HTTPS Exchange.asmx URL without credentials")},
        {"query", "https://mail.example.com/EWS/Exchange.asmx?x=1", "ann", "pw",
         ProviderError::invalid("EWS requires an HTTPS Exchange.asmx URL without credentials")},
        {"fragment", "https://mail.example.com/EWS/Exchange.asmx#f", "ann", "pw",
         ProviderError::invalid("EWS requires an HTTPS Exchange.asmx URL without credentials")},
        {"user_info", "https://ann@mail.example.com/EWS/Exchange.asmx", "ann", "pw",
         ProviderError::invalid("EWS requires an HTTPS Exchange.asmx URL without credentials")},
        {"not_a_url", "mail example", "ann", "pw", ProviderError::invalid("Invalid EWS server address")},
        {"spaces_only_user", "https://mail.example.com/EWS/Exchange.asmx", "   ", "pw",
         ProviderError::auth(AuthKind::SignInRequired)},
        {"tab_in_user", "https://mail.example.com/EWS/Exchange.asmx", "an\tn", "pw",
         ProviderError::auth(AuthKind::SignInRequired)},
        {"line_feed_in_user", "https://mail.example.com/EWS/Exchange.asmx", "ann\n", "pw",
         ProviderError::auth(AuthKind::SignInRequired)},
        {"empty_password", "https://mail.example.com/EWS/Exchange.asmx", "ann", "",
         ProviderError::auth(AuthKind::SignInRequired)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = EwsTransport::create(c.url, c.user, c.password);
        if (c.want) {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error(), *c.want);
        } else {
            EXPECT_TRUE(made.has_value());
        }
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(EwsTransportTest, SignsInWithBasicOrNtlm) {
    for (const auto scheme : {testing::EwsSignIn::basic, testing::EwsSignIn::ntlm}) {
        SCOPED_TRACE(scheme == testing::EwsSignIn::basic ? "basic" : "ntlm");
        server_->script([scheme](testing::EwsScript& s) { s.sign_in = scheme; });
        auto t = transport();
        for (int i = 0; i < 2; ++i) {
            auto answer = run(t.request(get_folder));
            ASSERT_TRUE(answer.has_value()) << answer.error().message();
            EXPECT_NE(answer->find("GetFolderResponseMessage"), std::string::npos);
        }
        const auto log = server_->requests();
        EXPECT_EQ(log.back().header("Content-Type"), "text/xml; charset=utf-8");
        EXPECT_EQ(log.back().header("Accept"), "text/xml");
        EXPECT_EQ(log.back().header("SOAPAction"), std::nullopt);
        EXPECT_GT(t.received(), 0u);
    }
    // NTLM signs in a connection once: two requests on one kept connection, one handshake.
    server_->script([](testing::EwsScript& s) {
        ASSERT_EQ(s.ntlm_handshakes.size(), 1u);
        EXPECT_EQ(s.ntlm_handshakes.begin()->second, 1u);
    });
}

TEST_F(EwsTransportTest, WrongPasswordIsSignInRequired) {
    auto made = EwsTransport::create(server_->url(), "EXAMPLE\\ann", "wrong", reach());
    ASSERT_TRUE(made.has_value());
    auto answer = run(made->request(get_folder));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ProviderError::auth(AuthKind::SignInRequired));
}

ProviderError throttled(std::optional<std::string> host, std::optional<std::uint16_t> status,
                        std::chrono::milliseconds wait, bool server_delay) {
    return ProviderError::Throttled{.server = std::move(host),
                                    .http_status = status,
                                    .server_delay = server_delay,
                                    .upload_quota = false,
                                    .retry_after = wait};
}

TEST_F(EwsTransportTest, MapsEveryAnswer) {
    const std::string envelope_without_fault = testing::ews_envelope("<m:Nothing xmlns:m=\"urn:x\"/>");
    const struct {
        const char* name;
        FakeReply reply;
        std::expected<std::string, ProviderError> want;
    } cases[] = {
        {"throttled_429", FakeReply{.status = 429, .headers = {{"Retry-After", "120"}}},
         std::unexpected(throttled("localhost", 429, 120s, true))},
        // A date already past still asks for a wait: the shortest one a server can give.
        {"throttled_503_past_date",
         FakeReply{.status = 503, .headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
         std::unexpected(throttled("localhost", 503, 1s, true))},
        {"throttled_503_unreadable", FakeReply{.status = 503, .headers = {{"Retry-After", "soon"}}},
         std::unexpected(throttled("localhost", 503, 30s, false))},
        {"throttled_no_header", FakeReply{.status = 429},
         std::unexpected(throttled("localhost", 429, 30s, false))},
        {"busy_fault", testing::ews_fault("ErrorServerBusy", "5000"),
         std::unexpected(throttled(std::nullopt, std::nullopt, 5s, true))},
        {"html_500", FakeReply{.status = 500, .body = "<html><body><h1>Server Error</h1></body></html>"},
         std::unexpected(ProviderError::invalid("Expected EWS SOAP envelope"))},
        {"doctype_500", FakeReply{.status = 500, .body = "<!DOCTYPE html><html></html>"},
         std::unexpected(ProviderError::invalid("EWS DTD is forbidden"))},
        {"fault_free_500", FakeReply{.status = 500, .body = envelope_without_fault}, envelope_without_fault},
        {"redirect",
         FakeReply{.status = 302, .headers = {{"Location", "https://elsewhere/EWS/Exchange.asmx"}}},
         std::unexpected(ProviderError::invalid("EWS redirected the request"))},
        {"not_found", FakeReply{.status = 404},
         std::unexpected(ProviderError::invalid("EWS returned HTTP 404"))},
        {"no_content", FakeReply{.status = 204},
         std::unexpected(ProviderError::invalid("EWS returned HTTP 204"))},
        {"forbidden", FakeReply{.status = 403},
         std::unexpected(ProviderError::auth(AuthKind::PermissionDenied))},
    };
    auto t = transport();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->http().queue_fault(testing::EwsScript::path, FakeFault{.reply = c.reply});
        auto answer = run(t.request(get_folder));
        EXPECT_EQ(answer, c.want);
    }
    EXPECT_TRUE(clock_->sleeps().empty());  // throttling is never waited out here
}

TEST_F(EwsTransportTest, RetryAfterOfTheNtlmChallengeIsForgotten) {
    // The 401 of the handshake carries a Retry-After; the final 429 carries none.
    server_->script([](testing::EwsScript& s) { s.sign_in = testing::EwsSignIn::ntlm; });
    server_->http().queue_fault(
        testing::EwsScript::path,
        FakeFault{.reply = FakeReply{.status = 401,
                                     .headers = {{"WWW-Authenticate", "NTLM"}, {"Retry-After", "120"}}}});
    server_->queue("GetFolder", FakeReply{.status = 429});
    auto answer = run(transport().request(get_folder));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), throttled("localhost", 429, 30s, false));
}

TEST_F(EwsTransportTest, ResendsOnlyReadsAfterNetworkFailures) {
    // Nothing listens on port 1 of loopback.
    const std::string closed = "https://localhost:1/EWS/Exchange.asmx";
    const ProviderError refused =
        ProviderError::network("Exchange could not connect to the server (transport code 7)");
    {
        auto answer = run(transport(closed).request(get_folder));
        EXPECT_EQ(answer, std::unexpected(refused));
        EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
    }
    {
        auto answer = run(transport(closed).request(create_item));
        EXPECT_EQ(answer, std::unexpected(refused));
        EXPECT_EQ(clock_->sleeps().size(), 2u);  // none added
    }
}

TEST_F(EwsTransportTest, AResetReadIsSentAgainAndAResetWriteIsNot) {
    const FakeReply reset_mid_body{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n<s:Envelope",
                                   .reset = true};
    auto t = transport();
    server_->queue("GetFolder", reset_mid_body);
    auto read = run(t.request(get_folder));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(server_->count("GetFolder"), 2u);

    server_->queue("CreateItem", reset_mid_body);
    auto write = run(t.request(create_item));
    ASSERT_FALSE(write.has_value());
    EXPECT_TRUE(write.error().is<ProviderError::Network>()) << write.error().message();
    EXPECT_EQ(server_->count("CreateItem"), 1u);
}

TEST_F(EwsTransportTest, NtlmSignsInAgainAfterAFailedTransfer) {
    server_->script([](testing::EwsScript& s) { s.sign_in = testing::EwsSignIn::ntlm; });
    auto t = transport();
    ASSERT_TRUE(run(t.request(get_folder)).has_value());
    server_->queue("GetFolder",
                   FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n<s:", .reset = true});
    auto again = run(t.request(get_folder));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // The broken connection is not reused: the resend opens another and signs it in anew.
    server_->script([](testing::EwsScript& s) {
        EXPECT_EQ(s.ntlm_handshakes.size(), 2u);
        for (const auto& [connection, count] : s.ntlm_handshakes)
            EXPECT_EQ(count, 1u) << connection;
    });
}

TEST_F(EwsTransportTest, BodyOverTheBoundIsTooLargeAndStillCounted) {
    // The product reads up to 128 MiB; a bound of 1 MiB shows the same rule without moving that much.
    constexpr std::uint64_t bound = 1024 * 1024;
    auto t = transport({}, bound);
    std::string body(bound + 1, 'x');
    server_->queue("GetFolder", FakeReply{.body = std::move(body), .framing = FakeReply::Framing::chunked});
    auto answer = run(t.request(get_folder));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ProviderError::too_large(bound));
    EXPECT_GE(t.received(), bound);
}

TEST(EwsTransportRules, ReadOnlyRequestsAreTheReadingOperations) {
    const struct {
        const char* operation;
        bool read_only;
    } cases[] = {
        {"GetItem", true},
        {"FindItem", true},
        {"GetFolder", true},
        {"FindFolder", true},
        {"ResolveNames", true},
        {"SyncFolderItems", true},
        {"SyncFolderHierarchy", true},
        {"GetUserOofSettingsRequest", true},
        {"GetUserAvailabilityRequest", true},
        {"CreateItem", false},
        {"UpdateItem", false},
        {"DeleteItem", false},
        {"SendItem", false},
        {"MoveItem", false},
        {"EmptyFolder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(read_only_request(soap::envelope("<m:" + std::string(c.operation) + "/>")), c.read_only);
    }
    EXPECT_FALSE(read_only_request("<m:GetItem"));
    EXPECT_FALSE(read_only_request("<GetItem/>"));
}

TEST(EwsTransportRules, LibraryCodesMapToTheirTexts) {
    const auto code = [](int c) {
        return http::HttpError{.kind = http::ErrorKind::transfer, .library_code = c};
    };
    EXPECT_EQ(curl_error(code(6)),
              ProviderError::network("Exchange could not resolve the server (transport code 6)"));
    EXPECT_EQ(curl_error(code(28)), ProviderError::network("Exchange timed out (transport code 28)"));
    EXPECT_EQ(curl_error(code(56)),
              ProviderError::network("Exchange connection interrupted (transport code 56)"));
    EXPECT_EQ(curl_error(code(67)), ProviderError::auth(AuthKind::SignInRequired));
    EXPECT_TRUE(curl_error(code(60)).is<ProviderError::Invalid>());
    EXPECT_TRUE(curl_error(code(4)).is<ProviderError::Unsupported>());
}

}  // namespace
}  // namespace quorvane::ews::transport
