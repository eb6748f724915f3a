// Sessions and the provider against a scripted line server on loopback (tests/support), for what no
// real server does on request: greetings without capabilities, BYE in the middle of a command,
// literals arriving a byte at a time, silence, STARTTLS refused, plaintext injected after the
// STARTTLS go-ahead, and certificates that are self-signed or expired.

#include "quorvane/imap/provider.hpp"
#include "quorvane/imap/session.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace quorvane::imap::session_fake_server_test {
namespace {

using contracts::ProviderError;
using testing::FakeLineServer;
using testing::FakeLineServerOptions;
using testing::LineStep;
using testing::TestCa;
namespace step = testing::line_step;

tls::Reach test_transport(std::shared_ptr<rt::Clock> clock = rt::default_clock()) {
    return tls::Reach{.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem()),
                      .clock = std::move(clock)};
}

ConnectionSettings settings_for(const FakeLineServer& server, mailconn::connection::Security security,
                                std::string password = "secret") {
    return ConnectionSettings{.username = contracts::SecretString("alice"),
                              .password = contracts::SecretString(password),
                              .incoming = {"localhost", server.port(), security},
                              .outgoing = {"localhost", 1, mailconn::connection::Security::ImplicitTls}};
}

bool transcript_has(const FakeLineServer& server, const std::string& line) {
    const auto t = server.transcript();
    return std::find(t.begin(), t.end(), line) != t.end();
}

bool transcript_has_prefix(const FakeLineServer& server, const std::string& prefix) {
    const auto t = server.transcript();
    return std::any_of(t.begin(), t.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

class SessionFakeServer : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};

    std::expected<ImapSession, ProviderError> open(const ConnectionSettings& s,
                                                   tls::Reach t = test_transport()) {
        return runtime_.block_on(open_session(s, std::move(t)));
    }
};

const std::vector<LineStep> greeting_and_login = {
    step::Send{"* OK ready\r\n"},
    step::Expect{"A1 LOGIN \"alice\" \"secret\""},
    step::Send{"A1 OK logged in\r\n"},
};

TEST_F(SessionFakeServer, GreetingWithoutCapabilitiesThenCapabilityCommand) {
    auto script = greeting_and_login;
    script.push_back(step::Expect{"A2 CAPABILITY"});
    script.push_back(step::Send{"* CAPABILITY IMAP4rev1 UIDPLUS MOVE\r\nA2 OK done\r\n"});
    script.push_back(step::Expect{"A3 LOGOUT"});
    script.push_back(step::Send{"* BYE bye\r\nA3 OK done\r\n"});
    FakeLineServer server({.script = script});
    auto provider = ImapProvider::create(*contracts::LocalId::from_row_id(1), test_transport());
    contracts::AccountSettings account{.kind = contracts::AccountKind::Imap,
                                       .email = "alice@example.test",
                                       .display_name = "Alice",
                                       .sync_window = contracts::SyncWindow::All{}};
    account.endpoints = {{"imap_url", "imap://localhost:" + std::to_string(server.port())},
                         {"smtp_url", "smtps://localhost:465"},
                         {"allow_unencrypted", "true"}};
    auto info = runtime_.block_on(
        provider->connect(account, contracts::Credentials::Password{contracts::SecretString("alice"),
                                                                    contracts::SecretString("secret")}));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->capabilities.move_within_account);
    ASSERT_EQ(info->identities.size(), 1u);
    EXPECT_EQ(info->identities[0].email, "alice@example.test");
    auto stored = runtime_.block_on(provider->connection_settings());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->incoming.port, server.port());
}

// The server reads the sign-in and both commands behind it before it answers anything: written
// one at a time, the client would wait for the sign-in's answer and the script would never go on.
TEST_F(SessionFakeServer, CommandsWrittenBehindTheSignInAreAnsweredInOrder) {
    protocol::Command examine("EXAMINE");
    examine.string("INBOX");
    protocol::Command fetch("UID FETCH");
    fetch.raw("7").raw("(UID BODY.PEEK[])");
    const struct {
        const char* name;
        std::string login_answer;
        bool signed_in;
    } cases[] = {
        {"signed in", "A1 OK logged in\r\n", true},
        {"refused", "A1 NO [AUTHENTICATIONFAILED] wrong\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server(
            {.script = {
                 step::Send{"* OK ready\r\n"},
                 step::Expect{"A1 LOGIN \"alice\" \"secret\""},
                 step::Expect{"A2 EXAMINE \"INBOX\""},
                 step::Expect{"A3 UID FETCH 7 (UID BODY.PEEK[])"},
                 step::Send{c.login_answer},
                 step::Send{c.signed_in ? "* OK [UIDVALIDITY 9] ok\r\nA2 OK opened\r\n"
                                        : "A2 BAD not signed in\r\n"},
                 step::Send{c.signed_in ? "* 1 FETCH (UID 7 BODY[] {2}\r\nhi)\r\nA3 OK done\r\n"
                                        : "A3 BAD not signed in\r\n"},
             }});
        auto session = runtime_.block_on(open_session(
            settings_for(server, mailconn::connection::Security::Plain), test_transport(), {examine, fetch}));
        if (!c.signed_in) {
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error(), ProviderError::auth(contracts::AuthKind::SignInRequired));
            continue;
        }
        ASSERT_TRUE(session) << session.error().message();
        // A command other than the next one written ahead is refused, and ends the conversation.
        auto out_of_order = runtime_.block_on(session->client().run(fetch, std::chrono::seconds(5)));
        ASSERT_FALSE(out_of_order);
        EXPECT_EQ(out_of_order.error().failure, protocol::Failure::protocol);
        EXPECT_FALSE(session->client().usable());
    }
}

TEST_F(SessionFakeServer, CommandsWrittenAheadAreRunInOrder) {
    protocol::Command examine("EXAMINE");
    examine.string("INBOX");
    protocol::Command fetch("UID FETCH");
    fetch.raw("7").raw("(UID BODY.PEEK[])");
    FakeLineServer server({.script = {
                               step::Send{"* OK ready\r\n"},
                               step::Expect{"A1 LOGIN \"alice\" \"secret\""},
                               step::Expect{"A2 EXAMINE \"INBOX\""},
                               step::Expect{"A3 UID FETCH 7 (UID BODY.PEEK[])"},
                               step::Send{"A1 OK in\r\n* OK [UIDVALIDITY 9] ok\r\nA2 OK opened\r\n"},
                               step::Send{"* 1 FETCH (UID 7 BODY[] {2}\r\nhi)\r\nA3 OK done\r\n"},
                               step::Expect{"A4 NOOP"},
                               step::Send{"A4 OK\r\n"},
                           }});
    auto session = runtime_.block_on(open_session(settings_for(server, mailconn::connection::Security::Plain),
                                                  test_transport(), {examine, fetch}));
    ASSERT_TRUE(session) << session.error().message();
    auto opened = runtime_.block_on(session->run(examine, std::chrono::seconds(5)));
    ASSERT_TRUE(opened) << opened.error().message();
    auto fetched = runtime_.block_on(session->run(fetch, std::chrono::seconds(5)));
    ASSERT_TRUE(fetched) << fetched.error().message();
    ASSERT_EQ(fetched->untagged.size(), 1u);
    EXPECT_EQ(std::get<protocol::data::Fetch>(fetched->untagged[0]).find("BODY[]")->value.text, "hi");
    auto noop = runtime_.block_on(session->run(protocol::Command("NOOP"), std::chrono::seconds(5)));
    EXPECT_TRUE(noop) << noop.error().message();
}

// A password that must go as a literal waits for the server's go-ahead: nothing is written ahead,
// and each command goes out when it is run.
TEST_F(SessionFakeServer, ASignInWithALiteralIsNotWrittenAhead) {
    protocol::Command examine("EXAMINE");
    examine.string("INBOX");
    FakeLineServer server({.script = {
                               step::Send{"* OK ready\r\n"},
                               step::Expect{"A1 LOGIN \"alice\" {7}"},
                               step::Send{"+ go ahead\r\n"},
                               step::Expect{"s\xc3\xa9"
                                            "cr\xc3\xa9"},
                               step::Send{"A1 OK in\r\n"},
                               step::Expect{"A2 EXAMINE \"INBOX\""},
                               step::Send{"* OK [UIDVALIDITY 9] ok\r\nA2 OK opened\r\n"},
                           }});
    auto session = runtime_.block_on(open_session(settings_for(server, mailconn::connection::Security::Plain,
                                                               "s\xc3\xa9"
                                                               "cr\xc3\xa9"),
                                                  test_transport(), {examine}));
    ASSERT_TRUE(session) << session.error().message();
    auto opened = runtime_.block_on(session->run(examine, std::chrono::seconds(5)));
    EXPECT_TRUE(opened) << opened.error().message();
}

TEST_F(SessionFakeServer, ByeInTheMiddleOfACommand) {
    auto script = greeting_and_login;
    script.push_back(step::Expect{"A2 CAPABILITY"});
    script.push_back(step::Send{"* BYE server shutting down\r\n"});
    script.push_back(step::Close{});
    FakeLineServer server({.script = script});
    auto session = open(settings_for(server, mailconn::connection::Security::Plain));
    ASSERT_TRUE(session) << session.error().message();
    auto answer =
        runtime_.block_on(session->client().run(protocol::Command("CAPABILITY"), std::chrono::seconds(5)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().failure, protocol::Failure::bye);
    EXPECT_FALSE(session->client().usable());
    // Through the session every failure reads the same, whatever the server said.
    auto again = runtime_.block_on(session->run(protocol::Command("NOOP"), std::chrono::seconds(5)));
    EXPECT_EQ(again.error(), operation_failed());
}

TEST_F(SessionFakeServer, LiteralsArrivingOneByteAtATime) {
    const std::string response =
        "* 1 FETCH (UID 7 BODY[] {12}\r\nHello\r\nWorld FLAGS (\\Seen))\r\n* 2 FETCH (UID 8 BODY[] "
        "{0}\r\n)\r\n"
        "A2 OK done\r\n";
    auto script = greeting_and_login;
    script.push_back(step::Expect{"A2 UID FETCH 1:* (UID BODY.PEEK[] FLAGS)"});
    for (const char c : response)
        script.push_back(step::Send{std::string(1, c)});
    FakeLineServer server({.script = script});
    auto session = open(settings_for(server, mailconn::connection::Security::Plain));
    ASSERT_TRUE(session) << session.error().message();
    protocol::Command fetch("UID FETCH");
    fetch.raw("1:*").raw("(UID BODY.PEEK[] FLAGS)");
    auto answer = runtime_.block_on(session->run(std::move(fetch), std::chrono::seconds(10)));
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(answer->untagged.size(), 2u);
    const auto& first = std::get<protocol::data::Fetch>(answer->untagged[0]);
    EXPECT_EQ(first.find("BODY[]")->value.text, "Hello\r\nWorld");
    EXPECT_EQ(first.find("FLAGS")->value.items.at(0).text, "\\Seen");
    EXPECT_EQ(std::get<protocol::data::Fetch>(answer->untagged[1]).find("BODY[]")->value.text, "");
}

TEST_F(SessionFakeServer, LiteralAboveTheBoundFailsTheCommand) {
    auto script = greeting_and_login;
    script.push_back(step::Expect{"A2 UID FETCH 1 (BODY.PEEK[])"});
    script.push_back(step::Send{"* 1 FETCH (BODY[] {104857601}\r\n"});
    script.push_back(step::Silence{});
    FakeLineServer server({.script = script});
    auto session = open(settings_for(server, mailconn::connection::Security::Plain));
    ASSERT_TRUE(session);
    protocol::Command fetch("UID FETCH");
    fetch.raw("1").raw("(BODY.PEEK[])");
    auto raw = runtime_.block_on(session->client().run(std::move(fetch), std::chrono::seconds(10)));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().failure, protocol::Failure::protocol);
    EXPECT_EQ(raw.error().read->kind, protocol::ReadErrorKind::literal_too_large);
}

TEST_F(SessionFakeServer, ServerThatStopsAnsweringTimesOutTheSignIn) {
    FakeLineServer server({.script = {step::Send{"* OK ready\r\n"}, step::Silence{}}});
    auto clock = std::make_shared<rt::ManualClock>();
    auto pending = std::async(std::launch::async, [&] {
        return runtime_.block_on(
            open_session(settings_for(server, mailconn::connection::Security::Plain), test_transport(clock)));
    });
    // The sign-in's deadline and the read inside it are asleep once LOGIN waits for its answer.
    clock->wait_for_sleepers(2);
    clock->advance(login_limit);
    auto session = pending.get();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), ProviderError::network("IMAP sign-in timed out"));
}

TEST_F(SessionFakeServer, SignInOutcomes) {
    const struct {
        const char* name;
        std::string password;
        std::vector<LineStep> script;
        ProviderError want;
    } cases[] = {
        {"rejected",
         "secret",
         {step::Send{"* OK ready\r\n"}, step::Expect{"", true},
          step::Send{"A1 NO [AUTHENTICATIONFAILED] no\r\n"}},
         ProviderError::auth(contracts::AuthKind::SignInRequired)},
        {"bad",
         "secret",
         {step::Send{"* OK ready\r\n"}, step::Expect{"", true}, step::Send{"A1 BAD what\r\n"}},
         ProviderError::network("IMAP sign-in could not be completed. Check server and network settings.")},
        {"closed",
         "secret",
         {step::Send{"* OK ready\r\n"}, step::Expect{"", true}, step::Close{}},
         ProviderError::network("IMAP sign-in could not be completed. Check server and network settings.")},
        {"line_feed_in_password",
         "sec\nret",
         {step::Send{"* OK ready\r\n"}, step::Silence{}},
         ProviderError::network("IMAP sign-in could not be completed. Check server and network settings.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server({.script = c.script});
        auto session = open(settings_for(server, mailconn::connection::Security::Plain, c.password));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), c.want) << session.error().message();
        ASSERT_TRUE(server.wait_for_connections(1));
        // The password never reaches a server that cannot be sent it whole.
        if (std::string(c.name) == "line_feed_in_password") {
            EXPECT_FALSE(transcript_has_prefix(server, "C: A1 LOGIN"));
        }
    }
}

TEST_F(SessionFakeServer, PasswordQuotedOrSentAsLiteral) {
    {
        FakeLineServer server(
            {.script = {step::Send{"* OK ready\r\n"}, step::Expect{R"(A1 LOGIN "alice" "a\"b\\c")"},
                        step::Send{"A1 OK yes\r\n"}}});
        EXPECT_TRUE(open(settings_for(server, mailconn::connection::Security::Plain, "a\"b\\c")));
    }
    {
        // 8-bit text goes as a synchronising literal: nothing of it before the go-ahead.
        FakeLineServer server(
            {.script = {step::Send{"* OK ready\r\n"}, step::Expect{"A1 LOGIN \"alice\" {6}"},
                        step::Send{"+ go on\r\n"}, step::Expect{"Grüß"}, step::Send{"A1 OK yes\r\n"}}});
        auto session = open(settings_for(server, mailconn::connection::Security::Plain, "Grüß"));
        EXPECT_TRUE(session) << session.error().message();
    }
}

TEST_F(SessionFakeServer, StartTlsRefusedNeverFallsBackToPlaintext) {
    FakeLineServer server({.script = {step::Send{"* OK ready\r\n"}, step::Expect{"A1 STARTTLS"},
                                      step::Send{"A1 BAD not supported\r\n"}, step::Silence{}}});
    auto session = open(settings_for(server, mailconn::connection::Security::StartTls));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), ProviderError::network("IMAP STARTTLS is unavailable"));
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_FALSE(transcript_has_prefix(server, "C: A2"));
}

TEST_F(SessionFakeServer, PlaintextInjectedAfterStartTlsIsNeverRead) {
    // Were the injected lines read, "A1 OK" would complete the LOGIN the client sends as A1 after
    // the handshake; the real answer over TLS refuses it.
    FakeLineServer server(
        {.script = {step::Send{"* OK ready\r\n"}, step::Expect{"A1 STARTTLS"},
                    step::StartTls{"A1 OK begin TLS\r\n", "* OK injected\r\nA1 OK LOGIN accepted\r\n"},
                    step::Expect{"A1 LOGIN \"alice\" \"secret\""},
                    step::Send{"A1 NO [AUTHENTICATIONFAILED] refused\r\n"}}});
    auto session = open(settings_for(server, mailconn::connection::Security::StartTls));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), ProviderError::auth(contracts::AuthKind::SignInRequired));
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_TRUE(transcript_has(server, "-- tls"));
}

TEST_F(SessionFakeServer, CertificatesRefused) {
    const std::string tls_text = "Check the server hostname and certificate. Encryption was not disabled.";
    const struct {
        const char* name;
        testing::TestCertificate certificate;
    } cases[] = {
        {"self_signed", TestCa::self_signed({"localhost"}, {"127.0.0.1"})},
        {"expired", TestCa::instance().issue_expired({"localhost"}, {"127.0.0.1"})},
        {"other_host", TestCa::instance().issue({"imap.other.test"}, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server(
            {.implicit_tls = true, .certificate = c.certificate, .script = {step::Send{"* OK\r\n"}}});
        auto session = open(settings_for(server, mailconn::connection::Security::ImplicitTls));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), ProviderError::tls(tls_text)) << session.error().message();
    }
}

TEST_F(SessionFakeServer, HandshakeFailures) {
    {
        FakeLineServer server({.script = {step::Close{}}});
        auto session = open(settings_for(server, mailconn::connection::Security::ImplicitTls));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), ProviderError::network("Mail TLS negotiation failed"));
    }
    {
        FakeLineServer server({.script = {step::Silence{}}});
        auto clock = std::make_shared<rt::ManualClock>();
        auto pending = std::async(std::launch::async, [&] {
            return runtime_.block_on(open_session(
                settings_for(server, mailconn::connection::Security::ImplicitTls), test_transport(clock)));
        });
        clock->wait_for_sleepers(2);
        clock->advance(mailconn::connection::tls_handshake_limit);
        auto session = pending.get();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), ProviderError::network("Mail TLS negotiation timed out"));
    }
}

TEST_F(SessionFakeServer, InvalidTlsHostNameSendsNothing) {
    FakeLineServer server({.script = {step::Silence{}}});
    ConnectionSettings s = settings_for(server, mailconn::connection::Security::ImplicitTls);
    s.incoming.host = "bad_host!";
    auto t = test_transport();
    t.host_overrides = {
        {.host = "bad_host!", .port = server.port(), .address = "127.0.0.1", .to_port = server.port()}};
    auto session = open(s, t);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), ProviderError::invalid("Invalid mail TLS hostname"));
}

}  // namespace
}  // namespace quorvane::imap::session_fake_server_test
