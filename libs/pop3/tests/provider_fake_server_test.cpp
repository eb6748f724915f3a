// The POP3 session and provider against the scripted line-protocol fake of tests/support (written
// from RFC 1939 and RFC 2595, on loopback with a certificate of the test CA): the answers a real
// server will not give on demand.

#include "quorvane/pop3/provider.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace quorvane::pop3::provider_fake_server_test {
namespace {

using namespace std::chrono_literals;
using contracts::ProviderError;
using testing::FakeLineServer;
using testing::LineStep;
using testing::TestCa;
namespace step = testing::line_step;

const contracts::LocalId account = *contracts::LocalId::from_row_id(3);

std::string text_of(const ProviderError& e) {
    return fmt::format("{}", e);
}

tls::Reach transport(std::shared_ptr<rt::Clock> clock = rt::default_clock()) {
    return tls::Reach{.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem()),
                      .clock = std::move(clock)};
}

contracts::AccountSettings settings_for(std::string pop3_url) {
    return contracts::AccountSettings{.kind = contracts::AccountKind::Pop3,
                                      .sync_window = contracts::SyncWindow::All{},
                                      .endpoints = {{"pop3_url", std::move(pop3_url)},
                                                    {"smtp_url", "smtps://localhost:465"},
                                                    {"allow_unencrypted", "true"}}};
}

contracts::Credentials password(std::string user = "u", std::string pass = "p") {
    return contracts::Credentials::Password{contracts::SecretString(user), contracts::SecretString(pass)};
}

std::vector<LineStep> greeting_and_login() {
    return {step::Send{"+OK ready\r\n"}, step::Expect{"USER u"}, step::Send{"+OK\r\n"},
            step::Expect{"PASS p"}, step::Send{"+OK signed in\r\n"}};
}

std::vector<LineStep> script(std::vector<LineStep> tail) {
    auto steps = greeting_and_login();
    steps.insert(steps.end(), tail.begin(), tail.end());
    return steps;
}

// Two messages: UIDs "b" (number 1) and "a" (number 2).
std::vector<LineStep> listings() {
    return {step::Expect{"UIDL"}, step::Send{"+OK\r\n1 b\r\n2 a\r\n.\r\n"}, step::Expect{"LIST"},
            step::Send{"+OK 2 messages\r\n1 20\r\n2 26\r\n.\r\n"}};
}

class Pop3AgainstFakeServer : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};

    std::shared_ptr<Pop3Provider> provider(std::shared_ptr<rt::Clock> clock = rt::default_clock()) {
        return Pop3Provider::create(account, transport(std::move(clock)));
    }

    // A provider connected to `server` over plain POP3 (the connect script runs first).
    std::shared_ptr<Pop3Provider> connected(const FakeLineServer& server,
                                            std::shared_ptr<rt::Clock> clock = rt::default_clock()) {
        auto p = provider(std::move(clock));
        auto info = runtime_.block_on(
            p->connect(settings_for(fmt::format("pop3://localhost:{}", server.port())), password()));
        EXPECT_TRUE(info) << text_of(info.error());
        return p;
    }

    Result<Pop3Stream> open(const FakeLineServer& server, mailconn::connection::Security security,
                            contracts::Credentials c) {
        ConnectionSettings s{.incoming = {.host = "localhost", .port = server.port(), .security = security},
                             .outgoing = {.host = "localhost", .port = 465},
                             .credentials = std::move(c)};
        return runtime_.block_on(sign_in_deadline(std::move(s), transport()));
    }
};

TEST_F(Pop3AgainstFakeServer, SignInTextsOfTheSession) {
    using mailconn::connection::Security;
    struct Case {
        std::string name;
        std::vector<LineStep> steps;
        contracts::Credentials credentials;
        std::string text;
    };
    const std::vector<Case> cases{
        {"lower-case greeting",
         {step::Send{"+ok hi\r\n"}},
         password(),
         "Invalid data or provider response: Invalid POP3 greeting"},
        {"negative greeting",
         {step::Send{"-ERR busy\r\n"}},
         password(),
         "Invalid data or provider response: Invalid POP3 greeting"},
        {"greeting over 8192 bytes",
         {step::Flood{8193}},
         password(),
         "Message exceeds the limit of 8192 bytes"},
        {"closed in a line",
         {step::Send{"+OK hal"}, step::Close{}},
         password(),
         "Network unavailable: POP3 server closed the connection"},
        {"refused password",
         {step::Send{"+OK\r\n"}, step::Expect{"USER u"}, step::Send{"+OK\r\n"}, step::Expect{"PASS p"},
          step::Send{"-ERR [AUTH] no\r\n"}},
         password(),
         "Sign in required"},
        {"refused user",
         {step::Send{"+OK\r\n"}, step::Expect{"USER u"}, step::Send{"-ERR\r\n"}},
         password(),
         "Sign in required"},
        {"tab in the password",
         {step::Send{"+OK\r\n"}, step::Silence{}},
         password("u", "p\tq"),
         "Invalid data or provider response: Enter a valid POP3 username and password"},
        {"empty user",
         {step::Send{"+OK\r\n"}, step::Silence{}},
         password("", "p"),
         "Invalid data or provider response: Enter a valid POP3 username and password"},
        {"bearer token",
         {step::Send{"+OK\r\n"}, step::Silence{}},
         contracts::Credentials::Bearer{contracts::SecretString("t")},
         "Sign in required"},
        {"odd status line",
         {step::Send{"+OK\r\n"}, step::Expect{"USER u"}, step::Send{"OK\r\n"}},
         password(),
         "Invalid data or provider response: Invalid POP3 response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server({.script = c.steps});
        auto stream = open(server, Security::Plain, c.credentials);
        ASSERT_FALSE(stream);
        EXPECT_EQ(text_of(stream.error()), c.text);
    }
}

TEST_F(Pop3AgainstFakeServer, PlaintextInjectedAfterTheStlsAnswerIsRefused) {
    FakeLineServer server(
        {.script = {step::Send{"+OK\r\n"}, step::Expect{"STLS"},
                    step::StartTls{.reply = "+OK begin TLS\r\n", .inject = "+OK forged\r\n"},
                    step::Expect{"USER u"}}});
    auto stream = open(server, mailconn::connection::Security::StartTls, password());
    ASSERT_FALSE(stream);
    EXPECT_EQ(text_of(stream.error()),
              "Invalid data or provider response: Unexpected POP3 data before TLS upgrade");
    ASSERT_TRUE(server.wait_for_connections(1));
    // The handshake was never attempted and no credential left the client.
    for (const auto& line : server.transcript()) {
        EXPECT_NE(line, "-- tls");
        EXPECT_EQ(line.find("USER"), std::string::npos) << line;
    }
}

TEST_F(Pop3AgainstFakeServer, StlsUpgradesAndARefusedStlsIsNoPlaintextRetry) {
    {
        FakeLineServer server(
            {.script = {step::Send{"+OK\r\n"}, step::Expect{"STLS"}, step::StartTls{.reply = "+OK go\r\n"},
                        step::Expect{"USER u"}, step::Send{"+OK\r\n"}, step::Expect{"PASS p"},
                        step::Send{"+OK\r\n"}}});
        auto stream = open(server, mailconn::connection::Security::StartTls, password());
        ASSERT_TRUE(stream) << text_of(stream.error());
        EXPECT_TRUE(stream->connection()->is_tls());
    }
    {
        FakeLineServer server(
            {.script = {step::Send{"+OK\r\n"}, step::Expect{"STLS"}, step::Send{"-ERR no TLS here\r\n"}}});
        auto stream = open(server, mailconn::connection::Security::StartTls, password());
        ASSERT_FALSE(stream);
        EXPECT_EQ(text_of(stream.error()),
                  "Invalid data or provider response: POP3 server does not support the requested operation");
    }
    {
        // A certificate for another host.
        FakeLineServer server(
            {.certificate = TestCa::instance().issue({"elsewhere.test"}, {}),
             .script = {step::Send{"+OK\r\n"}, step::Expect{"STLS"}, step::StartTls{.reply = "+OK go\r\n"}}});
        auto stream = open(server, mailconn::connection::Security::StartTls, password());
        ASSERT_FALSE(stream);
        EXPECT_EQ(text_of(stream.error()),
                  "TLS certificate validation failed: Check the POP3 hostname and certificate. Encryption "
                  "was not disabled.");
    }
}

TEST_F(Pop3AgainstFakeServer, MultilineAnswerSplitAtEveryByte) {
    // Every byte of the answer in a write of its own: the reader must not depend on where reads end.
    const std::string answer = "+OK 3 messages\r\n1 a\r\n..dotted\r\n3 c\n.\r\n";
    std::vector<LineStep> steps = greeting_and_login();
    steps.push_back(step::Expect{"UIDL"});
    for (char c : answer)
        steps.push_back(step::Send{std::string(1, c)});
    steps.push_back(step::Expect{"QUIT"});
    FakeLineServer server({.script = steps});
    auto stream = open(server, mailconn::connection::Security::Plain, password());
    ASSERT_TRUE(stream) << text_of(stream.error());
    auto body = runtime_.block_on(stream->multiline("UIDL", listing_limit));
    ASSERT_TRUE(body) << text_of(body.error());
    EXPECT_EQ(*body, "1 a\r\n.dotted\r\n3 c\n");
}

TEST_F(Pop3AgainstFakeServer, BodyLimitAndStatusLineBound) {
    FakeLineServer server({.script = script({step::Expect{"UIDL"}, step::Send{"+OK\r\n12345\r\n.\r\n"}})});
    auto stream = open(server, mailconn::connection::Security::Plain, password());
    ASSERT_TRUE(stream);
    auto body = runtime_.block_on(stream->multiline("UIDL", 6));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), ProviderError::too_large(6));

    FakeLineServer exact({.script = script({step::Expect{"UIDL"}, step::Send{"+OK\r\n12345\r\n.\r\n"}})});
    auto second = open(exact, mailconn::connection::Security::Plain, password());
    ASSERT_TRUE(second);
    EXPECT_EQ(runtime_.block_on(second->multiline("UIDL", 7)), "12345\r\n");
}

TEST_F(Pop3AgainstFakeServer, ErrMidListingFailsTheOperation) {
    // A server that answers UIDL, then refuses LIST.
    FakeLineServer server({.script = script({step::Expect{"UIDL"}, step::Send{"+OK\r\n1 a\r\n.\r\n"},
                                             step::Expect{"LIST"}, step::Send{"-ERR mailbox locked\r\n"}})});
    auto stream = open(server, mailconn::connection::Security::Plain, password());
    ASSERT_TRUE(stream);
    auto listing = runtime_.block_on(inventory(*stream));
    ASSERT_FALSE(listing);
    EXPECT_EQ(text_of(listing.error()),
              "Invalid data or provider response: POP3 server does not support the requested operation");

    // A listing cut off by the server: the body never ends.
    FakeLineServer cut(
        {.script = script({step::Expect{"UIDL"}, step::Send{"+OK\r\n1 a\r\n2 b"}, step::Close{}})});
    auto again = open(cut, mailconn::connection::Security::Plain, password());
    ASSERT_TRUE(again);
    auto cut_listing = runtime_.block_on(inventory(*again));
    ASSERT_FALSE(cut_listing);
    EXPECT_EQ(text_of(cut_listing.error()), "Network unavailable: POP3 server closed the connection");
}

TEST_F(Pop3AgainstFakeServer, ServerWithoutUidlOrTop) {
    {
        FakeLineServer server(
            {.script = script({step::Expect{"UIDL"}, step::Send{"-ERR unknown command\r\n"}})});
        auto p = provider();
        auto info = runtime_.block_on(
            p->connect(settings_for(fmt::format("pop3://localhost:{}", server.port())), password()));
        ASSERT_FALSE(info);
        EXPECT_EQ(text_of(info.error()),
                  "Invalid data or provider response: POP3 server does not support the requested operation");
    }
    {
        auto steps = script(listings());
        steps.push_back(step::Expect{"TOP 2 0"});  // the smallest UID, "a", is message 2
        steps.push_back(step::Send{"-ERR unknown command\r\n"});
        FakeLineServer server({.script = steps});
        auto p = provider();
        auto info = runtime_.block_on(
            p->connect(settings_for(fmt::format("pop3://localhost:{}", server.port())), password()));
        ASSERT_FALSE(info);
        EXPECT_EQ(text_of(info.error()), "Not supported: POP3 header-only TOP retrieval");
        // The failed connect stored nothing.
        auto page = runtime_.block_on(p->migration_page(p->inbox_ref(), std::nullopt));
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), ProviderError::auth(contracts::AuthKind::SignInRequired));
    }
}

// Every connection plays the same script: connect's TOP probe and the RETR of fetch_mime both get
// the one answer, "a" (message 2) with `listed` as its LIST size.
std::vector<LineStep> one_message_script(std::size_t listed) {
    auto steps = greeting_and_login();
    steps.push_back(step::Expect{"UIDL"});
    steps.push_back(step::Send{"+OK\r\n1 b\r\n2 a\r\n.\r\n"});
    steps.push_back(step::Expect{"LIST"});
    steps.push_back(step::Send{fmt::format("+OK\r\n1 5\r\n2 {}\r\n.\r\n", listed)});
    steps.push_back(step::Expect{.any = true});
    steps.push_back(step::Send{"+OK\r\nSubject: a\r\n\r\n..hi\r\n.\r\n"});
    steps.push_back(step::Expect{"QUIT"});
    steps.push_back(step::Send{"+OK\r\n"});
    return steps;
}

TEST_F(Pop3AgainstFakeServer, RetrievalChecksTheListedSizeAndNeverChangesTheMailbox) {
    const std::string message = "Subject: a\r\n\r\n.hi\r\n";  // 19 bytes after dot-unstuffing
    {
        FakeLineServer server({.script = one_message_script(message.size())});
        auto p = connected(server);
        auto bytes =
            runtime_.block_on(p->fetch_mime(contracts::RemoteRef{.account_id = account, .remote_id = "a"}));
        ASSERT_TRUE(bytes) << text_of(bytes.error());
        EXPECT_EQ(*bytes, message);
        auto gone =
            runtime_.block_on(p->fetch_mime(contracts::RemoteRef{.account_id = account, .remote_id = "zz"}));
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error(), ProviderError::not_found());
        ASSERT_TRUE(server.wait_for_connections(3));
        const auto transcript = server.transcript();
        EXPECT_NE(std::find(transcript.begin(), transcript.end(), "C: TOP 2 2147483647"), transcript.end());
        for (const auto& line : transcript) {
            EXPECT_EQ(line.find("DELE"), std::string::npos) << line;
            EXPECT_EQ(line.find("RSET"), std::string::npos) << line;
            EXPECT_EQ(line.find("RETR"), std::string::npos) << line;
        }
    }
    {
        FakeLineServer server({.script = one_message_script(message.size() + 1)});
        auto p = connected(server);
        auto bytes =
            runtime_.block_on(p->fetch_mime(contracts::RemoteRef{.account_id = account, .remote_id = "a"}));
        ASSERT_FALSE(bytes);
        EXPECT_EQ(text_of(bytes.error()),
                  "Invalid data or provider response: POP3 message size differs from its inventory");
    }
}

// A whole message is bounded by its speed, not by the 30 s of other multi-line answers: one that
// keeps up with the floor may take minutes, one that falls below it is given up.
TEST_F(Pop3AgainstFakeServer, WholeMessageIsBoundedBySpeedNotByTotal) {
    const struct {
        const char* name;
        std::size_t pieces;
        std::size_t lines_per_piece;  // of 1 KiB each
        bool keeps_up;
    } cases[] = {
        // 64 KiB every 50 s: above 1 KiB/s, and each piece fills a window of the floor.
        {"keeps up for four minutes", 5, 64, true},
        {"one line every 50 s", 5, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<rt::ManualClock>();
        const std::string line = std::string(1022, 'x') + "\r\n";
        std::vector<std::string> pieces;
        std::string body;
        for (std::size_t i = 0; i < c.pieces; ++i) {
            std::string piece;
            for (std::size_t n = 0; n < c.lines_per_piece; ++n)
                piece += line;
            body += piece;
            pieces.push_back(std::move(piece));
        }
        auto listed = greeting_and_login();
        listed.push_back(step::Expect{"UIDL"});
        listed.push_back(step::Send{"+OK\r\n1 a\r\n.\r\n"});
        listed.push_back(step::Expect{"LIST"});
        listed.push_back(step::Send{fmt::format("+OK\r\n1 {}\r\n.\r\n", body.size())});
        auto connect = listed;
        for (const LineStep& s :
             {LineStep{step::Expect{"TOP 1 0"}}, LineStep{step::Send{"+OK\r\nSubject: a\r\n.\r\n"}},
              LineStep{step::Expect{"QUIT"}}, LineStep{step::Send{"+OK\r\n"}}})
            connect.push_back(s);
        auto retrieve = listed;
        retrieve.push_back(step::Expect{"TOP 1 2147483647"});
        retrieve.push_back(step::Send{"+OK\r\n"});
        // Once a piece has filled a window, the client waits with that window's timer (60 s) and its
        // read's own time-out (120 s): two timers beyond 20 s, where the last window's is at most 10 s.
        const auto paced =
            quorvane::testing::paced(clock, pieces, 50s, {.beyond = 20s, .count = 2}, c.keeps_up);
        retrieve.insert(retrieve.end(), paced.begin(), paced.end());
        retrieve.push_back(step::Send{".\r\n"});
        retrieve.push_back(step::Expect{"QUIT"});
        retrieve.push_back(step::Send{"+OK\r\n"});
        FakeLineServer server({.script = retrieve, .first_scripts = {connect}});
        auto p = connected(server, clock);
        auto pending = std::async(std::launch::async, [&] {
            return runtime_.block_on(
                p->fetch_mime(contracts::RemoteRef{.account_id = account, .remote_id = "a"}));
        });
        auto got = pending.get();
        clock->stop_waits();  // a client that gave up leaves the script waiting for it
        if (c.keeps_up) {
            ASSERT_TRUE(got) << text_of(got.error());
            EXPECT_EQ(*got, body);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), ProviderError::network("POP3 response timed out"));
        }
    }
}

TEST_F(Pop3AgainstFakeServer, NothingBeforeConnectAndNoServerForLocalAnswers) {
    auto p = provider();
    const auto inbox = p->inbox_ref();
    const contracts::RemoteRef message{.account_id = account, .remote_id = "u1"};
    const contracts::RemoteRef foreign{.account_id = *contracts::LocalId::from_row_id(99), .remote_id = "u1"};
    const auto sign_in = ProviderError::auth(contracts::AuthKind::SignInRequired);
    EXPECT_EQ(runtime_.block_on(p->migration_page(inbox, std::nullopt)).error(), sign_in);
    EXPECT_EQ(runtime_.block_on(p->fetch_mime(message)).error(), sign_in);
    EXPECT_EQ(runtime_.block_on(p->migration_identity()).error(), sign_in);
    EXPECT_EQ(runtime_.block_on(p->fetch_mime(foreign)).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));
    EXPECT_EQ(runtime_.block_on(p->migration_page(message, std::nullopt)).error(),
              ProviderError::not_found());
    EXPECT_EQ(runtime_.block_on(p->migration_page(inbox, std::string("{}"))).error(),
              ProviderError::invalid("Invalid POP3 cursor"));
    EXPECT_EQ(runtime_.block_on(p->sync_folder(inbox, std::string(4097, ' '), contracts::SyncWindow::All{}))
                  .error(),
              ProviderError::conflict());
    EXPECT_EQ(runtime_.block_on(p->sync_folder(inbox, std::string(), contracts::SyncWindow::All{})).error(),
              ProviderError::conflict());
    EXPECT_EQ(runtime_.block_on(p->sync_folder(inbox, std::nullopt, contracts::SyncWindow::Days{0})).error(),
              ProviderError::invalid("Mail period must be positive"));
    EXPECT_EQ(runtime_.block_on(p->fetch_envelopes(inbox, std::vector<std::string>(101, "u"))).error(),
              ProviderError::invalid("POP3 header request exceeds its page limit"));
    EXPECT_TRUE(runtime_.block_on(p->set_flags({message}, {})));
    EXPECT_EQ(runtime_.block_on(p->set_flags({foreign}, {})).error(),
              ProviderError::auth(contracts::AuthKind::PermissionDenied));
    EXPECT_EQ(runtime_.block_on(p->delete_messages({message}, true)).error(),
              ProviderError::unsupported("POP3 source deletion"));
    auto folders = runtime_.block_on(p->list_folders());
    ASSERT_TRUE(folders);
    ASSERT_EQ(folders->size(), 1u);
    EXPECT_EQ(folders->front().remote, inbox);
    EXPECT_EQ(folders->front().name, "Inbox");
    EXPECT_EQ(folders->front().role, contracts::FolderRole::Inbox);
    EXPECT_FALSE(p->migration_by_folder());
    const auto caps = runtime_.block_on(p->capabilities());
    EXPECT_TRUE(caps.mail);
    EXPECT_FALSE(caps.mail_import);
    EXPECT_EQ(caps.max_message_size, 104'857'600u);

    // Settings refused before any connection.
    auto settings = settings_for("pop3s://localhost:995");
    settings.endpoints["allow_unencrypted"] = "TRUE";
    settings.endpoints["pop3_url"] = "pop3://localhost:110";
    EXPECT_EQ(text_of(runtime_.block_on(p->connect(settings, password())).error()),
              "Could not connect securely to mail. Check the hostname or explicitly allow an unencrypted "
              "connection.");
    settings.endpoints.erase("pop3_url");
    settings.endpoints["pop3_host"] = "localhost";
    EXPECT_EQ(runtime_.block_on(p->connect(settings, password())).error(),
              ProviderError::invalid("Missing POP3 server"));
    settings.kind = contracts::AccountKind::Imap;
    EXPECT_EQ(runtime_.block_on(p->connect(settings, password())).error(),
              ProviderError::invalid("POP3 provider requires a POP3 account"));
}

}  // namespace
}  // namespace quorvane::pop3::provider_fake_server_test
