// The transport base against the fake HTTPS server of the test support: what every request of a
// provider carries, authorisation, and resending after failures without an answer.

#include <quorvane/httpkit/transport.hpp>

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/text/base64.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace quorvane::httpkit {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TestCa;
using namespace std::chrono_literals;

TEST(TransportSettings, RequestsCarryTheProfileUnlessTheReachSaysOtherwise) {
    const auto anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
    const Profile profile{.user_agent = "Kit/1", .connect_timeout = 10s, .total_timeout = 45s};
    const Settings product(tls::Reach{}, profile);
    const Settings tuned(tls::Reach{.trust_anchors = anchors,
                                    .host_overrides = {{"mail.test", 443, "127.0.0.1", 8443}},
                                    .connect_timeout = 2s,
                                    .total_timeout = 3s},
                         Profile{});

    const auto small = product.request("PUT", "https://mail.test/x", 100);
    EXPECT_EQ(small.method, "PUT");
    EXPECT_EQ(small.url, "https://mail.test/x");
    EXPECT_EQ(small.headers, (std::vector<http::Header>{{"User-Agent", "Kit/1"}}));
    EXPECT_EQ(small.connect_timeout, 10s);
    EXPECT_EQ(small.total_timeout, 45s);
    EXPECT_EQ(small.stall_timeout, 0s);
    EXPECT_EQ(small.max_response_bytes, 100u);
    EXPECT_FALSE(small.follow_redirects);
    EXPECT_TRUE(small.repeatable);
    EXPECT_TRUE(small.trust_anchors.system_store);

    // A body or attachment: connect time-out, then less than 1 KiB/s over a minute ends it, whatever
    // the whole takes.
    const auto large = product.request("GET", "https://mail.test/blob", 1 << 30, Transfer::large);
    EXPECT_EQ(large.connect_timeout, 10s);
    EXPECT_EQ(large.total_timeout, 0ms);
    EXPECT_EQ(large.stall_timeout, 60s);
    EXPECT_EQ(large.stall_bytes_per_second, 1024u);

    const auto reached = tuned.request("GET", "https://mail.test/", 1);
    EXPECT_TRUE(reached.headers.empty());  // no user agent in the profile: none sent
    EXPECT_EQ(reached.connect_timeout, 2s);
    EXPECT_EQ(reached.total_timeout, 3s);
    EXPECT_EQ(reached.trust_anchors, anchors);
    EXPECT_EQ(reached.host_overrides,
              (std::vector<http::HostOverride>{{"mail.test", 443, "127.0.0.1", 8443}}));
    EXPECT_EQ(tuned.connect_timeout(), 2s);
    EXPECT_EQ(product.total_timeout(), 45s);
}

TEST(TransportSettings, AuthorizationFromCredentials) {
    using contracts::Credentials;
    using contracts::SecretString;
    const struct {
        const char* name;
        Credentials credentials;
        std::optional<std::string> value;
    } cases[] = {
        {"password", Credentials::Password{SecretString("alice"), SecretString("s3cret:pw")},
         "Basic " + text::base64_encode("alice:s3cret:pw", text::Base64Alphabet::standard,
                                        text::Base64Padding::with)},
        {"token", Credentials::Bearer{SecretString("tok.en")}, "Bearer tok.en"},
        {"none", Credentials::None{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request;
        authorize(request, c.credentials);
        if (!c.value) {
            EXPECT_TRUE(request.headers.empty());
            continue;
        }
        EXPECT_EQ(request.headers, (std::vector<http::Header>{{"Authorization", *c.value}}));
    }
}

// Dropped connections are answered by resending what may be resent, after each wait in turn; a
// request that must not run twice reaches the server once, and a TLS failure is not resent. Each case
// has a server of its own, so that no connection is reused (curl itself resends a request whose
// reused connection died).
TEST(TransportResend, ResendsOnlyWhatMayBeResent) {
    rt::Runtime runtime{2, 1};
    const auto transport = std::make_shared<const Transport>(
        runtime.executor(),
        tls::Reach{.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem())},
        Profile{});
    const std::vector<std::chrono::milliseconds> waits{1ms, 1ms};
    const struct {
        const char* name;
        std::string method;
        std::string path;
        bool repeatable;
        bool trusted;
        bool answered;
        std::size_t requests;
        std::size_t connections;
    } cases[] = {
        {"answered_at_once", "GET", "/ok", true, true, true, 1, 1},
        {"dropped_resent_after_each_wait", "GET", "/dropped", true, true, false, 3, 3},
        {"unrepeatable_sent_once", "POST", "/dropped", false, true, false, 1, 1},
        {"tls_failure_not_resent", "GET", "/ok", true, false, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server =
            FakeHttpServer::start_tls(c.trusted ? TestCa::instance().issue({"localhost"}, {"127.0.0.1"})
                                                : TestCa::self_signed({"localhost"}, {"127.0.0.1"}));
        server->route("GET", "/dropped", FakeReply{.drop = true});
        server->route("POST", "/dropped", FakeReply{.drop = true});
        server->route("GET", "/ok", FakeReply{.body = "ok"});
        auto request = transport->request(c.method, server->base_url() + c.path, 100);
        request.repeatable = c.repeatable;
        auto answer = runtime.block_on(send_resending(transport, std::move(request), waits));
        EXPECT_EQ(answer.has_value(), c.answered);
        EXPECT_EQ(server->requests().size(), c.requests);
        EXPECT_EQ(server->connections(), c.connections);
    }
}

}  // namespace
}  // namespace quorvane::httpkit
