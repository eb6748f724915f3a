// One TLS connection with a read and a write in flight at the same time, from a runtime of several
// threads: what IMAP does when it writes DONE while IDLE's read waits, or pipelines commands while it
// reads the replies. The server is a small full-duplex TLS fake in this file (loopback, certificate of
// the test CA) that reads and writes at once; the line-protocol fake of tests/support plays a script
// one step after the other and never has both directions busy. Built under ThreadSanitizer too.

#include "quorvane/tls/connection.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::tls {
namespace {

using testing::TestCa;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Long enough that a few lines fill a TLS record, so reads and writes both span many records.
std::string numbered(std::string_view prefix, std::size_t i) {
    return std::string(prefix) + " " + std::to_string(i) + " " + std::string(48, 'x');
}

std::vector<std::string> numbered_lines(std::string_view prefix, std::size_t count) {
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back(numbered(prefix, i));
    return lines;
}

// Accepts one TLS connection and then, on its own single thread:
//  - Mode::independent: sends `count` lines of its own while it reads `count` lines;
//  - Mode::answer_each: answers each line read with "* " and the line, `count` times.
// The lines it read are handed to the test once it has read them all.
class DuplexFakeServer {
  public:
    enum class Mode { independent, answer_each };

    DuplexFakeServer(Mode mode, std::size_t count) : mode_(mode), count_(count) {
        const auto certificate = TestCa::instance().issue({"localhost"}, {"127.0.0.1"});
        tls_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
        tls_.use_private_key(asio::buffer(certificate.private_key_pem), asio::ssl::context::pem);
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    DuplexFakeServer(const DuplexFakeServer&) = delete;
    DuplexFakeServer& operator=(const DuplexFakeServer&) = delete;
    ~DuplexFakeServer() {
        io_.stop();
        thread_.join();
    }

    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // What the server read; an entry "-- error: ..." if its side failed.
    [[nodiscard]] std::vector<std::string> received() { return received_.get_future().get(); }

  private:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    asio::awaitable<void> serve() {
        auto [accept_error, socket] = co_await acceptor_.async_accept(as_tuple);
        if (accept_error) {
            received_.set_value({"-- error: accept: " + accept_error.message()});
            co_return;
        }
        stream_ = std::make_shared<Stream>(std::move(socket), tls_);
        auto [handshake_error] = co_await stream_->async_handshake(asio::ssl::stream_base::server, as_tuple);
        if (handshake_error) {
            received_.set_value({"-- error: handshake: " + handshake_error.message()});
            co_return;
        }
        std::vector<std::string> lines;
        if (mode_ == Mode::independent) {
            auto group =
                asio::experimental::make_parallel_group(
                    asio::co_spawn(io_, send_own_lines(stream_, count_), asio::experimental::deferred),
                    asio::co_spawn(io_, read_lines(stream_, count_, false), asio::experimental::deferred))
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            auto [order, send_error, read_error, read] = co_await std::move(group);
            lines = std::move(read);
        } else {
            lines = co_await read_lines(stream_, count_, true);
        }
        received_.set_value(std::move(lines));
        // The connection stays open until the server goes: the client decides when it is done.
    }

    static asio::awaitable<void> send_own_lines(std::shared_ptr<Stream> stream, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string line = numbered("server", i) + "\r\n";
            auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(line), as_tuple);
            if (ec) co_return;
        }
    }

    static asio::awaitable<std::vector<std::string>> read_lines(std::shared_ptr<Stream> stream,
                                                                std::size_t count, bool answer) {
        std::vector<std::string> lines;
        std::string pending;
        while (lines.size() < count) {
            auto [ec, n] =
                co_await asio::async_read_until(*stream, asio::dynamic_buffer(pending), "\r\n", as_tuple);
            if (ec) {
                lines.push_back("-- error: read: " + ec.message());
                co_return lines;
            }
            lines.push_back(pending.substr(0, n - 2));
            pending.erase(0, n);
            if (answer) {
                const std::string reply = "* " + lines.back() + "\r\n";
                auto [write_error, written] =
                    co_await asio::async_write(*stream, asio::buffer(reply), as_tuple);
                if (write_error) {
                    lines.push_back("-- error: write: " + write_error.message());
                    co_return lines;
                }
            }
        }
        co_return lines;
    }

    Mode mode_;
    std::size_t count_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    std::shared_ptr<Stream> stream_;
    std::promise<std::vector<std::string>> received_;
    std::thread thread_;
};

// Reads `count` lines; stops at the first error, which it returns as the last entry.
asio::awaitable<std::vector<std::string>> read_lines(std::shared_ptr<Connection> connection,
                                                     std::size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
        auto line = co_await connection->read_line();
        if (!line) {
            lines.push_back("-- error: " + line.error().message);
            co_return lines;
        }
        lines.push_back(std::move(*line));
    }
    co_return lines;
}

asio::awaitable<std::expected<void, TlsError>> write_lines(std::shared_ptr<Connection> connection,
                                                           std::vector<std::string> lines) {
    for (const auto& line : lines) {
        auto written = co_await connection->write_all(line + "\r\n");
        if (!written) co_return std::unexpected(written.error());
    }
    co_return std::expected<void, TlsError>{};
}

class ConcurrentTlsConnection : public ::testing::Test {
  protected:
    static constexpr std::size_t lines = 5000;

    std::shared_ptr<Connection> connect(const DuplexFakeServer& server) {
        ConnectOptions options{.host = "localhost",
                               .port = server.port(),
                               .security = Security::implicit_tls,
                               .trust_anchors = TrustAnchors::only(TestCa::instance().certificate_pem()),
                               .connect_address = "127.0.0.1"};
        auto connection = runtime_.block_on(Connection::connect(options));
        EXPECT_TRUE(connection) << connection.error().message;
        return connection ? *connection : nullptr;
    }

    // Starts the read and the write together on the runtime's threads and waits for both.
    void read_while_writing(std::shared_ptr<Connection> connection, std::vector<std::string> to_write,
                            std::vector<std::string> want_read) {
        auto reading =
            asio::co_spawn(runtime_.executor(), read_lines(connection, want_read.size()), asio::use_future);
        auto writing =
            asio::co_spawn(runtime_.executor(), write_lines(connection, to_write), asio::use_future);
        const auto written = writing.get();
        EXPECT_TRUE(written) << written.error().message;
        EXPECT_EQ(reading.get(), want_read);
    }

    // Four threads, so that the read and the write can be resumed on different ones.
    rt::Runtime runtime_{4, 1};
};

TEST_F(ConcurrentTlsConnection, ReadsAndWritesThousandsOfLinesBothWaysAtOnce) {
    DuplexFakeServer server(DuplexFakeServer::Mode::independent, lines);
    auto connection = connect(server);
    ASSERT_TRUE(connection);
    const auto client_lines = numbered_lines("client", lines);
    read_while_writing(connection, client_lines, numbered_lines("server", lines));
    EXPECT_EQ(server.received(), client_lines);
}

// Commands written one after the other without waiting, while their replies are read as they come.
TEST_F(ConcurrentTlsConnection, PipelinedCommandsWithRepliesReadMeanwhile) {
    DuplexFakeServer server(DuplexFakeServer::Mode::answer_each, lines);
    auto connection = connect(server);
    ASSERT_TRUE(connection);
    const auto commands = numbered_lines("a", lines);
    std::vector<std::string> replies;
    for (const auto& command : commands)
        replies.push_back("* " + command);
    read_while_writing(connection, commands, replies);
    EXPECT_EQ(server.received(), commands);
}

}  // namespace
}  // namespace quorvane::tls
