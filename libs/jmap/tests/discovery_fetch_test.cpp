/*
 * Exercises account discovery's fetch and probe over real TLS connections to a local server. A
 * test registers routes on web_, runs one call through a client that trusts the test CA, and
 * compares the answer, the error or the requests the server recorded. The tables register the same
 * path again for each case and rely on the newest reply being served. The request log keeps
 * growing within a test, so later counts include earlier fetches.
 */
#include "quorvane/jmap/discovery.hpp"

#include "jmap_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::jmap::discovery {
namespace {

using contracts::ProviderError;
using testing::FakeHttpServer;
using testing::FakeReply;

// Discovery against a fake HTTPS server scripted with redirect chains.
class DiscoveryFakeServer : public JmapFakeServerTest {
  protected:
    DiscoveryFakeServer()
        : web_(FakeHttpServer::start_tls(testing::TestCa::instance().issue({"localhost"}, {"127.0.0.1"}))) {}

    // /hop0 -> /hop1 -> ... -> /hop<n>, which answers `last`.
    void chain(int redirects, FakeReply last) {
        // Location is relative on purpose: "hop1" seen from /hop0 resolves to /hop1. Even hops
        // answer 302 and odd ones 307, so a chain of two or more covers both statuses.
        for (int i = 0; i < redirects; ++i)
            web_->route("GET", "/hop" + std::to_string(i),
                        FakeReply{.status = i % 2 ? 307 : 302,
                                  .headers = {{"Location", "hop" + std::to_string(i + 1)}}});
        web_->route("GET", "/hop" + std::to_string(redirects), std::move(last));
    }

    // The path must start with a slash, because it is appended directly to the base URL and the
    // parse result is used unchecked.
    std::expected<transport::Answer, ProviderError> fetch_path(std::string path) {
        return run(fetch(make_client(options()), *url::Url::parse(web_->base_url() + path)));
    }

    std::optional<ProbeResult> probe_path(std::string path) {
        return run(
            probe(*url::Url::parse(web_->base_url() + path), "user@example.com", make_client(options())));
    }

    // Held by pointer so that a test can stop the server midway and see what a dead endpoint
    // gives.
    std::unique_ptr<FakeHttpServer> web_;
};

// Five redirects are followed and a sixth is an error. The final address, not the first, is
// reported with the answer.
TEST_F(DiscoveryFakeServer, RedirectAllowance) {
    chain(5, FakeReply{.status = 200, .body = "{}"});
    auto five = fetch_path("/hop0");
    ASSERT_TRUE(five) << five.error().message();
    EXPECT_EQ(five->response.status, 200);
    EXPECT_EQ(five->url, web_->base_url() + "/hop5");
    // Five redirects and the final answer make six requests. Each hop has to be a GET that still
    // carries the Accept header, which the loop below checks.
    EXPECT_EQ(web_->requests().size(), 6u);
    for (const auto& r : web_->requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("accept"), "application/json");
        EXPECT_TRUE(r.body.empty());
    }

    // This turns /hop5 from the final answer into a redirect to /hop6. The client asks for /hop0
    // to /hop5, which is six more requests, and gives up before asking for /hop6, so the log ends
    // at 12.
    chain(6, FakeReply{.status = 200});
    auto six = fetch_path("/hop0");
    EXPECT_EQ(six.error(), ProviderError::invalid("Too many account discovery redirects"));
    EXPECT_EQ(web_->requests().size(), 12u);
}

// A redirect is refused when its target is absent, unreadable, unparsable or breaks the endpoint
// rules. A 304 is handled as a redirect here, and a Location with a byte above 126 counts as
// having none. A status outside the redirects is handed back as an answer, even 404 or 500, and
// the caller has to judge it.
TEST_F(DiscoveryFakeServer, RedirectRefusals) {
    const struct {
        const char* name;
        FakeReply reply;
        std::string want;  // error text, or "answer <status>"
    } cases[] = {
        {"304_without_location", FakeReply{.status = 304}, "Discovery redirect has no destination"},
        {"byte_above_126", FakeReply{.status = 302, .headers = {{"Location", "/caf\xC3\xA9"}}},
         "Discovery redirect has no destination"},
        {"not_a_reference", FakeReply{.status = 301, .headers = {{"Location", "https://exa mple.com/"}}},
         "Invalid discovery redirect"},
        {"to_http", FakeReply{.status = 308, .headers = {{"Location", "http://localhost/x"}}},
         "Endpoints must use HTTPS without embedded credentials or fragments"},
        {"with_user", FakeReply{.status = 302, .headers = {{"Location", "https://u:p@localhost/x"}}},
         "Endpoints must use HTTPS without embedded credentials or fragments"},
        {"with_fragment", FakeReply{.status = 302, .headers = {{"Location", "/x#f"}}},
         "Endpoints must use HTTPS without embedded credentials or fragments"},
        {"not_found_is_an_answer", FakeReply{.status = 404}, "answer 404"},
        {"server_error_is_an_answer", FakeReply{.status = 500}, "answer 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web_->route("GET", "/case", c.reply);
        auto r = fetch_path("/case");
        // Both outcomes are folded into one string so that a single column can hold them. The
        // refusals in the table are expected to be of the Invalid kind, whose detail text is
        // compared.
        const std::string got = r ? "answer " + std::to_string(r->response.status)
                                  : r.error().get_if<ProviderError::Invalid>()->detail;
        EXPECT_EQ(got, c.want);
    }
    // The address is copied first because the server that supplies it is destroyed on the next
    // line. The fetch then meets a closed port and must report a network error, not an invalid
    // redirect.
    const std::string base = web_->base_url();
    web_.reset();
    auto gone = run(fetch(make_client(options()), *url::Url::parse(base + "/x")));
    EXPECT_EQ(gone.error(), ProviderError::network("Account discovery connection failed"));
}

// From /a/b the reference "../c?x=1" climbs out of /a/ to /c and keeps its query, on the same host
// and port.
TEST_F(DiscoveryFakeServer, RelativeRedirectKeepsOrigin) {
    web_->route("GET", "/a/b", FakeReply{.status = 302, .headers = {{"Location", "../c?x=1"}}});
    web_->route("GET", "/c", FakeReply{.status = 200, .body = "[]"});
    auto r = fetch_path("/a/b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, web_->base_url() + "/c?x=1");
}

TEST_F(DiscoveryFakeServer, Probe) {
    const auto unauthorized = [](std::vector<testing::FakeHeader> headers) {
        return FakeReply{.status = 401, .headers = std::move(headers)};
    };
    // An empty method means that probe finds no JMAP server there. A 401 is enough to accept the
    // address: Bearer alone selects oauth, while Basic, even beside Bearer, or no challenge at all
    // selects password. A 200 counts when its JSON lists the mail capability, even with a null
    // value.
    const struct {
        const char* name;
        FakeReply reply;
        std::optional<std::string> method;
    } cases[] = {
        {"bearer_only", unauthorized({{"WWW-Authenticate", "Bearer realm=\"x\""}}), "oauth"},
        {"both", unauthorized({{"WWW-Authenticate", "Bearer realm=\"x\", Basic realm=\"x\""}}), "password"},
        {"basic_only", unauthorized({{"WWW-Authenticate", "Basic realm=\"x\""}}), "password"},
        {"no_challenge", unauthorized({}), "password"},
        {"session_with_mail",
         FakeReply{.status = 200, .body = R"({"capabilities":{"urn:ietf:params:jmap:mail":null}})"},
         "password"},
        {"session_without_mail",
         FakeReply{.status = 200, .body = R"({"capabilities":{"urn:ietf:params:jmap:core":{}}})"},
         std::nullopt},
        {"not_json", FakeReply{.status = 200, .body = "<html>"}, std::nullopt},
        {"forbidden", FakeReply{.status = 403}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web_->route("GET", "/session", c.reply);
        auto r = probe_path("/session");
        // This has to be an ASSERT, since the block below dereferences the expected method once a
        // result exists.
        ASSERT_EQ(r.has_value(), c.method.has_value());
        if (r) {
            EXPECT_EQ(r->methods, std::vector<std::string>{*c.method});
            EXPECT_EQ(r->settings.endpoints.at("jmap_session_url"), web_->base_url() + "/session");
        }
    }
    // When the probe is redirected, the settings must store the address that finally answered, so
    // that later sessions start there and not at /moved.
    web_->route("GET", "/session", unauthorized({{"WWW-Authenticate", "Bearer"}}));
    web_->route("GET", "/moved", FakeReply{.status = 301, .headers = {{"Location", "/session"}}});
    auto moved = probe_path("/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->settings.endpoints.at("jmap_session_url"), web_->base_url() + "/session");
    EXPECT_EQ(moved->methods, std::vector<std::string>{"oauth"});
}

TEST_F(DiscoveryFakeServer, ReadJsonBound) {
    // Two quotes around max_json_bytes - 2 letters make a valid JSON string of exactly the allowed
    // size.
    std::string body = "\"" + std::string(transport::max_json_bytes - 2, 'x') + "\"";
    web_->route("GET", "/big", FakeReply{.status = 200, .body = body});
    auto exact = fetch_path("/big");
    ASSERT_TRUE(exact);
    EXPECT_TRUE(read_json(*exact, text::Instant{}));
    // The added space keeps the JSON valid but makes it one byte too long. The error already comes
    // from fetch, before read_json is reached.
    web_->route("GET", "/big", FakeReply{.status = 200, .body = body + " "});
    EXPECT_EQ(fetch_path("/big").error(), ProviderError::too_large(transport::max_json_bytes));
}

}  // namespace
}  // namespace quorvane::jmap::discovery
