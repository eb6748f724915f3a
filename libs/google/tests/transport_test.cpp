#include "google_fixture.hpp"

#include <quorvane/httpkit/transport.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/testing/fake_http_server.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::google::transport {
namespace {

using contracts::AuthKind;
using quorvane::testing::FakeHttpServer;
using quorvane::testing::FakeReply;
using quorvane::testing::ReceivedRequest;

FakeReply json_reply(int status, std::string body) {
    return FakeReply{
        .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

std::chrono::milliseconds throttled_delay(const ProviderError& error) {
    const auto* throttled = error.get_if<ProviderError::Throttled>();
    return throttled != nullptr ? throttled->retry_after : std::chrono::milliseconds(-1);
}

class GoogleTransportTest : public testing::GoogleTest {
  protected:
    std::shared_ptr<Api> make_api(std::shared_ptr<rt::Clock> clock = rt::default_clock(),
                                  std::chrono::milliseconds unit = std::chrono::milliseconds(0)) {
        auto api = Api::create(runtime_.executor(), tokens_,
                               testing::test_options(server_->base_url(), clock, unit));
        EXPECT_TRUE(api);
        return *api;
    }

    contracts::Async<json::Value> get(std::shared_ptr<Api> api, ApiService service,
                                      std::vector<std::string> path, Query query = {}) {
        co_return co_await api->request_json(service, std::move(path), std::move(query));
    }

    std::unique_ptr<FakeHttpServer> server_ =
        FakeHttpServer::start_tls(quorvane::testing::TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
};

TEST_F(GoogleTransportTest, UrlsEncodeEachSegmentAlone) {
    auto api = make_api();
    const std::string base = server_->base_url();
    const std::vector<std::string> slash{"messages", "a/b"};
    EXPECT_EQ(*api->url(ApiService::Gmail, slash, {}), base + "/gmail/v1/users/me/messages/a%2Fb?");
    const std::vector<std::string> events{"calendars", "team@group", "events"};
    EXPECT_EQ(*api->url(ApiService::Calendar, events, {{"q", "a b&c"}, {"timeZone", "UTC"}}),
              base + "/calendar/v3/calendars/team@group/events?q=a+b%26c&timeZone=UTC");
    const std::vector<std::string> people{"people", "c1"};
    EXPECT_EQ(*api->url(ApiService::People, people, {}), base + "/v1/people/c1?");
    const std::vector<std::string> tasks{"lists", "100%"};
    EXPECT_EQ(*api->url(ApiService::Tasks, tasks, {}), base + "/tasks/v1/lists/100%25?");
}

TEST_F(GoogleTransportTest, BadSegmentsFailBeforeAnyToken) {
    auto api = make_api();
    for (const std::string& segment :
         {std::string(), std::string("."), std::string(".."), std::string(4097, 'x')}) {
        const auto result = run(get(api, ApiService::Gmail, {"messages", segment}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ProviderError::invalid("Invalid Google resource identifier"));
    }
    const std::vector<std::string> longest{std::string(4096, 'x')};
    EXPECT_TRUE(api->url(ApiService::Gmail, longest, {}));
    EXPECT_TRUE(tokens_->asked_at.empty());
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(GoogleTransportTest, QuotaUnitsFollowTheTable) {
    struct Case {
        std::string_view method;
        std::vector<std::string> path;
        std::uint32_t units;
    };
    const std::vector<Case> cases{
        {"GET", {}, 100},
        {"GET", {"labels"}, 1},
        {"GET", {"labels", "Label_1"}, 1},
        {"GET", {"profile"}, 1},
        {"GET", {"history"}, 2},
        {"GET", {"messages"}, 5},
        {"GET", {"drafts"}, 5},
        {"GET", {"messages", "m1"}, 20},
        {"GET", {"messages", "m1", "attachments", "a1"}, 20},
        {"GET", {"drafts", "d1"}, 20},
        {"POST", {"drafts"}, 10},
        {"POST", {"drafts", "send"}, 100},
        {"POST", {"messages", "send"}, 100},
        {"POST", {"messages", "import"}, 25},
        {"POST", {"messages", "insert"}, 25},
        {"POST", {"messages", "batchModify"}, 50},
        {"POST", {"messages", "batchDelete"}, 50},
        {"POST", {"messages", "m1", "trash"}, 20},
        {"POST", {"messages", "m1", "untrash"}, 5},
        {"POST", {"messages", "m1", "modify"}, 5},
        {"PUT", {"drafts", "d1"}, 15},
        {"DELETE", {"drafts", "d1"}, 10},
        {"DELETE", {"messages", "m1"}, 10},
        {"POST", {"labels"}, 5},
        {"PATCH", {"labels", "Label_1"}, 5},
        {"DELETE", {"labels", "Label_1"}, 5},
        {"GET", {"labels", "Label_1", "x"}, 5},
        {"GET", {"settings"}, 100},
        {"POST", {"messages"}, 25},
        {"POST", {"stop"}, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mail_units(c.method, c.path), c.units) << c.method << " " << c.path.size();
}

std::string query_value(const ReceivedRequest& request, std::string_view name) {
    const std::string key = std::string(name) + "=";
    const auto at = request.target.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return request.target.substr(start, request.target.find('&', start) - start);
}

TEST_F(GoogleTransportTest, StatusesAndErrorBodiesMapToProviderErrors) {
    const std::string rate_body = R"({"error":{"code":403,"errors":[{"reason":"userRateLimitExceeded"}]}})";
    const std::string exhausted = R"({"error":{"code":403,"status":"RESOURCE_EXHAUSTED"}})";
    const std::string not_enabled = R"({"error":{"code":403,"errors":[{"reason":"accessNotConfigured"}]}})";
    const std::string other = R"({"error":{"code":403,"errors":[{"reason":"insufficientPermissions"}]}})";
    const std::string padded =
        R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]},"pad":")" + std::string(20000, 'x') + "\"}";
    // Larger than any service's body bound: only the status decides.
    const std::string huge_missing = R"({"error":{"code":404,"message":")" +
                                     std::string(9 * 1024 * 1024, 'x') + R"(","status":"NOT_FOUND"}})";
    const auto broken_off = [](int status, std::string_view reason) {
        return FakeReply{.raw = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
                                            "Content-Length: 100\r\n\r\n{{\"error\":",
                                            status, reason)};
    };
    const auto throttled = [](int seconds) {
        return ProviderError::Throttled{.server = std::nullopt,
                                        .http_status = std::nullopt,
                                        .server_delay = true,
                                        .upload_quota = false,
                                        .retry_after = std::chrono::seconds(seconds)};
    };
    const ProviderError denied = ProviderError::auth(AuthKind::PermissionDenied);
    struct Case {
        std::string name;
        FakeReply reply;
        std::expected<json::Value, ProviderError> expected;
    };
    const std::vector<Case> cases{
        {"404", json_reply(404, "{}"), std::unexpected(ProviderError::not_found())},
        {"404 of 9 MiB", json_reply(404, huge_missing), std::unexpected(ProviderError::not_found())},
        {"409 of 9 MiB", json_reply(409, huge_missing), std::unexpected(ProviderError::conflict())},
        {"404 broken off", broken_off(404, "Not Found"), std::unexpected(ProviderError::not_found())},
        {"410", json_reply(410, "{}"), std::unexpected(ProviderError::not_found())},
        {"409", json_reply(409, "{}"), std::unexpected(ProviderError::conflict())},
        {"412", json_reply(412, "{}"), std::unexpected(ProviderError::conflict())},
        {"400", json_reply(400, "{}"),
         std::unexpected(ProviderError::invalid("Google rejected this operation"))},
        {"302", json_reply(302, "{}"),
         std::unexpected(ProviderError::invalid("Google rejected this operation"))},
        {"429 without Retry-After", json_reply(429, ""), std::unexpected(throttled(30))},
        {"429 Retry-After 0",
         {.status = 429, .headers = {{"Retry-After", "0"}}},
         std::unexpected(throttled(1))},
        {"429 Retry-After 7200",
         {.status = 429, .headers = {{"Retry-After", "7200"}}},
         std::unexpected(throttled(3600))},
        {"429 Retry-After +15",
         {.status = 429, .headers = {{"Retry-After", "+15"}}},
         std::unexpected(throttled(15))},
        {"429 Retry-After -5",
         {.status = 429, .headers = {{"Retry-After", "-5"}}},
         std::unexpected(throttled(30))},
        {"429 Retry-After +",
         {.status = 429, .headers = {{"Retry-After", "+"}}},
         std::unexpected(throttled(30))},
        {"429 Retry-After 1 2",
         {.status = 429, .headers = {{"Retry-After", "1 2"}}},
         std::unexpected(throttled(30))},
        {"429 Retry-After date",
         {.status = 429, .headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
         std::unexpected(throttled(30))},
        {"429 Retry-After huge",
         {.status = 429, .headers = {{"Retry-After", "99999999999999999999999"}}},
         std::unexpected(throttled(30))},
        {"500", json_reply(500, "{}"), std::unexpected(throttled(30))},
        {"503 Retry-After 5",
         {.status = 503, .headers = {{"Retry-After", "5"}}},
         std::unexpected(throttled(5))},
        {"599", json_reply(599, "{}"), std::unexpected(throttled(30))},
        {"403 rate limit", json_reply(403, rate_body), std::unexpected(throttled(60))},
        {"403 exhausted", json_reply(403, exhausted), std::unexpected(throttled(60))},
        {"403 not enabled", json_reply(403, not_enabled),
         std::unexpected(
             ProviderError::invalid("This Google service is not enabled for this Quorvane build"))},
        {"403 other reason", json_reply(403, other), std::unexpected(denied)},
        {"403 over 16384 bytes", json_reply(403, padded), std::unexpected(denied)},
        {"403 not JSON", json_reply(403, "Forbidden"), std::unexpected(denied)},
        {"403 broken off", broken_off(403, "Forbidden"),
         std::unexpected(ProviderError::network("Incomplete Google response"))},
        {"200 broken off", broken_off(200, "OK"),
         std::unexpected(ProviderError::network("Incomplete Google response"))},
        {"204", {.status = 204}, json::Value()},
        {"200 not JSON", json_reply(200, "<html>"),
         std::unexpected(ProviderError::invalid("Invalid Google JSON response"))},
        {"200", json_reply(200, R"({"a":1})"), json::Value(json::Value::Object{{"a", json::Value(1)}})},
    };
    // Calendar: throttling answers are not followed by held-back requests there.
    auto api = make_api();
    for (const auto& c : cases) {
        server_->route("GET", "/calendar/v3/users/me/calendarList", c.reply);
        const auto result = run(get(api, ApiService::Calendar, {"users", "me", "calendarList"}));
        EXPECT_EQ(result, c.expected)
            << c.name << ": " << (result ? json::to_text(*result) : result.error().message());
    }
}

TEST_F(GoogleTransportTest, A401OnAReadIsRetriedOnceWithAFreshToken) {
    auto api = make_api();
    server_->require_bearer("token-2", "/gmail/*");
    server_->route("GET", "/gmail/v1/users/me/labels", json_reply(200, R"({"labels":[]})"));
    const auto result = run(get(api, ApiService::Gmail, {"labels"}));
    ASSERT_TRUE(result) << result.error().message();
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-2");
    EXPECT_EQ(tokens_->invalidated, std::vector<std::string>{"token-1"});
}

TEST_F(GoogleTransportTest, ASecond401OrA401OnAWriteExpiresTheToken) {
    auto api = make_api();
    server_->require_bearer("never-issued", "/gmail/*");
    const auto read = run(get(api, ApiService::Gmail, {"labels"}));
    EXPECT_EQ(read, std::unexpected(ProviderError::auth(AuthKind::TokenExpired)));
    EXPECT_EQ(server_->requests().size(), 2U);
    EXPECT_EQ(tokens_->invalidated, (std::vector<std::string>{"token-1", "token-2"}));

    for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
        server_->clear_faults();
        const auto before = server_->requests().size();
        tokens_->invalidated.clear();
        auto write = [](std::shared_ptr<Api> api, std::string method) -> contracts::Async<json::Value> {
            std::vector<std::string> path{"labels", "Label_1"};
            Query query;
            std::optional<json::Value> body(json::Value::Object{{"name", json::Value("x")}});
            std::optional<std::string> if_match;
            co_return co_await api->request_with_body(std::move(method), ApiService::Gmail, std::move(path),
                                                      std::move(query), std::move(body), std::move(if_match));
        };
        const auto result = run(write(api, method));
        EXPECT_EQ(result, std::unexpected(ProviderError::auth(AuthKind::TokenExpired))) << method;
        EXPECT_EQ(server_->requests().size(), before + 1) << method;
        EXPECT_EQ(tokens_->invalidated.size(), 1U) << method;
    }
}

TEST_F(GoogleTransportTest, TokenAndNetworkFailuresPassAsTheyAre) {
    auto api = make_api();
    tokens_->failure = ProviderError::auth(AuthKind::SignInRequired);
    EXPECT_EQ(run(get(api, ApiService::Gmail, {"labels"})),
              std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));
    EXPECT_TRUE(server_->requests().empty());
    tokens_->failure.reset();

    server_->route("GET", "/gmail/v1/users/me/labels", FakeReply{.drop = true});
    EXPECT_EQ(run(get(api, ApiService::Gmail, {"labels"})),
              std::unexpected(ProviderError::network("Google request could not be completed")));
}

TEST_F(GoogleTransportTest, RequestsCarryOnlyTheirOwnHeadersAndBody) {
    auto api = make_api();
    server_->route("PUT", "/gmail/v1/users/me/drafts/d1", json_reply(200, R"({"id":"d1"})"));
    auto write = [](std::shared_ptr<Api> api) -> contracts::Async<json::Value> {
        std::vector<std::string> path{"drafts", "d1"};
        Query query;
        std::optional<json::Value> body(json::Value::Object{
            {"z", json::Value(1)}, {"a", json::Value(json::Value::Array{json::Value("b")})}});
        std::optional<std::string> if_match = "\"etag-1\"";
        co_return co_await api->request_with_body("PUT", ApiService::Gmail, std::move(path), std::move(query),
                                                  std::move(body), std::move(if_match));
    };
    ASSERT_TRUE(run(write(api)));
    const auto request = server_->requests().at(0);
    EXPECT_EQ(request.target, "/gmail/v1/users/me/drafts/d1?");
    EXPECT_EQ(request.body, R"({"a":["b"],"z":1})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("If-Match"), "\"etag-1\"");
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    EXPECT_EQ(api->received(), std::string_view(R"({"id":"d1"})").size());

    auto nan = [](std::shared_ptr<Api> api) -> contracts::Async<json::Value> {
        std::vector<std::string> path{"drafts"};
        Query query;
        std::optional<json::Value> body(json::Value::Object{{"x", json::Value(std::nan(""))}});
        std::optional<std::string> if_match;
        co_return co_await api->request_with_body("POST", ApiService::Gmail, std::move(path),
                                                  std::move(query), std::move(body), std::move(if_match));
    };
    EXPECT_EQ(run(nan(api)), std::unexpected(ProviderError::invalid("Invalid Google request")));
    EXPECT_EQ(server_->requests().size(), 1U);
}

TEST_F(GoogleTransportTest, BodiesAreBoundedPerService) {
    auto api = make_api();
    const std::string exact = "\"" + std::string(service_body_limit - 2, 'x') + "\"";
    server_->route("GET", "/calendar/v3/exact", json_reply(200, exact));
    server_->route("GET", "/calendar/v3/over", json_reply(200, exact + " "));
    server_->route("GET", "/gmail/v1/users/me/over", json_reply(200, std::string(gmail_body_limit + 1, ' ')));
    const auto accepted = run(get(api, ApiService::Calendar, {"exact"}));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(api->received(), service_body_limit);
    EXPECT_EQ(run(get(api, ApiService::Calendar, {"over"})),
              std::unexpected(ProviderError::too_large(service_body_limit)));
    EXPECT_EQ(run(get(api, ApiService::Gmail, {"over"})),
              std::unexpected(ProviderError::too_large(gmail_body_limit)));
    EXPECT_EQ(api->received(), service_body_limit);
}

// A request that carries a message is bounded by its speed, not by the whole-request time-out (made
// short here), where a small request is not. Every answer is held back: the message requests are all
// waiting before the small ones begin, and are answered only once the small ones have ended, so they
// outlive the time-out that ended those and still succeed. messages.insert is a POST to "messages"
// itself.
TEST_F(GoogleTransportTest, MessageBodiesAreBoundedBySpeedNotByTheWholeRequestTimeOut) {
    auto options =
        testing::test_options(server_->base_url(), rt::default_clock(), std::chrono::milliseconds(0));
    options.reach.total_timeout = std::chrono::milliseconds(800);
    auto made = Api::create(runtime_.executor(), tokens_, options);
    ASSERT_TRUE(made);
    std::shared_ptr<Api> api = *made;
    const auto gate = std::make_shared<quorvane::testing::FakeGate>();
    const FakeReply held{.status = 200,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"id":"m1","pad":")" + std::string(3600, 'p') + "\"}",
                         .gate = gate};
    const struct {
        const char* name;
        std::string method;
        std::vector<std::string> path;
        Query query;
        bool carries_message;
    } cases[] = {
        {"messages.insert", "POST", {"messages"}, {{"internalDateSource", "dateHeader"}}, true},
        {"messages.import", "POST", {"messages", "import"}, {}, true},
        {"messages.send", "POST", {"messages", "send"}, {}, true},
        {"drafts.create", "POST", {"drafts"}, {}, true},
        {"drafts.update", "PUT", {"drafts", "d1"}, {}, true},
        {"raw message", "GET", {"messages", "m1"}, {{"format", "raw"}}, true},
        {"attachment", "GET", {"messages", "m1", "attachments", "a1"}, {}, true},
        {"labels", "GET", {"labels"}, {}, false},
        {"message metadata", "GET", {"messages", "m2"}, {{"format", "metadata"}}, false},
        {"label change", "POST", {"messages", "m1", "modify"}, {}, false},
    };
    auto call = [](std::shared_ptr<Api> api, std::string method, std::vector<std::string> path,
                   Query query) -> contracts::Async<json::Value> {
        std::optional<json::Value> body;
        if (method != "GET") body = json::Value(json::Value::Object{{"raw", json::Value("AAAA")}});
        co_return co_await api->send(std::move(method), ApiService::Gmail, std::move(path), std::move(query),
                                     std::move(body), std::nullopt);
    };
    // Each on a connection of its own, the message requests first.
    std::vector<std::future<std::expected<json::Value, ProviderError>>> answers(std::size(cases));
    const auto start = [&](bool carries_message) {
        std::size_t started = 0;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].carries_message != carries_message) continue;
            std::string path = "/gmail/v1/users/me";
            for (const auto& segment : cases[i].path)
                path += "/" + segment;
            server_->route(cases[i].method, path, held);
            answers[i] = spawn(call(api, cases[i].method, cases[i].path, cases[i].query));
            ++started;
        }
        return started;
    };
    EXPECT_TRUE(server_->wait_for_requests(start(true)));
    start(false);
    // Only the whole-request time-out can end a small request before the gate opens. The bound, half
    // the low-speed abort's window, keeps a small request given that abort instead from passing for
    // one: when the bound is reached, the gate opens and such a request succeeds.
    const auto bound = std::chrono::steady_clock::now() + httpkit::large_transfer_window / 2;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].carries_message) continue;
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(answers[i].wait_until(bound), std::future_status::ready);
    }
    gate->open();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto answer = answers[i].get();
        if (cases[i].carries_message) {
            EXPECT_TRUE(answer) << answer.error().message();
        } else {
            EXPECT_EQ(answer,
                      std::unexpected(ProviderError::network("Google request could not be completed")));
        }
    }
}

// A success whose body breaks off is an incomplete answer, whether the request is bounded by the
// whole-request time-out or by its speed.
TEST_F(GoogleTransportTest, ASuccessWhoseBodyBreaksOffIsIncomplete) {
    auto api = make_api();
    const FakeReply cut{.raw =
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                            R"({"id":"m1",)"};
    server_->route("GET", "/gmail/v1/users/me/labels", cut);
    server_->route("GET", "/gmail/v1/users/me/messages/m1", cut);
    const auto incomplete = std::unexpected(ProviderError::network("Incomplete Google response"));
    EXPECT_EQ(run(get(api, ApiService::Gmail, {"labels"})), incomplete);
    EXPECT_EQ(run(get(api, ApiService::Gmail, {"messages", "m1"}, {{"format", "raw"}})), incomplete);
}

// A paged listing holds its pages until the last: it is bounded by the bytes it read, as well as by
// its pages and items (the bound made small here).
TEST_F(GoogleTransportTest, ListingsStopAtTheirByteBound) {
    // 1,000 bytes a page, with its token ("01", "02", ...) unless it is the last.
    const auto page = [](int number, bool last) {
        std::string body = R"({"items":[")" + std::string(900, 'i') + R"("],"nextPageToken":")" +
                           (last ? std::string() : fmt::format("{:02}", number + 1)) + "\"}";
        body.insert(body.size() - 1, 1000 - body.size(), ' ');
        return json_reply(200, body);
    };
    server_->route("GET", "/gmail/v1/users/me/short", [page](const ReceivedRequest& request) {
        const std::string token = query_value(request, "pageToken");
        const int number = token.empty() ? 0 : std::stoi(token);
        return page(number, number == 2);
    });
    server_->route("GET", "/gmail/v1/users/me/endless", [page](const ReceivedRequest& request) {
        const std::string token = query_value(request, "pageToken");
        return page(token.empty() ? 0 : std::stoi(token), false);
    });
    auto options =
        testing::test_options(server_->base_url(), rt::default_clock(), std::chrono::milliseconds(0));
    options.listing_bytes = 3000;
    auto api = Api::create(runtime_.executor(), tokens_, options);
    ASSERT_TRUE(api);
    auto list = [](std::shared_ptr<Api> api, std::string path) -> contracts::Async<std::vector<json::Value>> {
        std::vector<std::string> segments{std::move(path)};
        Query query;
        co_return co_await api->list_all(ApiService::Gmail, std::move(segments), std::move(query), "items");
    };
    const auto exact = run(list(*api, "short"));
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->size(), 3u);
    const auto before = server_->requests().size();
    EXPECT_EQ(run(list(*api, "endless")), std::unexpected(ProviderError::too_large(3000)));
    EXPECT_EQ(server_->requests().size() - before, 4u);
}

TEST_F(GoogleTransportTest, GmailRequestsStartTheirUnitsApart) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto api = make_api(clock, pacing_unit);
    server_->route("GET", "/gmail/v1/users/me/messages/m1", json_reply(200, "{}"));
    server_->route("GET", "/calendar/v3/c", json_reply(200, "{}"));

    // Calendar requests are not paced: both complete while the clock stands still.
    auto calendar_1 = spawn(get(api, ApiService::Calendar, {"c"}));
    auto calendar_2 = spawn(get(api, ApiService::Calendar, {"c"}));
    EXPECT_TRUE(calendar_1.get());
    EXPECT_TRUE(calendar_2.get());

    // Two message reads (20 units each) asked for together: whichever takes the pacing lock second
    // waits 500 ms.
    auto first = spawn(get(api, ApiService::Gmail, {"messages", "m1"}));
    auto second = spawn(get(api, ApiService::Gmail, {"messages", "m1"}));
    clock->wait_for_sleepers(1);
    ASSERT_TRUE(server_->wait_for_requests(3));
    clock->advance(std::chrono::milliseconds(499));
    EXPECT_EQ(clock->sleepers(), 1U);
    EXPECT_EQ(server_->requests().size(), 3U);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(server_->requests().size(), 4U);
}

TEST_F(GoogleTransportTest, AThrottledGmailAnswerHoldsBackTheNextRequest) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto api = make_api(clock, std::chrono::milliseconds(0));
    server_->route("GET", "/gmail/v1/users/me/labels",
                   FakeReply{.status = 429, .headers = {{"Retry-After", "120"}}});
    const auto throttled = run(get(api, ApiService::Gmail, {"labels"}));
    ASSERT_FALSE(throttled);
    EXPECT_EQ(throttled_delay(throttled.error()), std::chrono::seconds(120));

    server_->route("GET", "/gmail/v1/users/me/labels", json_reply(200, "{}"));
    auto next = spawn(get(api, ApiService::Gmail, {"labels"}));
    clock->wait_for_sleepers_beyond(std::chrono::seconds(119));
    clock->advance(std::chrono::seconds(119));
    EXPECT_EQ(server_->requests().size(), 1U);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(next.get());
    EXPECT_EQ(server_->requests().size(), 2U);
}

// The product's pacing on the system clock: the second of two message reads asks for its token no
// sooner than 500 ms after both were started.
TEST_F(GoogleTransportTest, RealPacingSpacesMessageReads) {
    auto api = make_api(rt::default_clock(), pacing_unit);
    server_->route("GET", "/gmail/v1/users/me/messages/m1", json_reply(200, "{}"));
    const auto started = std::chrono::steady_clock::now();
    auto first = spawn(get(api, ApiService::Gmail, {"messages", "m1"}));
    auto second = spawn(get(api, ApiService::Gmail, {"messages", "m1"}));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    ASSERT_EQ(tokens_->asked_at.size(), 2U);
    EXPECT_GE(std::max(tokens_->asked_at[0], tokens_->asked_at[1]) - started, std::chrono::milliseconds(500));
}

TEST_F(GoogleTransportTest, ListingsFollowTokensWithinTheirBounds) {
    auto api = make_api();
    auto list = [](std::shared_ptr<Api> api, ApiService service, std::string path, Query query,
                   std::optional<std::string> context) -> contracts::Async<Api::Pages> {
        std::vector<std::string> segments{std::move(path)};
        co_return co_await api->collect_pages(service, std::move(segments), std::move(query), "items",
                                              std::move(context));
    };

    // The caller's own page token goes with the first page only.
    server_->route("GET", "/gmail/v1/users/me/own", [](const ReceivedRequest& request) {
        if (query_value(request, "pageToken") == "start")
            return json_reply(200, R"({"items":[1],"nextPageToken":"B"})");
        return json_reply(200, R"({"items":[2],"nextPageToken":""})");
    });
    const auto own =
        run(list(api, ApiService::Gmail, "own", {{"pageToken", "start"}, {"q", "x"}}, std::nullopt));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->items, (std::vector<json::Value>{json::Value(1), json::Value(2)}));
    EXPECT_EQ(server_->requests().back().target, "/gmail/v1/users/me/own?q=x&pageToken=B");

    // A repeated token fails instead of looping.
    server_->route("GET", "/gmail/v1/users/me/loop", json_reply(200, R"({"items":[1],"nextPageToken":"A"})"));
    EXPECT_EQ(run(list(api, ApiService::Gmail, "loop", {}, std::nullopt)),
              std::unexpected(ProviderError::invalid("Google pagination did not complete")));

    // A page that is no object ends the listing with what came before.
    server_->route("GET", "/gmail/v1/users/me/array", [](const ReceivedRequest& request) {
        if (query_value(request, "pageToken").empty())
            return json_reply(200, R"({"items":[1],"nextPageToken":"N"})");
        return json_reply(200, "[7]");
    });
    const auto ended = run(list(api, ApiService::Gmail, "array", {}, std::nullopt));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->items.size(), 1U);

    // The context value must stay the same across pages.
    server_->route("GET", "/calendar/v3/events", [](const ReceivedRequest& request) {
        const std::string token = query_value(request, "pageToken");
        if (token.empty()) return json_reply(200, R"({"timeZone":"UTC","items":[1],"nextPageToken":"2"})");
        if (token == "2") return json_reply(200, R"({"items":[2],"nextPageToken":"3"})");
        if (token == "3") return json_reply(200, R"({"timeZone":"UTC","items":[3],"nextPageToken":"4"})");
        return json_reply(200, R"({"timeZone":"Europe/Amsterdam","items":[4]})");
    });
    EXPECT_EQ(run(list(api, ApiService::Calendar, "events", {}, "timeZone")),
              std::unexpected(ProviderError::invalid("Google pagination context changed")));
    const auto items_only = run(list(api, ApiService::Calendar, "events", {}, std::nullopt));
    ASSERT_TRUE(items_only);
    EXPECT_EQ(items_only->items.size(), 4U);
    EXPECT_EQ(items_only->context, std::nullopt);
}

TEST_F(GoogleTransportTest, ListingsStopAtTheirItemAndTokenBounds) {
    auto api = make_api();
    auto list = [](std::shared_ptr<Api> api, std::string path) -> contracts::Async<std::vector<json::Value>> {
        std::vector<std::string> segments{std::move(path)};
        Query query;
        co_return co_await api->list_all(ApiService::Calendar, std::move(segments), std::move(query),
                                         "items");
    };
    const auto items = [](std::size_t count) {
        std::string body = R"({"items":[)";
        for (std::size_t i = 0; i < count; ++i)
            body += i == 0 ? "0" : ",0";
        return body + "]}";
    };
    server_->route("GET", "/calendar/v3/full", json_reply(200, items(max_listed_items)));
    server_->route("GET", "/calendar/v3/overfull", json_reply(200, items(max_listed_items + 1)));
    const auto full = run(list(api, "full"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), max_listed_items);
    EXPECT_EQ(
        run(list(api, "overfull")),
        std::unexpected(ProviderError::invalid("Google collection exceeds the safe synchronization limit")));

    // Every page names a new token: 1000 are followed, the 1001st page's token is refused.
    server_->route("GET", "/calendar/v3/endless", [](const ReceivedRequest& request) {
        const std::string token = query_value(request, "pageToken");
        const int next = token.empty() ? 1 : std::stoi(token) + 1;
        return json_reply(200, R"({"items":[],"nextPageToken":")" + std::to_string(next) + "\"}");
    });
    const auto before = server_->requests().size();
    EXPECT_EQ(run(list(api, "endless")),
              std::unexpected(ProviderError::invalid("Google pagination did not complete")));
    EXPECT_EQ(server_->requests().size() - before, max_page_tokens + 1);
}

}  // namespace
}  // namespace quorvane::google::transport
