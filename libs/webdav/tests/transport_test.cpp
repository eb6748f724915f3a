// The transport against the test support's scripted HTTPS server (a fake written from HTTP, not a
// CalDAV server): redirects, the origin guard, statuses, body bounds and resource downloads.

#include <quorvane/webdav/transport.hpp>

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/text/base64.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvane::webdav {
namespace {

using contracts::AuthKind;
using contracts::ProviderError;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TestCa;

class DavTransportFakeServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = FakeHttpServer::start_tls(TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
        session_ = make_session(server_->base_url() + "/cal/");
    }

    std::shared_ptr<const Session> make_session(const std::string& base, tls::Reach reach = {}) {
        reach.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
        return std::make_shared<const Session>(
            Session{*url::Url::parse(base), "alice", contracts::SecretString("s3cret:pw"),
                    make_transport(runtime_.executor(), std::move(reach))});
    }

    url::Url at(const std::string& path) const { return *url::Url::parse(server_->base_url() + path); }

    std::expected<http::Response, ProviderError> send(std::string method, std::string path,
                                                      Headers headers = {},
                                                      std::optional<std::string> body = std::nullopt) {
        return runtime_.block_on(
            request(session_, std::move(method), at(path), std::move(headers), std::move(body)));
    }

    std::expected<Resource, ProviderError> get(std::string path,
                                               std::optional<std::string> etag = std::nullopt) {
        return runtime_.block_on(fetch(session_, at(path), std::move(etag)));
    }

    static FakeReply redirect(int status, std::string location) {
        return FakeReply{.status = status, .headers = {{"Location", std::move(location)}}};
    }

    rt::Runtime runtime_{2, 1};
    std::unique_ptr<FakeHttpServer> server_;
    std::shared_ptr<const Session> session_;
};

TEST_F(DavTransportFakeServer, SendsBasicCredentialsThenTheCallersHeadersInOrder) {
    server_->route("REPORT", "/cal/", FakeReply{.status = 207, .body = "ok"});
    auto answer = send("REPORT", "/cal/", {{"Depth", "1"}, {"X-Twice", "a"}, {"X-Twice", "b"}}, "<body/>");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->status, 207);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "REPORT");
    EXPECT_EQ(requests[0].body, "<body/>");
    EXPECT_EQ(requests[0].header("Authorization"),
              "Basic " + text::base64_encode("alice:s3cret:pw", text::Base64Alphabet::standard,
                                             text::Base64Padding::with));
    std::vector<std::string> twice;
    for (const auto& h : requests[0].headers) {
        if (h.name == "X-Twice") twice.push_back(h.value);
    }
    EXPECT_EQ(twice, (std::vector<std::string>{"a", "b"}));
}

TEST_F(DavTransportFakeServer, FollowsThreeRedirectsAndRefusesTheFourth) {
    server_->route("GET", "/a", redirect(301, "/b"));
    server_->route("GET", "/b", redirect(302, "/c"));
    server_->route("GET", "/c", redirect(307, "/d"));
    server_->route("GET", "/d", FakeReply{.status = 200, .body = "arrived"});
    auto followed = send("GET", "/a");
    ASSERT_TRUE(followed.has_value()) << followed.error().message();
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_EQ(server_->requests().size(), 4u);

    server_->route("GET", "/d", redirect(308, "/e"));
    auto looped = send("GET", "/a");
    ASSERT_FALSE(looped.has_value());
    EXPECT_EQ(looped.error(), ProviderError::invalid("Too many CalDAV redirects"));
    EXPECT_EQ(server_->requests().size(), 8u);
}

TEST_F(DavTransportFakeServer, RedirectTargetsMustPassTheOriginGuard) {
    const std::string port = std::to_string(server_->port());
    const struct {
        const char* name;
        std::string location;
        std::string want;
    } cases[] = {
        {"plain_http_same_host", "http://localhost:" + port + "/cal/", "CalDAV returned an untrusted URL"},
        {"other_host", "https://127.0.0.1:" + port + "/cal/", "CalDAV returned an untrusted URL"},
        {"other_port", "https://localhost:1/cal/", "CalDAV returned an untrusted URL"},
        {"query", "/cal/?x=1", "CalDAV returned an untrusted URL"},
        {"fragment", "/cal/#f", "CalDAV returned an untrusted URL"},
        {"encoded_slash", "/cal/a%2Fb/", "CalDAV returned an untrusted URL"},
        {"credentials", "https://bob:pw@localhost:" + port + "/cal/", "CalDAV returned an untrusted URL"},
        {"empty", "", "CalDAV redirect lacks location"},
        {"non_ascii", "/cal/\xC3\xA9/", "CalDAV redirect lacks location"},
        {"does_not_parse", "https://[::1/", "Invalid CalDAV redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server_->requests().size();
        server_->route("GET", "/start",
                       c.location.empty() ? FakeReply{.status = 302} : redirect(302, c.location));
        auto answer = send("GET", "/start");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ProviderError::invalid(c.want));
        EXPECT_EQ(server_->requests().size(), before + 1);  // the refused target is never asked
    }
}

TEST_F(DavTransportFakeServer, RelativeLocationResolvesAgainstTheRedirectedUrl) {
    server_->route("GET", "/cal/deep/here", redirect(301, "../moved"));
    server_->route("GET", "/cal/moved", FakeReply{.status = 200, .body = "moved"});
    auto answer = send("GET", "/cal/deep/here");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->body, "moved");
}

TEST_F(DavTransportFakeServer, RedirectOutsideTheBasePathOnTheSameOriginIsFollowed) {
    server_->route("GET", "/cal/", redirect(301, "/elsewhere/"));
    server_->route("GET", "/elsewhere/", FakeReply{.status = 200, .body = "there"});
    auto answer = send("GET", "/cal/");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->body, "there");
}

TEST_F(DavTransportFakeServer, SeeOtherRepeatsMethodHeadersAndBody) {
    server_->route("PROPFIND", "/old/", redirect(303, "/new/"));
    server_->route("PROPFIND", "/new/", FakeReply{.status = 207, .body = "<multistatus/>"});
    auto answer = send("PROPFIND", "/old/", {{"Depth", "0"}}, "<propfind/>");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "PROPFIND");
    EXPECT_EQ(requests[1].target, "/new/");
    EXPECT_EQ(requests[1].body, "<propfind/>");
    EXPECT_EQ(requests[1].header("Depth"), "0");
}

TEST_F(DavTransportFakeServer, RequestOffTheConfiguredOriginIsNeverSent) {
    auto answer = runtime_.block_on(request(
        session_, "GET", *url::Url::parse("https://127.0.0.1:" + std::to_string(server_->port()) + "/cal/"),
        {}, std::nullopt));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ProviderError::invalid("CalDAV request left configured origin"));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DavTransportFakeServer, StatusesBecomeTheirErrors) {
    const struct {
        int status;
        ProviderError want;
    } cases[] = {
        {401, ProviderError::auth(AuthKind::SignInRequired)},
        {403, ProviderError::auth(AuthKind::PermissionDenied)},
        {404, ProviderError::not_found()},
        {412, ProviderError::conflict()},
        {409, ProviderError::invalid("CalDAV server rejected the request")},
        {429, ProviderError::invalid("CalDAV server rejected the request")},
        {500, ProviderError::invalid("CalDAV server rejected the request")},
        {503, ProviderError::invalid("CalDAV server rejected the request")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server_->route("GET", "/s",
                       FakeReply{.status = c.status, .headers = {{"Retry-After", "5"}}, .body = "no"});
        auto answer = send("GET", "/s");
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        auto body = read_body(std::move(*answer));
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error(), c.want);
    }
}

TEST_F(DavTransportFakeServer, BodyBoundIsInclusive) {
    server_->route("REPORT", "/exact", FakeReply{.status = 207, .body = std::string(4'194'304, 'x')});
    server_->route("REPORT", "/over", FakeReply{.status = 207, .body = std::string(4'194'305, 'x')});
    // Only the head is sent: the announced length alone must stop the reading.
    server_->route("REPORT", "/announced",
                   FakeReply{.raw = "HTTP/1.1 207 Multi-Status\r\nContent-Length: 5000000\r\n\r\n<x>"});
    auto exact = send("REPORT", "/exact");
    ASSERT_TRUE(exact.has_value()) << exact.error().message();
    auto body = read_body(std::move(*exact));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), 4'194'304u);

    for (const char* path : {"/over", "/announced"}) {
        SCOPED_TRACE(path);
        auto answer = send("REPORT", path);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ProviderError::too_large(4'194'304));
    }
}

TEST_F(DavTransportFakeServer, FetchNeedsAStrongMatchingEtagAndUtf8) {
    auto resource = [](std::vector<testing::FakeHeader> headers, std::string body) {
        return FakeReply{.status = 200, .headers = std::move(headers), .body = std::move(body)};
    };
    server_->route("GET", "/ok.ics", resource({{"ETag", "\"v1\""}}, "BEGIN:VCALENDAR"));
    server_->route("GET", "/weak.ics", resource({{"ETag", "W/\"v1\""}}, "x"));
    server_->route("GET", "/bare.ics", resource({{"ETag", "v1"}}, "x"));
    server_->route("GET", "/none.ics", resource({}, "x"));
    server_->route("GET", "/latin1.ics", resource({{"ETag", "\"v1\""}}, "caf\xE9"));
    server_->route("GET", "/gone.ics", FakeReply{.status = 404});
    server_->route("GET", "/changed.ics", FakeReply{.status = 412});

    auto ok = get("/ok.ics");
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(*ok, (Resource{"BEGIN:VCALENDAR", "\"v1\""}));
    EXPECT_FALSE(server_->requests().back().header("If-Match").has_value());

    const struct {
        const char* name;
        const char* path;
        std::optional<std::string> expected;
        ProviderError want;
    } cases[] = {
        {"weak", "/weak.ics", std::nullopt, ProviderError::invalid("CalDAV resource lacks a strong ETag")},
        {"unquoted", "/bare.ics", std::nullopt,
         ProviderError::invalid("CalDAV resource lacks a strong ETag")},
        {"missing", "/none.ics", std::nullopt, ProviderError::invalid("CalDAV resource lacks a strong ETag")},
        {"not_utf8", "/latin1.ics", std::nullopt, ProviderError::invalid("Calendar resource is not UTF-8")},
        {"other_etag", "/ok.ics", "\"v0\"", ProviderError::conflict()},
        {"not_found", "/gone.ics", std::nullopt, ProviderError::not_found()},
        {"precondition", "/changed.ics", "\"v0\"", ProviderError::conflict()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fetched = get(c.path, c.expected);
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error(), c.want);
        EXPECT_EQ(server_->requests().back().header("If-Match"), c.expected);
    }
}

TEST_F(DavTransportFakeServer, ClientFailuresAreNetworkErrors) {
    // Under the default limit: on a loaded machine a TLS handshake alone can outlast a short one, and
    // the drop would be reported as a timeout.
    server_->route("GET", "/dropped", FakeReply{.drop = true});
    auto dropped = send("GET", "/dropped");
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error(), ProviderError::network("CalDAV connection failed"));

    server_->route("GET", "/slow", FakeReply{.status = 200, .delay = std::chrono::seconds(3)});
    session_ =
        make_session(server_->base_url() + "/", tls::Reach{.total_timeout = std::chrono::milliseconds(300)});
    auto slow = send("GET", "/slow");
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), ProviderError::network("CalDAV request timed out"));

    // A server whose certificate the session does not trust is a failed connection, not a
    // silently accepted one.
    auto untrusting = std::make_shared<const Session>(
        Session{*url::Url::parse(server_->base_url() + "/"), "a", contracts::SecretString("b"),
                make_transport(runtime_.executor(), tls::Reach{})});
    auto refused = runtime_.block_on(request(untrusting, "GET", at("/x"), {}, std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::network("CalDAV connection failed"));
}

}  // namespace
}  // namespace quorvane::webdav
