// The fake HTTP server seen from a raw socket: the bytes it answers with are what every HTTP client
// test relies on, so they are checked here without any HTTP client in between.
#include "quorvane/testing/fake_http_server.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorvane::testing {
namespace {

using asio::ip::tcp;

class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Everything up to and including `delimiter`.
    std::string read_until(const std::string& delimiter) {
        asio::read_until(socket_, buffer_, delimiter);
        return take(buffer_.size());
    }
    // Everything until the server closes the connection.
    std::string read_to_end() {
        asio::error_code ec;
        asio::read(socket_, buffer_, ec);
        return take(buffer_.size());
    }
    // The same, and how the connection ended.
    std::pair<std::string, asio::error_code> read_to_end_with_error() {
        asio::error_code ec;
        asio::read(socket_, buffer_, ec);
        return {take(buffer_.size()), ec};
    }

  private:
    std::string take(std::size_t n) {
        std::string text(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
        buffer_.consume(n);
        return text;
    }
    asio::io_context io_;
    tcp::socket socket_;
    asio::streambuf buffer_;
};

TEST(FakeHttpServer, AnswersWithTheScriptedFraming) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/length",
                  FakeReply{.status = 201, .headers = {{"X-A", "1"}}, .body = "ab", .fragments = {"c"}});
    server->route("GET", "/chunked",
                  FakeReply{.body = "ab", .framing = FakeReply::Framing::chunked, .fragments = {"cde"}});
    server->route("GET", "/close", FakeReply{.body = "abc", .framing = FakeReply::Framing::until_close});
    server->route("GET", "/raw", FakeReply{.raw = "garbage"});
    const struct {
        const char* name;
        const char* path;
        std::string answer;
    } cases[] = {
        {"length", "/length",
         "HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
        {"chunked", "/chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
         "close\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
        {"until_close", "/close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"},
        {"raw", "/raw", "garbage"},
        {"unrouted", "/nothing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server->port());
        client.write(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // The client asks to close, so every answer but the raw one says so, and the server closes.
        EXPECT_EQ(client.read_to_end(), c.answer);
    }
}

TEST(FakeHttpServer, LogsRequestsAndKeepsConnectionsAlive) {
    auto server = FakeHttpServer::start_plain();
    server->route("POST", "/submit", FakeReply{.body = "1"});
    RawClient client(server->port());
    client.write(
        "POST /submit?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-Dup: a\r\nX-Dup: b\r\n\r\nhello");
    EXPECT_EQ(client.read_until("\r\n\r\n1").substr(0, 15), "HTTP/1.1 200 OK");
    client.write(
        "POST /submit HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(client.read_until("\r\n\r\n1").substr(0, 15), "HTTP/1.1 200 OK");
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/submit?x=1");
    EXPECT_EQ(log[0].body, "hello");
    EXPECT_EQ(log[0].headers, (std::vector<FakeHeader>{
                                  {"Host", "h"}, {"Content-Length", "5"}, {"X-Dup", "a"}, {"X-Dup", "b"}}));
    EXPECT_EQ(log[0].header("x-dup"), "a");
    EXPECT_EQ(log[1].body, "abcde");
    EXPECT_EQ(log[0].connection, 1u);
    EXPECT_EQ(log[1].connection, 1u);
    EXPECT_EQ(server->connections(), 1u);
}

// One request with "Connection: close" and the whole answer.
std::string exchange(const FakeHttpServer& server, const std::string& path,
                     const std::string& authorization = "") {
    RawClient client(server.port());
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!authorization.empty()) head += "Authorization: " + authorization + "\r\n";
    client.write(head + "\r\n");
    return client.read_to_end();
}

const std::string refused = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string answered = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(FakeHttpServer, SignInIsDecidedByTheMostSpecificScope) {
    auto server = FakeHttpServer::start_plain();
    for (const char* path : {"/api/mail", "/api/token", "/other"})
        server->route("GET", path, FakeReply{});
    server->require_basic("user", "pass");  // "dXNlcjpwYXNz"
    server->require_bearer("t1", "/api/*");
    server->allow_anonymous("/api/token");
    server->require(
        FakeSignIn{.bearer = "t2",
                   .refusal = FakeReply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}}},
        "/api/mail");
    const struct {
        const char* name;
        const char* path;
        const char* authorization;
        std::string answer;
    } cases[] = {
        {"basic_everywhere", "/other", "Basic dXNlcjpwYXNz", answered},
        {"nothing_sent", "/other", "", refused},
        {"wrong_password", "/other", "Basic dXNlcjpwYXNzMg==", refused},
        {"prefix_takes_its_own", "/api/x", "Bearer t1",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"prefix_refuses_the_wider", "/api/x", "Basic dXNlcjpwYXNz", refused},
        {"anonymous_path", "/api/token", "", answered},
        {"path_before_prefix", "/api/mail", "Bearer t2", answered},
        {"own_refusal", "/api/mail", "Bearer t1",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(*server, c.path, c.authorization), c.answer);
    }
    EXPECT_EQ(server->sign_in("/api/*")->bearer, "t1");
    EXPECT_FALSE(server->sign_in("/api/token"));
}

TEST(FakeHttpServer, QueuedFaultsComeBeforeSignInOnePerRequest) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/dav/a", FakeReply{.body = "a"});
    server->require_basic("user", "pass");
    server->queue_fault("/dav/*",
                        FakeFault{.reply = FakeReply{.status = 503, .headers = {{"Retry-After", "5"}}}});
    server->queue_fault("/dav/a", FakeFault{.reply = FakeReply{.raw = "raw"}});
    server->queue_fault("/dav/a", FakeFault{.delay = std::chrono::milliseconds(1)});
    const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\na";
    const struct {
        const char* name;
        const char* authorization;
        std::string answer;
    } cases[] = {
        {"path_first", "", "raw"},
        // A delay alone keeps the server's own answer, the sign-in check included.
        {"delay_only", "", refused},
        {"then_prefix", "",
         "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
        {"queue_empty", "", refused},
        {"signed_in", "Basic dXNlcjpwYXNz", a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(*server, "/dav/a", c.authorization), c.answer);
    }
    server->queue_fault("/dav/a", FakeFault{.reply = FakeReply{.raw = "cleared"}});
    server->clear_faults();
    EXPECT_EQ(exchange(*server, "/dav/a", "Basic dXNlcjpwYXNz"), a);
}

TEST(FakeHttpServer, ResetsTheConnectionBeforeOrAfterRawBytes) {
    auto server = FakeHttpServer::start_plain();
    server->route("GET", "/before", FakeReply{.reset = true});
    server->route("GET", "/mid",
                  FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .reset = true});
    const struct {
        const char* path;
        std::string bytes;
    } cases[] = {
        {"/before", ""},
        {"/mid", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RawClient client(server->port());
        client.write(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto [bytes, ending] = client.read_to_end_with_error();
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(ending, asio::error::connection_reset);
    }
}

}  // namespace
}  // namespace quorvane::testing
