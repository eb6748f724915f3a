#include "quorvane/testing/fake_line_server.hpp"

#include <gtest/gtest.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing::fake_line_server_test {
namespace {

using Transcript = std::vector<std::string>;

// A blocking plain client: enough to drive the scripts that need no TLS.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    std::string line() {
        const std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(input_), '\n');
        std::string l = input_.substr(0, n);
        input_.erase(0, n);
        return l;
    }
    std::string rest() {
        asio::error_code ec;
        asio::read(socket_, asio::dynamic_buffer(input_), ec);
        return std::exchange(input_, {});
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    void close() { socket_.close(); }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string input_;
};

TEST(FakeLineServer, PlaysTheScriptAndRecordsIt) {
    FakeLineServer server(
        {.script = {line_step::Send{"+OK ready\r\n"}, line_step::Expect{"USER alice"},
                    line_step::Expect{.any = true}, line_step::Send{"+OK\r\n-ERR"}, line_step::Flood{5}}});
    RawClient client(server.port());
    EXPECT_EQ(client.line(), "+OK ready\r\n");
    client.send("USER alice\r\nPASS whatever\n");
    EXPECT_EQ(client.rest(), "+OK\r\n-ERRxxxxx");
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(server.transcript(), (Transcript{"S: +OK ready", "C: USER alice", "C: PASS whatever", "S: +OK",
                                               "S: -ERR", "S: <flood 5 bytes>", "-- end"}));
}

TEST(FakeLineServer, RepeatsInBatchesAndCallsTheTestBetweenSteps) {
    std::vector<std::string> calls;
    // More than one batch of 64 KiB, and a last batch that is not full.
    FakeLineServer server(
        {.script = {line_step::Repeat{"* 1 EXISTS\r\n", 10'000},
                    line_step::Call{[&] { calls.push_back("called"); }}, line_step::Send{"A1 OK\r\n"}}});
    RawClient client(server.port());
    std::string want;
    for (int i = 0; i < 10'000; ++i)
        want += "* 1 EXISTS\r\n";
    EXPECT_EQ(client.rest(), want + "A1 OK\r\n");
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(calls, (std::vector<std::string>{"called"}));
    EXPECT_EQ(server.transcript(), (Transcript{"S: <10000 times> * 1 EXISTS", "S: A1 OK", "-- end"}));
}

TEST(FakeLineServer, EndsTheConnection) {
    const struct {
        const char* name;
        std::vector<LineStep> script;
        std::string client_sends;
        bool client_closes;
        Transcript want;
    } cases[] = {
        {"mismatch",
         {line_step::Expect{"a1 NOOP"}, line_step::Send{"never\r\n"}},
         "a1 LOGOUT\r\n",
         false,
         {"C: a1 LOGOUT", "-- expected a1 NOOP"}},
        {"close_step",
         {line_step::Send{"* BYE\r\n"}, line_step::Close{}},
         "",
         false,
         {"S: * BYE", "-- closed"}},
        {"silence_until_client_leaves",
         {line_step::Silence{}},
         "a1 NOOP\r\n",
         true,
         {"C: a1 NOOP", "-- closed by client"}},
        {"client_gone_before_expect", {line_step::Expect{"a1 NOOP"}}, "", true, {"-- closed by client"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server({.script = c.script});
        RawClient client(server.port());
        if (!c.client_sends.empty()) client.send(c.client_sends);
        if (c.client_closes) client.close();
        ASSERT_TRUE(server.wait_for_connections(1));
        EXPECT_EQ(server.transcript(), c.want);
    }
}

TEST(FakeLineServer, EachConnectionReplaysTheScript) {
    FakeLineServer server({.script = {line_step::Send{"220 hello\r\n"}}});
    for (int i = 0; i < 2; ++i) {
        RawClient client(server.port());
        EXPECT_EQ(client.rest(), "220 hello\r\n");
    }
    ASSERT_TRUE(server.wait_for_connections(2));
    EXPECT_EQ(server.transcript(), (Transcript{"S: 220 hello", "-- end", "S: 220 hello", "-- end"}));
}

TEST(FakeLineServer, FirstConnectionsPlayTheirOwnScripts) {
    FakeLineServer server(
        {.script = {line_step::Send{"later\r\n"}},
         .first_scripts = {{line_step::Send{"first\r\n"}}, {line_step::Send{"second\r\n"}}}});
    for (const char* want : {"first\r\n", "second\r\n", "later\r\n", "later\r\n"}) {
        RawClient client(server.port());
        EXPECT_EQ(client.rest(), want);
    }
}

}  // namespace
}  // namespace quorvane::testing::fake_line_server_test
