// The connection against the scripted line-protocol fake of tests/support (a fake written from the
// protocols, run in-process on loopback with a certificate of the test CA).

#include "quorvane/tls/connection.hpp"

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::tls {
namespace {

using namespace std::chrono_literals;
using testing::FakeLineServer;
using testing::FakeLineServerOptions;
using testing::TestCa;
namespace step = testing::line_step;
using Transcript = std::vector<std::string>;
using ConnectionResult = std::expected<std::shared_ptr<Connection>, TlsError>;

ConnectOptions options_for(const FakeLineServer& server, Security security = Security::plain) {
    return ConnectOptions{.host = "localhost",
                          .port = server.port(),
                          .security = security,
                          .trust_anchors = TrustAnchors::only(TestCa::instance().certificate_pem()),
                          .connect_address = "127.0.0.1"};
}

class ConnectionAgainstFakeServer : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};

    ConnectionResult connect(ConnectOptions options) {
        return runtime_.block_on(Connection::connect(options));
    }
    std::expected<std::string, TlsError> read_line(const std::shared_ptr<Connection>& c) {
        return runtime_.block_on(c->read_line());
    }
    std::expected<void, TlsError> write(const std::shared_ptr<Connection>& c, std::string bytes) {
        return runtime_.block_on(c->write_all(std::move(bytes)));
    }
};

TEST_F(ConnectionAgainstFakeServer, PlainLinesAndWrites) {
    FakeLineServer server({.script = {step::Send{"* OK hello\r\nsecond\nthird\r\n"}, step::Expect{"a1 NOOP"},
                                      step::Send{"{5}\r\nhello world\r\n"}}});
    auto c = connect(options_for(server));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_FALSE((*c)->is_tls());
    EXPECT_EQ(read_line(*c), "* OK hello");
    EXPECT_EQ(read_line(*c), "second");
    EXPECT_EQ(read_line(*c), "third");
    ASSERT_TRUE(write(*c, "a1 NOOP\r\n"));
    EXPECT_EQ(read_line(*c), "{5}");
    EXPECT_EQ(runtime_.block_on((*c)->read_exact(5)), "hello");
    EXPECT_EQ(read_line(*c), " world");
    EXPECT_EQ(read_line(*c), std::unexpected(TlsError::closed("localhost")));
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(server.transcript(), (Transcript{"S: * OK hello", "S: second", "S: third", "C: a1 NOOP",
                                               "S: {5}", "S: hello world", "-- end"}));
}

TEST_F(ConnectionAgainstFakeServer, ReadSomeHandsOutBufferedBytesFirstAndKeepsLineEnds) {
    FakeLineServer server({.script = {step::Send{"+OK a\r\nb\n"}, step::Expect{"X"}, step::Send{"tail"}}});
    auto c = connect(options_for(server));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(read_line(*c), "+OK a");
    // What the line reader buffered comes first, at most `max` bytes at a time, CR LF untouched.
    EXPECT_EQ(runtime_.block_on((*c)->read_some(1)), "b");
    EXPECT_EQ(runtime_.block_on((*c)->read_some(100)), "\n");
    ASSERT_TRUE(write(*c, "X\r\n"));
    std::string tail;
    while (tail.size() < 4) {
        auto some = runtime_.block_on((*c)->read_some(8192));
        ASSERT_TRUE(some) << some.error().message;
        ASSERT_FALSE(some->empty());
        tail += *some;
    }
    EXPECT_EQ(tail, "tail");
    EXPECT_EQ(runtime_.block_on((*c)->read_some(8192)), std::unexpected(TlsError::closed("localhost")));
}

TEST_F(ConnectionAgainstFakeServer, ResolvesTheHostWithoutAConnectAddress) {
    FakeLineServer server({.implicit_tls = true, .script = {step::Send{"* OK\r\n"}}});
    ConnectOptions options = options_for(server, Security::implicit_tls);
    options.connect_address.clear();
    auto c = connect(options);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(read_line(*c), "* OK");
}

TEST_F(ConnectionAgainstFakeServer, ImplicitTlsChecksTheCertificate) {
    const auto& ca = TestCa::instance();
    const struct {
        const char* name;
        testing::TestCertificate certificate;
        std::string host;
        bool system_store_only;
        std::optional<TlsError> want;
    } cases[] = {
        {"trusted_dns_name", ca.issue({"localhost"}, {}), "localhost", false, std::nullopt},
        {"trusted_ip_address", ca.issue({}, {"127.0.0.1"}), "127.0.0.1", false, std::nullopt},
        {"wrong_host", ca.issue({"other.test"}, {"127.0.0.1"}), "localhost", false,
         TlsError::wrong_host("localhost")},
        {"wildcard_covers_one_label", ca.issue({"*.test"}, {}), "imap.mail.test", false,
         TlsError::wrong_host("imap.mail.test")},
        {"dns_name_is_not_an_ip", ca.issue({"127.0.0.1"}, {}), "127.0.0.1", false,
         TlsError::wrong_host("127.0.0.1")},
        {"expired", ca.issue_expired({"localhost"}, {}), "localhost", false,
         TlsError::expired_certificate("localhost")},
        {"self_signed", TestCa::self_signed({"localhost"}, {"127.0.0.1"}), "localhost", false,
         TlsError::untrusted_certificate("localhost", "self-signed certificate")},
        {"test_ca_not_in_system_store", ca.issue({"localhost"}, {}), "localhost", true,
         TlsError::untrusted_certificate("localhost", "unable to get local issuer certificate")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server(
            {.implicit_tls = true, .certificate = c.certificate, .script = {step::Send{"* OK\r\n"}}});
        ConnectOptions options = options_for(server, Security::implicit_tls);
        options.host = c.host;
        if (c.system_store_only) options.trust_anchors = TrustAnchors::system();
        auto connection = connect(options);
        if (c.want) {
            ASSERT_FALSE(connection);
            EXPECT_EQ(connection.error(), *c.want);
            EXPECT_TRUE(connection.error().is_certificate());
        } else {
            ASSERT_TRUE(connection) << connection.error().message;
            EXPECT_TRUE((*connection)->is_tls());
            EXPECT_EQ(read_line(*connection), "* OK");
        }
    }
}

// Connections share one verification set-up per set of trust anchors: a set that trusts the server
// must not make another set trust it, in whatever order the connections come.
TEST_F(ConnectionAgainstFakeServer, EachConnectionVerifiesWithItsOwnTrustAnchors) {
    const std::string ca = TestCa::instance().certificate_pem();
    const std::string stranger = TestCa::self_signed({"stranger.test"}, {}).certificate_pem;
    const struct {
        const char* name;
        TrustAnchors anchors;
        bool trusted;
    } cases[] = {
        {"test_ca", TrustAnchors::only(ca), true},
        {"another_ca_only", TrustAnchors::only(stranger), false},
        {"system_store", TrustAnchors::system(), false},
        {"system_store_and_test_ca", TrustAnchors{.system_store = true, .extra_pem = ca}, true},
        {"test_ca_and_another", TrustAnchors::only(stranger + ca), true},
        {"another_ca_again", TrustAnchors::only(stranger), false},
        {"test_ca_again", TrustAnchors::only(ca), true},
        {"system_store_again", TrustAnchors::system(), false},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            FakeLineServer server({.implicit_tls = true,
                                   .certificate = TestCa::instance().issue({"localhost"}, {}),
                                   .script = {step::Send{"* OK\r\n"}}});
            ConnectOptions options = options_for(server, Security::implicit_tls);
            options.trust_anchors = c.anchors;
            auto connection = connect(options);
            EXPECT_EQ(connection.has_value(), c.trusted);
            if (!c.trusted && !connection) {
                EXPECT_TRUE(connection.error().is_certificate());
            }
        }
    }
}

// The server's go-ahead and a forged reply arrive in one segment, before the handshake. The forged
// reply must be dropped: after the upgrade, the first line read is what came over TLS.
TEST_F(ConnectionAgainstFakeServer, StartTlsDiscardsInjectedPlaintext) {
    FakeLineServer server({.script = {step::Send{"* OK ready\r\n"}, step::Expect{"a1 STARTTLS"},
                                      step::StartTls{.reply = "a1 OK begin TLS\r\n",
                                                     .inject = "* 1 EXISTS\r\na2 OK injected\r\n"},
                                      step::Expect{"a2 NOOP"}, step::Send{"a2 OK over tls\r\n"}}});
    auto c = connect(options_for(server));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(read_line(*c), "* OK ready");
    ASSERT_TRUE(write(*c, "a1 STARTTLS\r\n"));
    EXPECT_EQ(read_line(*c), "a1 OK begin TLS");
    auto upgraded = runtime_.block_on((*c)->start_tls());
    ASSERT_TRUE(upgraded) << upgraded.error().message;
    EXPECT_TRUE((*c)->is_tls());
    ASSERT_TRUE(write(*c, "a2 NOOP\r\n"));
    EXPECT_EQ(read_line(*c), "a2 OK over tls");
    EXPECT_EQ(runtime_.block_on((*c)->start_tls()),
              std::unexpected(TlsError::handshake("localhost", "the connection is already secure")));
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(server.transcript(), (Transcript{"S: * OK ready", "C: a1 STARTTLS", "S: a1 OK begin TLS",
                                               "S: <injected> * 1 EXISTS", "S: <injected> a2 OK injected",
                                               "-- tls", "C: a2 NOOP", "S: a2 OK over tls", "-- end"}));
}

TEST_F(ConnectionAgainstFakeServer, StartTlsChecksTheCertificate) {
    const struct {
        const char* name;
        testing::TestCertificate certificate;
        TlsError want;
    } cases[] = {
        {"self_signed", TestCa::self_signed({"localhost"}, {}),
         TlsError::untrusted_certificate("localhost", "self-signed certificate")},
        {"wrong_host", TestCa::instance().issue({"smtp.other.test"}, {}), TlsError::wrong_host("localhost")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server({.certificate = c.certificate,
                               .script = {step::Send{"220 ready\r\n"}, step::StartTls{"220 go ahead\r\n"}}});
        auto conn = connect(options_for(server));
        ASSERT_TRUE(conn) << conn.error().message;
        EXPECT_EQ(read_line(*conn), "220 ready");
        EXPECT_EQ(read_line(*conn), "220 go ahead");
        EXPECT_EQ(runtime_.block_on((*conn)->start_tls()), std::unexpected(c.want));
        EXPECT_FALSE((*conn)->is_tls());
    }
}

TEST_F(ConnectionAgainstFakeServer, LineLengthBound) {
    FakeLineServer server({.script = {step::Send{"0123456789abcdef\r\n"}, step::Flood{100}}});
    ConnectOptions options = options_for(server);
    options.max_line = 16;
    auto c = connect(options);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(read_line(*c), "0123456789abcdef");
    EXPECT_EQ(read_line(*c), std::unexpected(TlsError::line_too_long("localhost", 16)));
    EXPECT_EQ(TlsError::line_too_long("localhost", 16).message,
              "The server localhost sent a line longer than 16 bytes.");
}

// Time passes only when the test moves the manual clock, so nothing here depends on real durations.
TEST_F(ConnectionAgainstFakeServer, SilenceTimesOut) {
    const struct {
        const char* name;
        Security security;
        bool server_tls;
        bool read_greeting;  // connect succeeds and the read after the greeting times out
    } cases[] = {
        {"read", Security::plain, false, true},
        {"read_over_tls", Security::implicit_tls, true, true},
        {"implicit_tls_handshake", Security::implicit_tls, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<testing::LineStep> script;
        if (c.read_greeting) script.push_back(step::Send{"* OK\r\n"});
        script.push_back(step::Silence{});
        FakeLineServer server({.implicit_tls = c.server_tls, .script = script});
        auto clock = std::make_shared<rt::ManualClock>();
        ConnectOptions options = options_for(server, c.security);
        options.clock = clock;
        options.connect_timeout = 10s;
        options.io_timeout = 60s;
        std::expected<std::string, TlsError> outcome;
        if (c.read_greeting) {
            auto conn = connect(options);
            ASSERT_TRUE(conn) << conn.error().message;
            EXPECT_EQ(read_line(*conn), "* OK");
            auto pending = asio::co_spawn(runtime_.executor(), (*conn)->read_line(), asio::use_future);
            clock->wait_for_sleepers(1);
            clock->advance(59s);
            EXPECT_EQ(clock->sleepers(), 1u);
            clock->advance(1s);
            outcome = pending.get();
        } else {
            auto pending =
                asio::co_spawn(runtime_.executor(), Connection::connect(options), asio::use_future);
            clock->wait_for_sleepers(1);
            clock->advance(10s);
            auto conn = pending.get();
            outcome =
                conn ? std::expected<std::string, TlsError>("connected") : std::unexpected(conn.error());
        }
        EXPECT_EQ(outcome, std::unexpected(TlsError::timed_out("localhost")));
        EXPECT_EQ(outcome.error().message, "The server localhost did not answer in time.");
    }
}

TEST_F(ConnectionAgainstFakeServer, ClosedAndRefused) {
    {
        FakeLineServer server({.script = {step::Send{"* BYE\r\n"}, step::Close{}}});
        auto c = connect(options_for(server));
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_EQ(read_line(*c), "* BYE");
        const auto closed = read_line(*c);
        EXPECT_EQ(closed, std::unexpected(TlsError::closed("localhost")));
        EXPECT_EQ(closed.error().message, "The server localhost closed the connection.");
    }
    std::uint16_t unused_port = 0;
    {
        // A port that was just free: nothing listens on it once the acceptor is gone.
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        unused_port = acceptor.local_endpoint().port();
    }
    ConnectOptions options{.host = "localhost", .port = unused_port, .connect_address = "127.0.0.1"};
    const auto refused = connect(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TlsErrorKind::connect);
    EXPECT_EQ(refused.error().message, "Could not connect to localhost on port " +
                                           std::to_string(unused_port) + ": Connection refused.");
}

TEST_F(ConnectionAgainstFakeServer, TrustAnchorsMustBeReadable) {
    const std::string ca = TestCa::instance().certificate_pem();
    const struct {
        const char* name;
        std::string pem;
        std::string want;
    } cases[] = {
        {"no_certificate", "not a certificate",
         "The trusted certificates could not be read: no certificate in the PEM text."},
        {"damaged_second_block", ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "The trusted certificates could not be read: a PEM block is damaged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectOptions options{.host = "localhost", .port = 1, .trust_anchors = TrustAnchors::only(c.pem)};
        const auto result = connect(options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (TlsError{.kind = TlsErrorKind::trust_anchors, .message = c.want}));
    }
}

}  // namespace
}  // namespace quorvane::tls
