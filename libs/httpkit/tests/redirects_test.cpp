// The redirect walker against the fake HTTPS server of the test support: one server answers for two
// origins (localhost, and other.test pointed at loopback), so that a hop between them is a hop to
// another origin. Refusals and check failures come back as short names, to compare in tables.

#include <quorvane/httpkit/redirects.hpp>
#include <quorvane/httpkit/transport.hpp>

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::httpkit {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TestCa;

// In the order of the enumeration.
std::string refusal_name(Refusal refusal) {
    constexpr std::array<const char*, 5> names = {"too_many_redirects", "no_location", "invalid_location",
                                                  "scheme", "origin"};
    return names.at(static_cast<std::size_t>(refusal));
}

FakeReply moved(int status, std::string location) {
    return FakeReply{.status = status, .headers = {{"Location", std::move(location)}}};
}

class RedirectWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        server_->route("GET", "/final", FakeReply{.body = "here"});
        server_->route("POST", "/final", FakeReply{.body = "posted"});
    }

    std::string here(const std::string& path) const { return server_->base_url() + path; }
    std::string other(const std::string& path) const {
        return "https://other.test:" + std::to_string(server_->port()) + path;
    }

    // Walks from `path` on localhost with `request`; `refused` names URLs the per-hop check refuses.
    std::expected<Walked, std::string> walk_from(const std::string& path, RedirectRules rules,
                                                 http::Request request, std::string refused = "") {
        CheckHop<std::string> check = [refused](url::Url url,
                                                int) -> asio::awaitable<std::expected<void, std::string>> {
            if (!refused.empty() && url.href() == refused) co_return std::unexpected(std::string("checked"));
            co_return std::expected<void, std::string>{};
        };
        return walk_checked(path, rules, std::move(request), std::move(check));
    }

    std::expected<Walked, std::string> walk_checked(const std::string& path, RedirectRules rules,
                                                    http::Request request, CheckHop<std::string> check) {
        SendHop<std::string> send = send_through<std::string>(
            transport_, [](const http::HttpError&) { return std::string("network"); });
        Refuse<std::string> refuse = &refusal_name;
        return runtime_.block_on(walk<std::string>(*url::Url::parse(here(path)), std::move(request), rules,
                                                   std::move(check), std::move(send), std::move(refuse)));
    }

    http::Request get() const { return transport_->request("GET", "", 1 << 20); }

    rt::Runtime runtime_{2, 1};
    std::unique_ptr<FakeHttpServer> server_ =
        FakeHttpServer::start_tls(TestCa::instance().issue({"localhost", "other.test"}, {"127.0.0.1"}));
    std::shared_ptr<Transport> transport_ = std::make_shared<Transport>(
        runtime_.executor(),
        tls::Reach{.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem()),
                   .host_overrides = {{"other.test", server_->port(), "127.0.0.1", server_->port()}}},
        Profile{.user_agent = "Walker/1"});
};

// Which answers are redirects, and the refusals of the rules, each on its own small route table.
TEST_F(RedirectWalk, FollowsOrRefusesByTheRules) {
    server_->route("GET", "/same", moved(302, "/final"));
    server_->route("GET", "/relative", moved(307, "sub/../final"));
    server_->route("GET", "/away", moved(301, other("/final")));
    server_->route("GET", "/plain", moved(302, "http://127.0.0.1:1/final"));
    server_->route("GET", "/not-modified", moved(304, "/final"));
    server_->route("GET", "/bare", FakeReply{.status = 302});
    server_->route("GET", "/garbled", moved(302, "https://[::1/"));
    server_->route("GET", "/utf8", moved(302, "/fin\xC3\xA4l"));
    server_->route("GET", "/ftp", moved(302, "ftp://localhost/final"));
    server_->route("GET", "/fin%C3%A4l", FakeReply{.body = "non-ascii"});
    const RedirectRules base;
    RedirectRules any_3xx = base;
    any_3xx.statuses = RedirectStatuses::any_3xx;
    RedirectRules first_origin = base;
    first_origin.origin = OriginRule::first_only;
    RedirectRules downgrade_refused = base;
    downgrade_refused.scheme = SchemeRule::no_downgrade;
    RedirectRules raw_location = base;
    raw_location.plain_location = false;
    const struct {
        const char* name;
        const char* from;
        RedirectRules rules;
        std::string refused_by_check;
        std::optional<std::string> error;
        std::string final_url;  // when answered
        int status;
        std::size_t requests;
    } cases[] = {
        {"same_origin", "/same", base, "", std::nullopt, here("/final"), 200, 2},
        {"relative_to_the_redirected_url", "/relative", base, "", std::nullopt, here("/final"), 200, 2},
        {"other_origin_allowed", "/away", base, "", std::nullopt, other("/final"), 200, 2},
        {"other_origin_refused", "/away", first_origin, "", "origin", "", 0, 1},
        {"https_to_http_refused", "/plain", downgrade_refused, "", "scheme", "", 0, 1},
        {"http_refused_when_https_only", "/plain", base, "", "scheme", "", 0, 1},
        {"only_http_schemes", "/ftp", downgrade_refused, "", "scheme", "", 0, 1},
        {"304_is_an_answer", "/not-modified", base, "", std::nullopt, here("/not-modified"), 304, 1},
        {"any_3xx_follows_304", "/not-modified", any_3xx, "", std::nullopt, here("/final"), 200, 2},
        {"missing_location", "/bare", base, "", "no_location", "", 0, 1},
        {"location_not_a_url", "/garbled", base, "", "invalid_location", "", 0, 1},
        {"location_not_plain", "/utf8", base, "", "no_location", "", 0, 1},
        {"location_taken_as_it_is", "/utf8", raw_location, "", std::nullopt, here("/fin%C3%A4l"), 200, 2},
        {"check_refuses_a_hop", "/same", base, here("/final"), "checked", "", 0, 1},
        {"check_refuses_the_first_url", "/same", base, here("/same"), "checked", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_->requests().size();
        auto walked = walk_from(c.from, c.rules, get(), c.refused_by_check);
        EXPECT_EQ(server_->requests().size() - before, c.requests);
        if (c.error) {
            ASSERT_FALSE(walked.has_value());
            EXPECT_EQ(walked.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(walked.has_value()) << walked.error();
        EXPECT_EQ(walked->response.status, c.status);
        EXPECT_EQ(walked->url.href(), c.final_url);
    }
}

// A provider's URL rule judges the URLs redirects name, never the first, which is the caller's.
TEST_F(RedirectWalk, UrlRuleJudgesRedirectTargets) {
    server_->route("GET", "/same", moved(302, "/final"));
    const auto refuse_all = [](std::string_view href) -> std::expected<url::Url, std::string> {
        return std::unexpected("rule refused " + std::string(href));
    };
    const auto accept_all = [](std::string_view href) -> std::expected<url::Url, std::string> {
        return *url::Url::parse(href);
    };
    auto refused = walk_checked("/same", RedirectRules{}, get(), redirect_targets<std::string>(refuse_all));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "rule refused " + here("/final"));
    EXPECT_EQ(server_->requests().size(), 1u);
    auto accepted = walk_checked("/same", RedirectRules{}, get(), redirect_targets<std::string>(accept_all));
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(accepted->response.body, "here");
}

// On a hop to another origin only the headers the rule keeps go along; on the same origin all do,
// and method and body are repeated on every hop.
TEST_F(RedirectWalk, AnotherOriginGetsOnlyTheHeadersTheRuleKeeps) {
    server_->route("POST", "/same", moved(307, "/final"));
    server_->route("POST", "/away", moved(308, other("/final")));
    http::Request post = transport_->request("POST", "", 1 << 20);
    post.headers.push_back({"Authorization", "Bearer secret"});
    post.headers.push_back({"Cookie", "a=b"});
    post.headers.push_back({"Accept", "application/json"});
    post.headers.push_back({"Content-Type", "application/json"});
    post.body = "{}";
    const struct {
        const char* name;
        const char* from;
        std::vector<std::string> kept;
        std::vector<std::string> dropped;
    } cases[] = {
        {"same_origin", "/same", {"Authorization", "Cookie", "Accept", "Content-Type", "User-Agent"}, {}},
        {"other_origin", "/away", {"Accept", "Content-Type", "User-Agent"}, {"Authorization", "Cookie"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto walked = walk_from(c.from, RedirectRules{}, post);
        ASSERT_TRUE(walked.has_value()) << walked.error();
        EXPECT_EQ(walked->response.body, "posted");
        const auto hop = server_->requests().back();
        EXPECT_EQ(hop.method, "POST");
        EXPECT_EQ(hop.body, "{}");
        for (const auto& name : c.kept)
            EXPECT_TRUE(hop.header(name).has_value()) << name;
        for (const auto& name : c.dropped)
            EXPECT_FALSE(hop.header(name).has_value()) << name;
    }
}

// The limit counts redirects followed; where it is checked decides which failure a last redirect to
// a refused URL reports.
TEST_F(RedirectWalk, HopLimit) {
    server_->route("GET", "/loop", moved(302, "/loop"));
    server_->route("GET", "/1", moved(302, "/2"));
    server_->route("GET", "/2", moved(302, "/3"));
    server_->route("GET", "/3", FakeReply{.status = 302});
    const auto rules = [](int max, LimitCheck check) {
        return RedirectRules{.max_redirects = max, .limit_check = check};
    };
    const struct {
        const char* name;
        const char* from;
        RedirectRules rules;
        std::optional<std::string> error;
        std::size_t requests;
    } cases[] = {
        {"loop_on_redirect", "/loop", rules(3, LimitCheck::on_redirect), "too_many_redirects", 4},
        {"loop_before_request", "/loop", rules(3, LimitCheck::before_request), "too_many_redirects", 4},
        {"chain_within_the_limit", "/1", rules(3, LimitCheck::on_redirect), "no_location", 3},
        {"last_redirect_unread_on_redirect", "/1", rules(2, LimitCheck::on_redirect), "too_many_redirects",
         3},
        {"last_redirect_read_before_request", "/1", rules(2, LimitCheck::before_request), "no_location", 3},
        {"no_redirect_allowed", "/1", rules(0, LimitCheck::on_redirect), "too_many_redirects", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_->requests().size();
        auto walked = walk_from(c.from, c.rules, get());
        EXPECT_EQ(server_->requests().size() - before, c.requests);
        ASSERT_FALSE(walked.has_value());
        EXPECT_EQ(walked.error(), *c.error);
    }
}

TEST(RedirectTexts, RefusalsBecomeInvalidWithTheProvidersTexts) {
    const auto refuse = refuse_as_invalid(RedirectTexts{.too_many_redirects = "many",
                                                        .no_location = "none",
                                                        .invalid_location = "bad",
                                                        .scheme = "scheme",
                                                        .origin = "origin"});
    EXPECT_EQ(refuse(Refusal::too_many_redirects), contracts::ProviderError::invalid("many"));
    EXPECT_EQ(refuse(Refusal::no_location), contracts::ProviderError::invalid("none"));
    EXPECT_EQ(refuse(Refusal::invalid_location), contracts::ProviderError::invalid("bad"));
    EXPECT_EQ(refuse(Refusal::scheme), contracts::ProviderError::invalid("scheme"));
    EXPECT_EQ(refuse(Refusal::origin), contracts::ProviderError::invalid("origin"));
}

}  // namespace
}  // namespace quorvane::httpkit
