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

}  // namespace
}  // namespace quorvane::testing
