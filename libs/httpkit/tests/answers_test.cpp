// Reading answers through a provider's status table, against the fake HTTPS server of the test
// support: statuses and ranges, Throttled with both forms of Retry-After, the body bound, JSON, and
// the texts of failures to get any answer.

#include <quorvane/httpkit/answers.hpp>
#include <quorvane/httpkit/transport.hpp>

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/text/instant.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace quorvane::httpkit {
namespace {

using contracts::AuthKind;
using contracts::ProviderError;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TestCa;
using namespace std::chrono_literals;

bool quota_named(const http::Response& response) {
    return response.header("X-Quota").has_value();
}

// A table in the shape providers fill: a class, single statuses, throttling, a range behind them.
const StatusTable& table() {
    static const StatusTable statuses(
        {
            on_statuses(300, 399, ProviderError::invalid("redirect")),
            on_status(401, ProviderError::auth(AuthKind::SignInRequired)),
            on_status(404, ProviderError::not_found()),
            on_status(429, Throttle{.fallback_delay = 60s, .upload_quota = &quota_named}),
            on_status(503, Throttle{.fallback_delay = 30s}),
            on_statuses(500, 599, ProviderError::network("unavailable")),
        },
        ProviderError::invalid("rejected"));
    return statuses;
}

ProviderError throttled(std::uint16_t status, bool server_delay, std::chrono::milliseconds delay,
                        bool quota = false) {
    return ProviderError::Throttled{.server = "localhost",
                                    .http_status = status,
                                    .server_delay = server_delay,
                                    .upload_quota = quota,
                                    .retry_after = delay};
}

class AnswerReading : public ::testing::Test {
  protected:
    std::expected<http::Response, http::HttpError> get(const std::string& path, std::uint64_t limit = 1000,
                                                       Transport* through = nullptr) {
        const Transport& transport = through != nullptr ? *through : transport_;
        return runtime_.block_on(transport.send(transport.request("GET", server_->base_url() + path, limit)));
    }

    rt::Runtime runtime_{2, 1};
    std::unique_ptr<FakeHttpServer> server_ =
        FakeHttpServer::start_tls(TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
    Transport transport_{
        runtime_.executor(),
        tls::Reach{.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem())},
        Profile{}};
};

TEST_F(AnswerReading, StatusTableAndRetryAfter) {
    const auto now = *text::parse_rfc2822("Sun, 06 Nov 1994 08:49:37 GMT");
    const struct {
        const char* name;
        FakeReply reply;
        std::optional<ProviderError> error;
    } cases[] = {
        {"ok", FakeReply{.status = 204}, std::nullopt},
        {"class", FakeReply{.status = 304}, ProviderError::invalid("redirect")},
        {"single", FakeReply{.status = 404}, ProviderError::not_found()},
        {"auth", FakeReply{.status = 401}, ProviderError::auth(AuthKind::SignInRequired)},
        {"range_behind_singles", FakeReply{.status = 502}, ProviderError::network("unavailable")},
        {"no_rule", FakeReply{.status = 418}, ProviderError::invalid("rejected")},
        {"retry_after_seconds", FakeReply{.status = 503, .headers = {{"Retry-After", "120"}}},
         throttled(503, true, 120s)},
        {"retry_after_date",
         FakeReply{.status = 429, .headers = {{"Retry-After", "Sun, 06 Nov 1994 08:51:07 GMT"}}},
         throttled(429, true, 90s)},
        {"retry_after_past_date",
         FakeReply{.status = 429, .headers = {{"Retry-After", "Sun, 06 Nov 1994 08:00:00 GMT"}}},
         throttled(429, true, 1s)},
        {"retry_after_unusable", FakeReply{.status = 503, .headers = {{"Retry-After", "soon"}}},
         throttled(503, false, 30s)},
        {"retry_after_not_plain", FakeReply{.status = 429, .headers = {{"Retry-After", "1\xC2\xA0"}}},
         throttled(429, false, 60s)},
        {"retry_after_missing", FakeReply{.status = 429}, throttled(429, false, 60s)},
        {"upload_quota", FakeReply{.status = 429, .headers = {{"X-Quota", "yes"}}},
         throttled(429, false, 60s, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->route("GET", "/status", c.reply);
        auto answer = get("/status");
        ASSERT_TRUE(answer.has_value()) << answer.error().detail;
        auto checked = table().check(*answer, server_->base_url() + "/status", now);
        if (!c.error) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), *c.error);
    }
}

// A provider's own reading of Retry-After takes the place of the shared one, and is handed only
// plain values: a date that the shared reading would take is the provider's to refuse.
contracts::RetryAfter whole_minutes(std::optional<std::string_view> value,
                                    std::chrono::milliseconds fallback) {
    if (!value || *value != "2") return contracts::RetryAfter{.delay = fallback, .server_delay = false};
    return contracts::RetryAfter{.delay = 120s, .server_delay = true};
}

TEST_F(AnswerReading, ProviderReadsItsOwnRetryAfter) {
    const StatusTable own({on_status(429, Throttle{.fallback_delay = 7s, .read_delay = &whole_minutes})},
                          ProviderError::invalid("rejected"));
    const struct {
        const char* name;
        const char* value;
        ProviderError error;
    } cases[] = {
        {"read_by_provider", "2", throttled(429, true, 120s)},
        {"date_left_to_provider", "Sun, 06 Nov 1994 08:51:07 GMT", throttled(429, false, 7s)},
        {"not_plain_never_handed_over", "2\xC2\xA0", throttled(429, false, 7s)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->route("GET", "/own", FakeReply{.status = 429, .headers = {{"Retry-After", c.value}}});
        auto answer = get("/own");
        ASSERT_TRUE(answer.has_value()) << answer.error().detail;
        auto checked = own.check(*answer, server_->base_url() + "/own", text::Instant{});
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), c.error);
    }
}

TEST_F(AnswerReading, BodiesAreBoundedAndJsonIsReadWhole) {
    server_->route("GET", "/ten", FakeReply{.body = "0123456789"});
    server_->route("GET", "/json", FakeReply{.body = R"({"a":[1,2]})"});
    server_->route("GET", "/trailing", FakeReply{.body = R"({"a":1} x)"});
    server_->route("GET", "/refused", FakeReply{.status = 404, .body = "{}"});
    const auto now = text::Instant{};
    const std::string url = server_->base_url();

    auto ten = get("/ten");
    ASSERT_TRUE(ten.has_value());
    EXPECT_EQ(read_body(table(), *ten, url, 10, now), "0123456789");
    EXPECT_EQ(read_body(table(), *ten, url, 9, now), std::unexpected(ProviderError::too_large(9)));
    EXPECT_EQ(read_body(table(), std::move(*ten), url, 10, now), "0123456789");

    auto json = get("/json");
    ASSERT_TRUE(json.has_value());
    auto value = read_json(table(), *json, url, 100, now, "not json");
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ((*value)["a"][1], json::Value(2));
    EXPECT_EQ(read_json(table(), *json, url, 5, now, "not json"),
              std::unexpected(ProviderError::too_large(5)));

    auto trailing = get("/trailing");
    ASSERT_TRUE(trailing.has_value());
    EXPECT_EQ(read_json(table(), *trailing, url, 100, now, "not json"),
              std::unexpected(ProviderError::invalid("not json")));

    // The status decides before the body is looked at.
    auto refused = get("/refused");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(read_json(table(), *refused, url, 100, now, "not json"),
              std::unexpected(ProviderError::not_found()));

    // A body over the client's bound never arrives: the send fails, and send_failure names the bound.
    auto over = get("/ten", 4);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(send_failure(over.error(), NetworkTexts{.other = "failed"}, 4), ProviderError::too_large(4));
}

TEST_F(AnswerReading, FailuresToGetAnAnswerTakeTheProvidersTexts) {
    const NetworkTexts texts{
        .other = "failed", .timeout = "slow", .tls = "untrusted", .connect = "unreachable"};
    const NetworkTexts one_text{.other = "failed"};
    server_->route("GET", "/slow", FakeReply{.delay = 3s});
    server_->route("GET", "/dropped", FakeReply{.drop = true});
    Transport impatient(
        runtime_.executor(),
        tls::Reach{.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem()),
                   .total_timeout = 300ms},
        Profile{});
    Transport untrusting(runtime_.executor(), tls::Reach{}, Profile{});
    auto gone = FakeHttpServer::start_plain();
    const std::string unreachable = "https://localhost:" + std::to_string(gone->port()) + "/";
    gone.reset();

    auto slow = get("/slow", 1000, &impatient);
    auto dropped = get("/dropped");
    auto untrusted = get("/x", 1000, &untrusting);
    auto refused = runtime_.block_on(transport_.send(transport_.request("GET", unreachable, 1000)));
    const struct {
        const char* name;
        const std::expected<http::Response, http::HttpError>* outcome;
        const char* text;
        const char* fallback;
    } cases[] = {
        {"timeout", &slow, "slow", "failed"},
        {"broken", &dropped, "failed", "failed"},
        {"certificate", &untrusted, "untrusted", "failed"},
        {"connect", &refused, "unreachable", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.outcome->has_value());
        EXPECT_EQ(network_error(c.outcome->error(), texts), ProviderError::network(c.text));
        EXPECT_EQ(send_failure(c.outcome->error(), texts, 10), ProviderError::network(c.text));
        EXPECT_EQ(network_error(c.outcome->error(), one_text), ProviderError::network(c.fallback));
    }
    EXPECT_TRUE(tls_failure(untrusted.error()));
    EXPECT_FALSE(tls_failure(refused.error()));
}

}  // namespace
}  // namespace quorvane::httpkit
