// The connection against real mail servers on loopback, started by tests/peers/dovecot.sh (IMAP, POP3)
// and tests/peers/smtp.sh (Postfix). Each peer writes peer.env and its own CA into its state
// directory, found through QUORVANE_PEER_DOVECOT and QUORVANE_PEER_SMTP; run through CTest.

#include "quorvane/tls/connection.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/text/base64.hpp>

#include "quorvane/testing/peer_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::tls {
namespace {

using Lines = std::vector<std::string>;

using Peer = quorvane::testing::PeerEnv;
using quorvane::testing::load_peer_env;

// Matches whole lines, so for SMTP the hyphen of a continuation line is part of what is looked
// for.
bool contains(const Lines& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Holds one connection at a time and wraps its coroutines in blocking calls, so that a test reads
// as a dialogue of send() and line(). The runtime is declared before the connection, so the
// fixture lets go of the connection first when it is destroyed.
class MailServers : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};
    std::shared_ptr<Connection> c_;

    // The host is the name the certificate is checked against, while connect_address fixes where
    // the connection goes. That lets a test change the host and still reach the local peer. Only
    // the peer's own CA is trusted.
    ConnectOptions options(const Peer& peer, const std::string& port_key, Security security) {
        return ConnectOptions{.host = "localhost",
                              .port = peer.port(port_key),
                              .security = security,
                              .trust_anchors = TrustAnchors::only(peer.ca_pem),
                              .connect_address = "127.0.0.1"};
    }
    // A failed ASSERT leaves only this helper, not the test. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, as going on would use a null connection or the one from the
    // previous case.
    void connect(ConnectOptions o) {
        auto c = runtime_.block_on(Connection::connect(o));
        ASSERT_TRUE(c) << c.error().message;
        c_ = *c;
    }
    // ASSERT cannot be used in a function that returns a value, so a failed read is recorded and
    // "<error>" returned, a text that the reading loops below stop on.
    std::string line() {
        auto l = runtime_.block_on(c_->read_line());
        EXPECT_TRUE(l) << l.error().message;
        return l ? *l : std::string("<error>");
    }
    // Adds the CRLF itself, so commands are passed without a line end.
    void send(std::string command) {
        auto w = runtime_.block_on(c_->write_all(command + "\r\n"));
        ASSERT_TRUE(w) << w.error().message;
    }
    // Lines up to and including the first that starts with `last`.
    Lines until(const std::string& last) {
        // For IMAP, `last` is the command's tag: untagged "* ..." lines are collected until the
        // tagged result, which is then back().
        Lines lines;
        do {
            lines.push_back(line());
        } while (!lines.back().starts_with(last) && lines.back() != "<error>");
        return lines;
    }
    // An SMTP reply: continuation lines ("250-...") up to the final one ("250 ...").
    Lines smtp_reply() {
        // Reads at least one line, so callers may use element 0. The size check guards the index
        // on short lines, and "<error>" ends the loop because its fourth character is 'r'.
        Lines lines;
        do {
            lines.push_back(line());
        } while (lines.back().size() > 3 && lines.back()[3] == '-');
        return lines;
    }
    // Call this only after the server's positive answer to STARTTLS or STLS has been read, since
    // the next bytes on the wire belong to the handshake.
    void start_tls() {
        auto up = runtime_.block_on(c_->start_tls());
        ASSERT_TRUE(up) << up.error().message;
        ASSERT_TRUE(c_->is_tls());
    }
};

TEST_F(MailServers, DovecotImap) {
    const auto peer = load_peer_env("QUORVANE_PEER_DOVECOT");
    if (!peer) GTEST_SKIP() << "QUORVANE_PEER_DOVECOT is not set: run this test through ctest";
    const struct {
        const char* name;
        const char* port;
        Security security;
    } cases[] = {
        {"starttls", "imap_port", Security::plain},
        {"implicit_tls", "imaps_port", Security::implicit_tls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect(options(*peer, c.port, c.security)));
        const std::string greeting = line();
        EXPECT_TRUE(greeting.starts_with("* OK ")) << greeting;
        // The plain case has to upgrade before LOGIN, so that the password travels encrypted; from
        // there on both cases run the same commands.
        if (c.security == Security::plain) {
            EXPECT_NE(greeting.find(" STARTTLS"), std::string::npos) << greeting;
            send("a1 STARTTLS");
            EXPECT_TRUE(line().starts_with("a1 OK ")) << "STARTTLS refused";
            ASSERT_NO_FATAL_FAILURE(start_tls());
        }
        send("a2 LOGIN alice " + peer->values.at("password"));
        EXPECT_TRUE(until("a2 ").back().starts_with("a2 OK ")) << "login refused";
        send("a3 SELECT INBOX");
        const Lines selected = until("a3 ");
        // Relies on the peer's INBOX holding exactly three messages, as does the STAT check in the
        // POP3 test.
        EXPECT_TRUE(contains(selected, "* 3 EXISTS"));
        send("a4 LIST \"\" \"*\"");
        const Lines folders = until("a4 ");
        EXPECT_TRUE(contains(folders, "* LIST (\\HasNoChildren) \".\" Archive"));
        EXPECT_TRUE(contains(folders, "* LIST (\\HasNoChildren) \".\" INBOX"));
        send("a5 LOGOUT");
        EXPECT_TRUE(until("a5 ").back().starts_with("a5 OK "));
    }
}

// POP3 replies here are single lines, so line() is enough. The plain case upgrades with STLS
// before it sends the password.
TEST_F(MailServers, DovecotPop3) {
    const auto peer = load_peer_env("QUORVANE_PEER_DOVECOT");
    if (!peer) GTEST_SKIP() << "QUORVANE_PEER_DOVECOT is not set: run this test through ctest";
    const struct {
        const char* name;
        const char* port;
        Security security;
    } cases[] = {
        {"stls", "pop3_port", Security::plain},
        {"implicit_tls", "pop3s_port", Security::implicit_tls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect(options(*peer, c.port, c.security)));
        EXPECT_TRUE(line().starts_with("+OK"));
        if (c.security == Security::plain) {
            send("STLS");
            EXPECT_TRUE(line().starts_with("+OK"));
            ASSERT_NO_FATAL_FAILURE(start_tls());
        }
        send("USER alice");
        EXPECT_TRUE(line().starts_with("+OK"));
        send("PASS " + peer->values.at("password"));
        EXPECT_EQ(line(), "+OK Logged in.");
        send("STAT");
        EXPECT_TRUE(line().starts_with("+OK 3 "));
        send("QUIT");
        EXPECT_TRUE(line().starts_with("+OK"));
    }
}

// Each case spoils one condition of an otherwise working connection: the name asked for, or the
// set of trusted CAs. The fixture's connect() is not used, because it treats a refusal as a test
// failure.
TEST_F(MailServers, DovecotCertificateChecks) {
    const auto peer = load_peer_env("QUORVANE_PEER_DOVECOT");
    if (!peer) GTEST_SKIP() << "QUORVANE_PEER_DOVECOT is not set: run this test through ctest";
    const struct {
        const char* name;
        std::string host;
        bool system_store;
        TlsError want;
    } cases[] = {
        {"wrong_host", "imap.wrong.test", false, TlsError::wrong_host("imap.wrong.test")},
        {"peer_ca_not_in_system_store", "localhost", true,
         TlsError::untrusted_certificate("localhost", "unable to get local issuer certificate")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectOptions o = options(*peer, "imaps_port", Security::implicit_tls);
        // Only the name changes; connect_address still leads to the peer, so the failure comes
        // from the certificate and not from a look-up.
        o.host = c.host;
        if (c.system_store) o.trust_anchors = TrustAnchors::system();
        const auto result = runtime_.block_on(Connection::connect(o));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
    }
}

TEST_F(MailServers, PostfixSubmission) {
    const auto peer = load_peer_env("QUORVANE_PEER_SMTP");
    if (!peer) GTEST_SKIP() << "QUORVANE_PEER_SMTP is not set: run this test through ctest";
    // AUTH PLAIN carries an empty authorization identity, the user and the password, separated by
    // NUL bytes. The explicit length is needed because a string built from the literal alone would
    // end at the first NUL: 1 + 5 + 1 = 7 here, and 5 more for "wrong" makes 12 below.
    const std::string good = text::base64_encode(std::string("\0alice\0", 7) + peer->values.at("password"),
                                                 text::Base64Alphabet::standard, text::Base64Padding::with);
    const std::string bad = text::base64_encode(std::string("\0alice\0wrong", 12),
                                                text::Base64Alphabet::standard, text::Base64Padding::with);
    const struct {
        const char* name;
        const char* port;
        Security security;
        std::string credentials;
        bool accepted;
    } cases[] = {
        {"starttls", "submission_port", Security::plain, good, true},
        {"implicit_tls", "smtps_port", Security::implicit_tls, good, true},
        {"wrong_password", "submission_port", Security::plain, bad, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect(options(*peer, c.port, c.security)));
        EXPECT_EQ(smtp_reply(), (Lines{"220 mail.peer.test ESMTP"}));
        if (c.security == Security::plain) {
            send("EHLO client.test");
            const Lines before = smtp_reply();
            EXPECT_TRUE(contains(before, "250-STARTTLS"));
            // AUTH only once the channel is secure (smtpd_tls_auth_only).
            EXPECT_FALSE(contains(before, "250-AUTH PLAIN LOGIN"));
            send("STARTTLS");
            EXPECT_EQ(smtp_reply(), (Lines{"220 2.0.0 Ready to start TLS"}));
            ASSERT_NO_FATAL_FAILURE(start_tls());
        }
        // EHLO is sent again after the upgrade because the earlier answer no longer holds: AUTH is
        // now offered and STARTTLS is gone. With implicit TLS this is the first EHLO.
        send("EHLO client.test");
        const Lines after = smtp_reply();
        EXPECT_TRUE(contains(after, "250-AUTH PLAIN LOGIN"));
        EXPECT_FALSE(contains(after, "250-STARTTLS"));
        send("AUTH PLAIN " + c.credentials);
        const Lines auth = smtp_reply();
        ASSERT_EQ(auth.size(), 1u);
        if (!c.accepted) {
            EXPECT_TRUE(auth[0].starts_with("535 5.7.8 ")) << auth[0];
            // A refused login ends the case here, without sending mail or QUIT.
            continue;
        }
        EXPECT_EQ(auth[0], "235 2.7.0 Authentication successful");
        send("MAIL FROM:<alice@localhost>");
        EXPECT_EQ(smtp_reply(), (Lines{"250 2.1.0 Ok"}));
        send("RCPT TO:<someone@example.test>");
        EXPECT_EQ(smtp_reply(), (Lines{"250 2.1.5 Ok"}));
        send("DATA");
        // The space after 354 marks the final line of the reply, so the server is now ready for
        // the message.
        EXPECT_EQ(smtp_reply()[0].substr(0, 4), "354 ");
        // The blank line separates header from body. The last dot becomes a line of its own
        // through the CRLF that send() adds, and that ends the message.
        send("Subject: peer test\r\n\r\nHello over TLS.\r\n.");
        // Only the start is compared, because the queue id that follows differs for each message.
        EXPECT_TRUE(smtp_reply()[0].starts_with("250 2.0.0 Ok: queued as "));
        send("QUIT");
        EXPECT_EQ(smtp_reply(), (Lines{"221 2.0.0 Bye"}));
    }
}

}  // namespace
}  // namespace quorvane::tls
